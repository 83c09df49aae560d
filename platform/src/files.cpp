#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "database_holds.h"
#include "file_object.h"
#include "mapped_folder.h"
#include "platform/codepage.h"
#include "platform/devices.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "win_buffers.h"

namespace zph::platform {

namespace {

struct DeviceOpeners {
  std::mutex lock;
  std::map<std::u16string, DeviceOpener> by_name;  // upper-cased names
  DeviceOpener fallback;
};

DeviceOpeners& device_openers() {
  static DeviceOpeners* instance = new DeviceOpeners();
  return *instance;
}

std::u16string upper(std::u16string s) {
  for (char16_t& c : s) c = towupper_ascii(c);
  return s;
}

bool is_device_path(const std::u16string& path) {
  return path.size() > 4 && (path[0] == u'\\' || path[0] == u'/') && (path[1] == u'\\' || path[1] == u'/') &&
         path[2] == u'.' && (path[3] == u'\\' || path[3] == u'/');
}

HANDLE open_device_with_opener(const std::u16string& name, DWORD access, DWORD share, DWORD flags) {
  DeviceOpener opener;
  {
    DeviceOpeners& d = device_openers();
    std::lock_guard<std::mutex> guard(d.lock);
    auto it = d.by_name.find(upper(name));
    opener = it != d.by_name.end() ? it->second : d.fallback;
  }
  // Without an opener of its own: a device daemon's socket.
  if (!opener)
    opener = [](const std::u16string& n, DWORD, DWORD, DWORD, DWORD* e) -> std::shared_ptr<KernelObject> {
      return make_device(n, e);
    };
  DWORD error = ERROR_FILE_NOT_FOUND;
  std::shared_ptr<KernelObject> device = opener(name, access, share, flags, &error);
  if (!device) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = handle_insert(std::move(device));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// ENOENT means a missing file when the folder exists and a missing path when it does not.
DWORD missing_error(const std::string& path, int error) {
  if (error == ENOENT) return is_directory(parent_of(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  return detail::win_error_from_errno(error);
}

// Maps a caller's path; on failure the last error is set and "" answered.
std::string mapped_or_fail(LPCWSTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::string();
  }
  DWORD error = ERROR_SUCCESS;
  std::string mapped = map_path(path, &error);
  if (mapped.empty()) SetLastError(error);
  return mapped;
}

std::shared_ptr<StreamObject> stream_or_fail(HANDLE handle) {
  auto object = handle_lookup(handle);
  auto stream = std::dynamic_pointer_cast<StreamObject>(object);
  if (!stream) SetLastError(ERROR_INVALID_HANDLE);
  return stream;
}

BOOL answer(DWORD error) {
  SetLastError(error);
  return error == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace

void register_device_opener(const std::u16string& name, DeviceOpener opener) {
  DeviceOpeners& d = device_openers();
  std::lock_guard<std::mutex> guard(d.lock);
  d.by_name[upper(name)] = std::move(opener);
}

void unregister_device_opener(const std::u16string& name) {
  DeviceOpeners& d = device_openers();
  std::lock_guard<std::mutex> guard(d.lock);
  d.by_name.erase(upper(name));
}

void set_fallback_device_opener(DeviceOpener opener) {
  DeviceOpeners& d = device_openers();
  std::lock_guard<std::mutex> guard(d.lock);
  d.fallback = std::move(opener);
}

}  // namespace zph::platform

using zph::platform::detail::FileObject;

extern "C" HANDLE CreateFileW(LPCWSTR fileName, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                              DWORD disposition, DWORD flags, HANDLE) {
  if (fileName != nullptr && zph::platform::is_device_path(fileName))
    return zph::platform::open_device_with_opener(std::u16string(fileName + 4), access, share, flags);
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string path = zph::platform::mapped_or_fail(fileName);
  if (path.empty()) return INVALID_HANDLE_VALUE;
  auto request = zph::platform::detail::share_request_for(access, share);
  if (disposition == TRUNCATE_EXISTING && !request.write) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  bool append_only = (access & FILE_APPEND_DATA) &&
                     !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
  int mode = request.read && request.write ? O_RDWR : request.write ? O_WRONLY : O_RDONLY;
  // Non-blocking so that a FIFO planted at the path cannot hold the open for ever; what is not
  // a file is refused below.
  mode |= O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (append_only ? O_APPEND : 0) |
          ((flags & FILE_FLAG_WRITE_THROUGH) ? O_DSYNC : 0) |
          ((flags & FILE_FLAG_OPEN_REPARSE_POINT) ? O_NOFOLLOW : 0);

  // Create exclusively or open existing, whichever the disposition allows, until one holds:
  // the existence answer then cannot race with another creator.
  bool may_create = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  bool may_open = disposition != CREATE_NEW;
  int fd = -1;
  bool existed = false;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    if (may_create) {
      fd = open(path.c_str(), mode | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) break;
      if (errno != EEXIST || !may_open) {
        SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : zph::platform::missing_error(path, errno));
        return INVALID_HANDLE_VALUE;
      }
    }
    fd = open(path.c_str(), mode);
    if (fd >= 0) {
      existed = true;
    } else if (errno == ENXIO) {
      // A FIFO without a reader, a socket or a device without its driver: not a file.
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    } else if (errno != ENOENT || !may_create) {
      SetLastError(zph::platform::missing_error(path, errno));
      return INVALID_HANDLE_VALUE;
    }
  }
  if (fd < 0) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    SetLastError(zph::platform::detail::win_error_from_errno(error));
    return INVALID_HANDLE_VALUE;
  }
  // Files and, with backup semantics, folders; a FIFO, socket or device in their place is
  // refused as a folder is.
  if (!S_ISREG(st.st_mode) && !(S_ISDIR(st.st_mode) && (flags & FILE_FLAG_BACKUP_SEMANTICS))) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const int status_flags = fcntl(fd, F_GETFL);
  if (status_flags < 0 || fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    SetLastError(zph::platform::detail::win_error_from_errno(error));
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = ERROR_SUCCESS;
  auto file = FileObject::open(fd, request, &error);
  if (!file) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // Other processes see the open through a shared flock that DeleteFileW tests.
  if (S_ISREG(st.st_mode) && !(share & FILE_SHARE_DELETE) && flock(fd, LOCK_SH | LOCK_NB) != 0) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) &&
      ftruncate(fd, 0) != 0) {
    SetLastError(zph::platform::detail::win_error_from_errno(errno));
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = zph::platform::handle_insert(file);
  SetLastError(existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                     : ERROR_SUCCESS);
  return handle;
}

extern "C" BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  if (bytesRead != nullptr) *bytesRead = 0;
  auto stream = zph::platform::stream_or_fail(file);
  if (!stream) return FALSE;
  if (overlapped != nullptr) return zph::platform::answer(ERROR_NOT_SUPPORTED);
  if (buffer == nullptr && size > 0) return zph::platform::answer(ERROR_INVALID_PARAMETER);
  DWORD done = 0;
  DWORD error = stream->read(buffer, size, &done);
  if (bytesRead != nullptr) *bytesRead = done;
  return zph::platform::answer(error);
}

extern "C" BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD bytesWritten,
                          LPOVERLAPPED overlapped) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  auto stream = zph::platform::stream_or_fail(file);
  if (!stream) return FALSE;
  if (overlapped != nullptr) return zph::platform::answer(ERROR_NOT_SUPPORTED);
  if (buffer == nullptr && size > 0) return zph::platform::answer(ERROR_INVALID_PARAMETER);
  DWORD done = 0;
  DWORD error = stream->write(buffer, size, &done);
  if (bytesWritten != nullptr) *bytesWritten = done;
  return zph::platform::answer(error);
}

extern "C" BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method) {
  auto stream = zph::platform::stream_or_fail(file);
  if (!stream) return FALSE;
  ULONGLONG position = 0;
  DWORD error = stream->seek(distance.QuadPart, method, &position);
  if (error == ERROR_SUCCESS && newPosition != nullptr) newPosition->QuadPart = static_cast<LONGLONG>(position);
  return zph::platform::answer(error);
}

extern "C" DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  LARGE_INTEGER move;
  move.QuadPart = distanceHigh != nullptr
                      ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                              static_cast<DWORD>(distance))
                      : static_cast<LONGLONG>(distance);
  LARGE_INTEGER position;
  if (!SetFilePointerEx(file, move, &position, method)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh != nullptr) *distanceHigh = position.u.HighPart;
  return position.u.LowPart;  // the last error is ERROR_SUCCESS, telling a real 0xFFFFFFFF apart
}

extern "C" BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  auto stream = zph::platform::stream_or_fail(file);
  if (!stream) return FALSE;
  if (size == nullptr) return zph::platform::answer(ERROR_INVALID_PARAMETER);
  ULONGLONG value = 0;
  DWORD error = stream->size(&value);
  if (error == ERROR_SUCCESS) size->QuadPart = static_cast<LONGLONG>(value);
  return zph::platform::answer(error);
}

extern "C" DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size.u.HighPart);
  return size.u.LowPart;
}

extern "C" BOOL FlushFileBuffers(HANDLE file) {
  auto stream = zph::platform::stream_or_fail(file);
  if (!stream) return FALSE;
  return zph::platform::answer(stream->flush());
}

extern "C" DWORD GetFileAttributesW(LPCWSTR fileName) {
  std::string path = zph::platform::mapped_or_fail(fileName);
  if (path.empty()) return INVALID_FILE_ATTRIBUTES;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    SetLastError(zph::platform::missing_error(path, errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  SetLastError(ERROR_SUCCESS);
  return attributes;
}

extern "C" BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
  std::string path = zph::platform::mapped_or_fail(pathName);
  if (path.empty()) return FALSE;
  if (mkdir(path.c_str(), 0777) != 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : zph::platform::detail::win_error_from_errno(errno));
    return FALSE;
  }
  return zph::platform::answer(ERROR_SUCCESS);
}

extern "C" BOOL RemoveDirectoryW(LPCWSTR pathName) {
  std::string path = zph::platform::mapped_or_fail(pathName);
  if (path.empty()) return FALSE;
  if (rmdir(path.c_str()) != 0) {
    SetLastError(errno == ENOTDIR ? ERROR_DIRECTORY : zph::platform::missing_error(path, errno));
    return FALSE;
  }
  return zph::platform::answer(ERROR_SUCCESS);
}

extern "C" BOOL DeleteFileW(LPCWSTR fileName) {
  std::string path = zph::platform::mapped_or_fail(fileName);
  if (path.empty()) return FALSE;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    SetLastError(zph::platform::missing_error(path, errno));
    return FALSE;
  }
  if (S_ISDIR(st.st_mode)) return zph::platform::answer(ERROR_ACCESS_DENIED);
  if (S_ISREG(st.st_mode)) {
    // A database this process has open is refused without touching it: opening and closing
    // a descriptor on it would drop the locks of its connections.
    if (zph::platform::detail::database_held_by_process(st.st_dev, st.st_ino))
      return zph::platform::answer(ERROR_SHARING_VIOLATION);
    // Held across the unlink, so no handle without delete sharing appears in between.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // Without the descriptor nobody can tell whether another handle has the file open
    // (no descriptor left, no read access): deleting it then could pull it from under one.
    if (fd < 0) return zph::platform::answer(zph::platform::missing_error(path, errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return zph::platform::answer(ERROR_SHARING_VIOLATION);
    }
    int result = unlink(path.c_str());
    int error = errno;
    close(fd);
    return zph::platform::answer(result == 0 ? ERROR_SUCCESS : zph::platform::missing_error(path, error));
  }
  if (unlink(path.c_str()) != 0) {
    SetLastError(zph::platform::missing_error(path, errno));
    return FALSE;
  }
  return zph::platform::answer(ERROR_SUCCESS);
}

extern "C" DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (fileName == nullptr || *fileName == 0) {
    SetLastError(fileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
    return 0;
  }
  std::u16string full = zph::platform::full_windows_path(fileName);
  DWORD result = zph::platform::detail::answer_text_or_size(full, buffer, bufferLength);
  if (filePart != nullptr && result < bufferLength) {
    size_t slash = full.find_last_of(u'\\');
    *filePart = slash == std::u16string::npos || slash + 1 == full.size() ? nullptr : buffer + slash + 1;
  }
  SetLastError(ERROR_SUCCESS);
  return result;
}

extern "C" DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) {
  // Linux names have no short form; the path only has to exist.
  std::string path = zph::platform::mapped_or_fail(shortPath);
  if (path.empty()) return 0;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    SetLastError(zph::platform::missing_error(path, errno));
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return zph::platform::detail::answer_text_or_size(shortPath, longPath, bufferLength);
}

extern "C" DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  std::u16string folder = zph::platform::temp_folder();
  zph::platform::detail::ensure_mapped_folder(folder);
  SetLastError(ERROR_SUCCESS);
  return zph::platform::detail::answer_text_or_size(folder + u"\\", buffer, bufferLength);
}
