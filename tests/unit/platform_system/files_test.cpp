#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "bounded_child.h"
#include "fresh_root.h"
#include "process_limits.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace {

class Files : public FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    ASSERT_TRUE(CreateDirectoryW(u"C:\\work", nullptr));
  }
};

std::string read_all(HANDLE h) {
  char buffer[256];
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
  return std::string(buffer, got);
}

TEST_F(Files, OpenAlwaysTellsANewFileFromAnExistingOneAndAppends) {
  const WCHAR* path = u"C:\\work\\TraceFile.ql";
  for (int round = 0; round < 2; ++round) {
    SetLastError(12345);
    HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), round == 0 ? static_cast<DWORD>(ERROR_SUCCESS) : static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "ab", 2, &written, nullptr));
    EXPECT_EQ(written, 2u);
    // Append-only: a seek does not move where the next write lands.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(h, "c", 1, &written, nullptr));
    // Not opened for reading.
    char byte;
    DWORD got;
    EXPECT_FALSE(ReadFile(h, &byte, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(h));
  }
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(h, nullptr), 6u);
  EXPECT_EQ(read_all(h), "abcabc");
  CloseHandle(h);
}

TEST_F(Files, DispositionsAndSeeking) {
  const WCHAR* path = u"C:\\work\\doc.xml";
  HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
  EXPECT_EQ(read_all(h), "6789");
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  CloseHandle(h);

  EXPECT_EQ(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

  h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  CloseHandle(h);
}

TEST_F(Files, MissingFileAndMissingFolderHaveTheirOwnErrors) {
  struct Case {
    const WCHAR* path;
    DWORD error;
  } cases[] = {
      {u"C:\\work\\absent.txt", ERROR_FILE_NOT_FOUND},
      {u"C:\\nowhere\\absent.txt", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreateFileW(c.path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(DeleteFileW(c.path));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(PathFileExistsW(c.path));
  }
  EXPECT_FALSE(CreateDirectoryW(u"C:\\nowhere\\sub", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(CreateDirectoryW(u"C:\\work", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(GetFileAttributesW(u"C:\\work") & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetLongPathNameW(u"C:\\work\\absent.txt", nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, ShareModesRefuseConflictingOpensInTheProcess) {
  const WCHAR* path = u"C:\\work\\shared.bin";
  HANDLE writer = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  HANDLE reader = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  // The writer did not share writing.
  EXPECT_EQ(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // A reader that does not share reading conflicts with the open reader.
  EXPECT_EQ(CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(reader);
  CloseHandle(writer);
  HANDLE again = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

TEST_F(Files, AFileHeldOpenCannotBeDeletedHereOrFromAnotherProcess) {
  const WCHAR* path = u"C:\\work\\held.txt";
  HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileW(path));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A fresh process: no in-process state, only what the file system tells.
    bool refused = !DeleteFileW(path) && GetLastError() == ERROR_SHARING_VIOLATION;
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  CloseHandle(h);
  EXPECT_TRUE(DeleteFileW(path));
  EXPECT_FALSE(PathFileExistsW(path));

  // Sharing delete access lets it go while open, as on Windows.
  h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(DeleteFileW(path));
  CloseHandle(h);
  EXPECT_FALSE(DeleteFileW(u"C:\\work"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// The delete opens the file to learn whether another handle has it open; when that open
// fails, nobody can tell, so the file stays.
TEST_F(Files, ADeleteThatCannotCheckForOtherOpenersIsRefused) {
  struct Case {
    const char* name;
    bool (*limit)();
    mode_t mode;
    DWORD error;
  } cases[] = {
      {"no free descriptor", process_limits::use_up_descriptors, 0644, ERROR_TOO_MANY_OPEN_FILES},
      {"no read access", process_limits::drop_file_access_override, 0200, ERROR_ACCESS_DENIED},
  };
  const WCHAR* path = u"C:\\work\\in use.db";
  const std::string linux_path = root_ + "/C/work/in use.db";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "rows", 4, &written, nullptr));
    CloseHandle(h);
    ASSERT_EQ(chmod(linux_path.c_str(), c.mode), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!c.limit()) _exit(2);
      if (DeleteFileW(path)) _exit(3);
      _exit(GetLastError() == c.error ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the limit did not take, 3: deleted, 4: another error";
    struct stat st {};
    EXPECT_EQ(stat(linux_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
  }
  // Without the limits the same file goes.
  EXPECT_TRUE(DeleteFileW(path));
}

// Only regular files (and folders, with backup semantics) open: a FIFO, a socket or a device
// planted where a file is expected is refused at once, whatever the access, and never waited on.
TEST_F(Files, WhatIsNotAFileIsRefusedWithoutWaiting) {
  const struct {
    const char* name;
    // Makes the thing at the path; false when this process may not.
    bool (*make)(const std::string& path);
  } kinds[] = {
      {"FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }},
      {"socket",
       [](const std::string& path) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         if (path.size() >= sizeof address.sun_path) return false;
         path.copy(address.sun_path, path.size());
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         const bool bound =
             fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         if (fd >= 0) close(fd);
         return bound;
       }},
      {"character device",
       [](const std::string& path) {
         return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
       }},
  };
  const struct {
    const char* name;
    DWORD access;
    DWORD disposition;
  } opens[] = {
      {"append", FILE_APPEND_DATA, OPEN_ALWAYS},
      {"read", GENERIC_READ, OPEN_EXISTING},
      {"read and write", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING},
  };
  const WCHAR* path = u"C:\\work\\planted";
  const std::string linux_path = root_ + "/C/work/planted";
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    unlink(linux_path.c_str());
    if (!kind.make(linux_path)) {
      std::cout << "no " << kind.name << " can be made here (" << std::strerror(errno)
                << "); not tried\n";
      continue;
    }
    struct stat made {};
    ASSERT_EQ(lstat(linux_path.c_str(), &made), 0);
    for (const auto& open : opens) {
      SCOPED_TRACE(open.name);
      auto outcome = bounded_child::run([&] {
        HANDLE h =
            CreateFileW(path, open.access, FILE_SHARE_READ, nullptr, open.disposition, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) return 1;
        return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
      });
      ASSERT_TRUE(outcome.forked);
      if (!outcome.ended) {
        ADD_FAILURE() << "CreateFileW was still blocked";
        continue;
      }
      EXPECT_TRUE(outcome.exited_with(0))
          << "status " << outcome.status << " (exit 1: opened, exit 2: another error)";
      struct stat now {};
      ASSERT_EQ(lstat(linux_path.c_str(), &now), 0);
      EXPECT_EQ(now.st_mode & S_IFMT, made.st_mode & S_IFMT);
    }
  }
}

TEST_F(Files, DevicePathsGoToTheRegisteredOpener) {
  struct Device : zph::platform::KernelObject {};
  std::u16string seen;
  zph::platform::register_device_opener(u"VyrQOLMV", [&](const std::u16string& name, DWORD, DWORD, DWORD, DWORD*) {
    seen = name;
    return std::make_shared<Device>();
  });
  HANDLE h = CreateFileW(u"\\\\.\\vyrqolmv", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(seen, u"vyrqolmv");
  char byte;
  DWORD got;
  EXPECT_FALSE(ReadFile(h, &byte, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(h);
  zph::platform::unregister_device_opener(u"VYRQOLMV");
  EXPECT_EQ(CreateFileW(u"\\\\.\\VyrQOLMV", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
