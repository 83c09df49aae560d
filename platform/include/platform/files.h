// Files on the mapped drives (see paths.h) behind the one handle table, with the Windows
// creation dispositions, share modes and error codes. "\\.\NAME" opens a device through the
// openers registered below.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/handles.h"
#include "platform/win32.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_EXECUTE 0x0020u
#define DELETE 0x00010000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
// The last path component is not followed when it is a symbolic link; Linux cannot open a
// link itself for data, so such an open fails.
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define ERROR_DISK_FULL 112L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_FILENAME_EXCED_RANGE 206L

struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;
typedef LONG* PLONG;
typedef LARGE_INTEGER* PLARGE_INTEGER;

extern "C" {
// New files are created owner-only (0600), as a file made in a per-user folder inherits
// that folder's owner-only access on Windows.
ZPH_PLATFORM_API HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                    LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                                    DWORD flagsAndAttributes, HANDLE templateFile);
// Synchronous only: an OVERLAPPED gives ERROR_NOT_SUPPORTED.
ZPH_PLATFORM_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                               LPOVERLAPPED overlapped);
ZPH_PLATFORM_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                                LPDWORD bytesWritten, LPOVERLAPPED overlapped);
ZPH_PLATFORM_API DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
ZPH_PLATFORM_API BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                                       DWORD method);
ZPH_PLATFORM_API DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
ZPH_PLATFORM_API BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
ZPH_PLATFORM_API BOOL FlushFileBuffers(HANDLE file);
ZPH_PLATFORM_API DWORD GetFileAttributesW(LPCWSTR fileName);
ZPH_PLATFORM_API BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES security);
ZPH_PLATFORM_API BOOL RemoveDirectoryW(LPCWSTR pathName);
// Refused with ERROR_SHARING_VIOLATION while any handle (of any process) that did not share
// delete access holds the file open.
ZPH_PLATFORM_API BOOL DeleteFileW(LPCWSTR fileName);
ZPH_PLATFORM_API DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer,
                                        LPWSTR* filePart);
ZPH_PLATFORM_API DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength);
// The identity's temporary folder ("C:\Users\<user>\AppData\Local\Temp\"), created on demand.
ZPH_PLATFORM_API DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
}

namespace zph::platform {

// A handle that reads and writes bytes: files, and devices that choose to. Each call answers
// ERROR_SUCCESS or the Windows error; the defaults refuse with ERROR_INVALID_FUNCTION.
class StreamObject : public KernelObject {
 public:
  virtual DWORD read(void* buffer, DWORD size, DWORD* done);
  virtual DWORD write(const void* buffer, DWORD size, DWORD* done);
  virtual DWORD seek(LONGLONG distance, DWORD method, ULONGLONG* position);
  virtual DWORD size(ULONGLONG* size);
  virtual DWORD flush();
};

// Opens the device "\\.\name": the object for the new handle, or null with *error set.
using DeviceOpener = std::function<std::shared_ptr<KernelObject>(
    const std::u16string& name, DWORD access, DWORD share, DWORD flags, DWORD* error)>;
// Names match ignoring case; a later registration replaces an earlier one.
ZPH_PLATFORM_API void register_device_opener(const std::u16string& name, DeviceOpener opener);
ZPH_PLATFORM_API void unregister_device_opener(const std::u16string& name);
// Consulted for names without an opener of their own; without it they are ERROR_FILE_NOT_FOUND.
ZPH_PLATFORM_API void set_fallback_device_opener(DeviceOpener opener);

}  // namespace zph::platform
