// The trace file's bytes: prefixes, line assembly, the byte-order mark, masking on the way
// out, and how the file is created.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "TraceFixture.h"
#include "framework/QL_com.h"
#include "framework/QL_trace.h"
#include "platform/com.h"
#include "platform/format.h"
#include "unit/platform_system/bounded_child.h"

namespace {

const GUID kProviderIid = {
    0x1a2b3c4d, 0x5e6f, 0x4a1b, {0x9c, 0x8d, 0x7e, 0x6f, 0x50, 0x41, 0x32, 0x23}};

using TraceFile = TraceFixture;

TEST_F(TraceFile, KnownSequenceOfCallsGivesTheseBytes) {
  enable_tracing();
  QL_register_interface_name(kProviderIid, u"IID_jx_provider");
  const void* object = reinterpret_cast<const void*>(static_cast<uintptr_t>(0xDEADBEEF));

  QL_trace(u"vyr::zph::base::Policy::getBool", 0);
  QL_trace(u"DllCanUnloadNow", 0);
  QL_trace(u"vyr::zph::authprovider::AuthControl::run", 0, u"state %d", 7);
  QL_trace_message(u"vyr::zph::base::ExceptionStack::ExceptionStack",
                   u"Error %i being constructed at %S:%i.\n", 9001, "Policy.cpp", 42);
  QL_trace_message(u"DllGetClassObject", u"no line end, ");
  QL_trace_message(u"vyr::zph::x::y", u"continued\n");
  QL_trace_interface(u"QL_com::QueryInterface", 0, &IID_IClassFactory);
  QL_trace_interface(u"DllGetClassObject", 0, &kProviderIid);
  QL_trace_addref(u"QL_com::AddRef", object, 2);
  QL_trace_release(u"QL_com::Release", object, 0);
  QL_trace_error(u"vyr::zph::x::open", static_cast<int>(0x80070005u));
  clock_->advance(61000);
  QL_trace_write(u"first\nsecond\n");

  std::string expected = file_of({
      u"P:1234,T:5678 vyr::zph::base::Policy::getBool[0]\n",
      u"P:1234,T:5678 trace_tests!DllCanUnloadNow[0]\n",
      u"P:1234,T:5678 vyr::zph::authprovider::AuthControl::run[0](state 7)\n",
      u"P:1234,T:5678 vyr::zph::base::ExceptionStack::ExceptionStack: Error 9001 being constructed "
      u"at "
      u"Policy.cpp:42.\n",
      u"P:1234,T:5678 trace_tests!DllGetClassObject: no line end, P:1234,T:5678 vyr::zph::x::y: "
      u"continued\n",
      u"P:1234,T:5678 QL_com::QueryInterface[0]({00000001-0000-0000-C000-000000000046})\r\n",
      u"P:1234,T:5678 trace_tests!DllGetClassObject[0](IID_jx_provider)\r\n",
      u"P:1234,T:5678 QL_com::AddRef[00000000DEADBEEF](2)  \r\n",
      u"P:1234,T:5678 QL_com::Release[00000000DEADBEEF](0) Dead! \r\n",
      u"vyr::zph::x::open: Error: 0x80070005 ==> Access is denied.\r\n",
  });
  expected += bytes(prefix(u"22:14:21") + u"first\n") + bytes(prefix(u"22:14:21") + u"second\n");
  EXPECT_EQ(trace_file(), expected);
}

TEST_F(TraceFile, ExistingFileIsAppendedToWithoutASecondMark) {
  enable_tracing();
  QL_trace_write(u"one\n");
  ASSERT_EQ(trace_file(), file_of({u"one\n"}));
  {
    std::ofstream rewrite(trace_file_linux_path(), std::ios::binary | std::ios::trunc);
    rewrite << std::string("\xFF\xFE") + bytes(u"kept\n");
  }
  QL_trace_write(u"two\n");
  EXPECT_EQ(trace_file(), std::string("\xFF\xFE") + bytes(u"kept\n") + bytes(prefix() + u"two\n"));
}

TEST_F(TraceFile, SecretsAreMaskedInTheFileAndAnUnclosedOneKeepsTheLineOpen) {
  enable_tracing();
  QL_trace_message(u"vyr::zph::auth::TokenPwd::unwrap", u"pin <secret>%S</secret> used\n", "123");
  QL_trace_message(u"vyr::zph::auth::TokenPwd::wrap", u"password <secret>%s\n", u"hunter2");
  QL_trace_write(u"next text\n");
  EXPECT_EQ(
      trace_file(),
      file_of(
          {u"P:1234,T:5678 vyr::zph::auth::TokenPwd::unwrap: pin <secret>***</secret> used\n",
           u"P:1234,T:5678 vyr::zph::auth::TokenPwd::wrap: password <secret>********next text\n"}));
}

TEST_F(TraceFile, NewFileIsOwnerOnly) {
  enable_tracing();
  QL_trace_write(u"x\n");
  struct stat st {};
  ASSERT_EQ(stat(trace_file_linux_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceFile, LinkInPlaceOfTheFileIsNotFollowed) {
  enable_tracing();
  const std::string target = root_ + "/elsewhere";
  { std::ofstream create(target, std::ios::binary); }
  ASSERT_EQ(symlink(target.c_str(), trace_file_linux_path().c_str()), 0);

  QL_trace_write(u"must not land elsewhere\n");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(in.peek(), std::ifstream::traits_type::eof());
  struct stat st {};
  ASSERT_EQ(lstat(trace_file_linux_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Something planted in place of the file that is not one gets no line, and the writer, which
// holds the trace mutex of every instance meanwhile, never waits on it.
TEST_F(TraceFile, WhatIsNotAFileInItsPlaceGetsNothingAndBlocksNothing) {
  enable_tracing();
  const struct {
    const char* name;
    bool (*make)(const std::string& path);
  } kinds[] = {
      {"FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }},
      {"folder", [](const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }},
      {"character device",
       [](const std::string& path) {
         return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
       }},
  };
  const std::string path = trace_file_linux_path();
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    if (!kind.make(path)) {
      std::cout << "no " << kind.name << " can be made here (" << std::strerror(errno)
                << "); not tried\n";
      continue;
    }
    auto outcome = bounded_child::run([] {
      QL_trace_write(u"must not block\n");
      return 0;
    });
    ASSERT_TRUE(outcome.forked);
    EXPECT_TRUE(outcome.ended) << "the trace write was still blocked";
    EXPECT_TRUE(outcome.exited_with(0)) << "status " << outcome.status;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    if (S_ISDIR(st.st_mode))
      rmdir(path.c_str());
    else
      unlink(path.c_str());
  }
}

TEST_F(TraceFile, NothingIsWrittenWhileTracingIsOff) {
  QL_trace(u"vyr::zph::x::f", 0);
  QL_trace_write(u"text\n");
  EXPECT_FALSE(trace_file_exists());
}

TEST_F(TraceFile, LongMessageIsNotCut) {
  enable_tracing();
  const std::u16string long_text(5000, u'x');
  QL_trace_message(u"vyr::zph::x::f", u"%s\n", long_text.c_str());
  QL_trace(u"vyr::zph::x::g", 0, u"%s", long_text.c_str());
  EXPECT_EQ(trace_file(), file_of({u"P:1234,T:5678 vyr::zph::x::f: " + long_text + u"\n",
                                   u"P:1234,T:5678 vyr::zph::x::g[0](" + long_text + u")\n"}));
}

}  // namespace

namespace {

TEST_F(TraceFile, ComObjectTracesItsLifeAndInterfaces) {
  enable_tracing();
  auto* object = new QL_com();  // deleted by its last Release
  const std::u16string at = zph::platform::format(u"%p", static_cast<const void*>(object));
  void* out = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IClassFactory, &out), S_OK);
  object->Release();
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(
      trace_file(),
      file_of({
          u"P:1234,T:5678 QL_com::QL_com[0]\n",
          u"P:1234,T:5678 QL_com::QueryInterface[0]({00000001-0000-0000-C000-000000000046})\r\n",
          u"P:1234,T:5678 QL_com::AddRef[" + at + u"](2)  \r\n",
          u"P:1234,T:5678 QL_com::Release[" + at + u"](1)  \r\n",
          u"P:1234,T:5678 QL_com::Release[" + at + u"](0) Dead! \r\n",
          u"P:1234,T:5678 QL_com::~QL_com[0]\n",
      }));
}

}  // namespace
