#include "base/Exceptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "unit/CaseName.h"

namespace {

using vyr::zph::base::ExceptionStack;

struct ExpectedClass {
  const char* qualifiedName;
  uint32_t code;
};

// Written out by hand, not from Exceptions.inc, so a slip in either shows.
const ExpectedClass kClassesAndCodes[] = {
    {"vyr::zph::base::NotImplemented", 9001},
    {"vyr::zph::base::InvalidParameter", 9002},
    {"vyr::zph::auth::InvalidParameter", 9002},
    {"vyr::zph::base::InitialisationFailure", 9003},
    {"vyr::zph::base::MalformedData", 9006},
    {"vyr::zph::base::UnknownError", 9007},
    {"vyr::zph::authprovider::OStokenException", 9007},
    {"vyr::zph::base::BufferNotSetException", 9200},
    {"vyr::zph::base::BufferIndexOutOfBoundsException", 9201},
    {"vyr::zph::base::BufferInvalidDataException", 9202},
    {"vyr::zph::base::BufferInvalidParameterException", 9203},
    {"vyr::zph::audit::AuditEventFailed", 9300},
    {"vyr::zph::auth::ScHelperEnvUnsupportedVersion", 9409},
    {"vyr::zph::auth::PasswordEnvInvalid", 9410},
    {"vyr::zph::auth::ScHelperEnvInvalid", 9410},
    {"vyr::zph::auth::ScHelperEnvSizeInvalid", 9411},
    {"vyr::zph::base::AuthCertNotFound", 9414},
    {"vyr::zph::base::AuthWinCertEngineError", 9421},
    {"vyr::zph::base::AuthWinOCSPCheckUnavailable", 9422},
    {"vyr::zph::authprovider::UnloadKeysFailed", 9424},
    {"vyr::zph::authprovider::RecoveryPasswordExpiring", 9425},
    {"vyr::zph::authprovider::RecoveryPasswordExpired", 9426},
    {"vyr::zph::authprovider::RecoveryPasswordLocked", 9427},
    {"vyr::zph::authprovider::AuthenticationStateMismatch", 9428},
    {"vyr::zph::authprovider::AllCredentialsAreAuthorized", 9430},
    {"vyr::zph::auth::SmartcardFailure", 9500},
    {"vyr::zph::auth::SmartcardInvalidPin", 9501},
    {"vyr::zph::auth::SmartcardFileNotFound", 9502},
    {"vyr::zph::auth::SmartcardDataInvalid", 9503},
    {"vyr::zph::auth::SmartcardCertExpired", 9504},
    {"vyr::zph::auth::SmartcardCertInvalid", 9505},
    {"vyr::zph::auth::SmartcardCertNotFound", 9506},
    {"vyr::zph::auth::SmartcardPinBlocked", 9507},
    {"vyr::zph::auth::SmartcardNotCompatible", 9508},
    {"vyr::zph::auth::SmartcardNotInitialised", 9509},
    {"vyr::zph::auth::SmartcardInvalidParameter", 9510},
    {"vyr::zph::auth::SmartcardEncryptionFailed", 9511},
    {"vyr::zph::auth::ScHelperEncryptionFailed", 9511},
    {"vyr::zph::auth::SmartcardDecryptionFailed", 9512},
    {"vyr::zph::auth::PasswordInvalid", 9600},
    {"vyr::zph::auth::PasswordEncryptionFailed", 9604},
    {"vyr::zph::auth::PasswordDecryptionFailed", 9605},
    {"vyr::zph::auth::PasswordRandomGenFailed", 9610},
    {"vyr::zph::auth::ReaderFailure", 9700},
    {"vyr::zph::auth::ReaderNotPresent", 9701},
    {"vyr::zph::auth::ReaderCommsError", 9702},
    {"vyr::zph::auth::ReaderNotInitialized", 9703},
    {"vyr::zph::auth::ReaderCardTimeout", 9704},
    {"vyr::zph::auth::ReaderCardNotPresent", 9705},
    {"vyr::zph::auth::ReaderCardNotPowered", 9706},
    {"vyr::zph::auth::ReaderProtocolError", 9707},
    {"vyr::zph::auth::ReaderProtocolMismatch", 9708},
    {"vyr::zph::auth::ReaderInvalidParameter", 9709},
    {"vyr::zph::user::NoSuchUser", 9800},
    {"vyr::zph::user::NoSuchRecordFound", 9803},
    {"vyr::zph::db::ColumnNotFound", 9900},
    {"vyr::zph::db::OpenDatabaseFailed", 9901},
    {"vyr::zph::db::ExecDatabaseFailed", 9902},
    {"vyr::zph::user::NoSuchKeyAssignment", 9902},
    {"vyr::zph::user::NoSuchPasswordToken", 9902},
    {"vyr::zph::user::NoSuchSmartcardPkiToken", 9902},
    {"vyr::zph::user::NoSuchOsToken", 9902},
    {"vyr::zph::user::NoSuchCertificate", 9902},
    {"vyr::zph::authprovider::ServerException", 10100},
    {"vyr::zph::base::GenericProtobufError", 10200},
};

struct Built {
  std::string qualifiedName;
  std::string name;
  uint32_t code;
  uint32_t kCode;
};

std::vector<Built> buildEveryClass() {
  std::vector<Built> built;
#define ZPH_EXCEPTION(Namespace, Name, Code)                                      \
  {                                                                               \
    Namespace::Name e("m", "C:\\src\\x.cpp", 7);                                  \
    built.push_back({#Namespace "::" #Name, e.getName(), e.getErrorCode(),        \
                     Namespace::Name::kCode});                                    \
  }
#define ZPH_WRAPPING_EXCEPTION(Namespace, Name, Code) ZPH_EXCEPTION(Namespace, Name, Code)
#define ZPH_SERVER_EXCEPTION(Namespace, Name, Code)                               \
  {                                                                               \
    Namespace::Name e("m", "C:\\src\\x.cpp", 7, Code);                            \
    built.push_back({#Namespace "::" #Name, e.getName(), e.getErrorCode(),        \
                     Namespace::Name::kCode});                                    \
  }
#include "base/Exceptions.inc"
#undef ZPH_EXCEPTION
#undef ZPH_WRAPPING_EXCEPTION
#undef ZPH_SERVER_EXCEPTION
  return built;
}

TEST(Exceptions, EveryClassHasItsNameAndCode) {
  std::vector<Built> built = buildEveryClass();
  ASSERT_EQ(built.size(), sizeof(kClassesAndCodes) / sizeof(kClassesAndCodes[0]));
  for (size_t i = 0; i < built.size(); ++i) {
    SCOPED_TRACE(kClassesAndCodes[i].qualifiedName);
    EXPECT_EQ(built[i].qualifiedName, kClassesAndCodes[i].qualifiedName);
    std::string shortName = built[i].qualifiedName.substr(built[i].qualifiedName.rfind(':') + 1);
    EXPECT_EQ(built[i].name, shortName);
    EXPECT_EQ(built[i].code, kClassesAndCodes[i].code);
    EXPECT_EQ(built[i].kCode, kClassesAndCodes[i].code);
  }
}

TEST(Exceptions, SubclassesAreCaughtAsTheBase) {
  try {
    throw vyr::zph::user::NoSuchUser("no such user", "UserDAO.cpp", 12);
  } catch (const ExceptionStack& e) {
    EXPECT_EQ(e.getName(), "NoSuchUser");
    EXPECT_EQ(e.getErrorCode(), 9800u);
    EXPECT_EQ(e.describe(), "UserDAO.cpp(12): NoSuchUser: no such user");
  }
}

TEST(Exceptions, ServerExceptionCarriesTheServersCode) {
  vyr::zph::authprovider::ServerException e("timed out", "UserSvrRequests.cpp", 5, 10102);
  EXPECT_EQ(e.getErrorCode(), 10102u);
  EXPECT_EQ(e.getName(), "ServerException");
}

struct FileCase {
  const char* what;
  const char* path;
  const char* file;
};

class ExceptionStackFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ExceptionStackFile, CutsAfterTheLastBackslashOnly) {
  ExceptionStack e("x", GetParam().path, 1, 9001);
  EXPECT_EQ(e.getFile(), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(Table, ExceptionStackFile,
                         ::testing::Values(FileCase{"drive and folders", "C:\\x\\y.cpp", "y.cpp"},
                                           FileCase{"bare file", "y.cpp", "y.cpp"},
                                           FileCase{"forward slash only", "a/b.cpp", "a/b.cpp"},
                                           FileCase{"forward slash after the backslash", "a\\b/c.cpp", "b/c.cpp"},
                                           FileCase{"ends in a backslash", "dir\\", ""}, FileCase{"empty path", "", ""}),
                         [](const auto& info) { return zph::test::caseName(info.param.what); });

TEST(ExceptionStack, SourceFileNameDropsTheBuildFolders) {
  static_assert(std::char_traits<char>::length(vyr::zph::base::sourceFileName("a/b/c.cpp")) == 5);
  EXPECT_STREQ(vyr::zph::base::sourceFileName("/src/base/SecureBuffer.cpp"), "SecureBuffer.cpp");
  EXPECT_STREQ(vyr::zph::base::sourceFileName("C:\\src\\Policy.cpp"), "Policy.cpp");
  EXPECT_STREQ(vyr::zph::base::sourceFileName("plain.cpp"), "plain.cpp");
  EXPECT_STREQ(ZPH_FILE, "ExceptionStack_test.cpp");
}

TEST(ExceptionStack, DescribeAndNames) {
  ExceptionStack plain("boom", "C:\\src\\AuthControl.cpp", 0, 9003);
  EXPECT_EQ(plain.describe(), "AuthControl.cpp(0): Exception_stack: boom");
  EXPECT_STREQ(plain.what(), "boom");
  EXPECT_EQ(plain.getLine(), 0);
  EXPECT_EQ(plain.getErrorCode(), 9003u);

  vyr::zph::base::InitialisationFailure init("AuthControl FAILED to make its thread.",
                                             "AuthControl.cpp", 120);
  EXPECT_EQ(init.describe(),
            "AuthControl.cpp(120): InitialisationFailure: AuthControl FAILED to make its thread.");
  EXPECT_EQ(init.describeStack(), init.describe() + "\n");
}

TEST(ExceptionStack, WrappingTakesOverTheInnerList) {
  ExceptionStack first("first", "a.cpp", 1, 1);
  ExceptionStack second(first, "second", "b.cpp", 2, 2);
  EXPECT_EQ(second.getName(), "ExceptionStack");
  ExceptionStack third(second, "third", "c.cpp", 3, 3);
  ASSERT_EQ(second.getNested().size(), 0u);  // handed over

  vyr::zph::auth::PasswordDecryptionFailed outer(third, "outer", "d.cpp", 4);
  EXPECT_EQ(outer.getName(), "PasswordDecryptionFailed");
  EXPECT_EQ(outer.getErrorCode(), 9605u);
  EXPECT_TRUE(third.getNested().empty());
  const auto& nested = outer.getNested();
  ASSERT_EQ(nested.size(), 3u);
  EXPECT_STREQ(nested[0].what(), "first");
  EXPECT_STREQ(nested[1].what(), "second");
  EXPECT_STREQ(nested[2].what(), "third");
  EXPECT_TRUE(nested[2].getNested().empty());

  EXPECT_EQ(outer.describeStack(),
            "d.cpp(4): PasswordDecryptionFailed: outer\n"
            "c.cpp(3): ExceptionStack: third\n"
            "b.cpp(2): ExceptionStack: second\n"
            "a.cpp(1): Exception_stack: first\n");
}

TEST(ExceptionStack, CopyKeepsEverything) {
  ExceptionStack inner("inner", "a.cpp", 1, 9500);
  vyr::zph::auth::SmartcardFailure outer(inner, "outer", "C:\\b.cpp", 2);
  ExceptionStack copy(outer);
  EXPECT_EQ(copy.getName(), "SmartcardFailure");
  EXPECT_EQ(copy.getErrorCode(), 9500u);
  EXPECT_EQ(copy.describeStack(), outer.describeStack());
  EXPECT_EQ(copy.getNested().size(), 1u);
  EXPECT_EQ(copy.getNested().back().getErrorCode(), 9500u);
}

}  // namespace
