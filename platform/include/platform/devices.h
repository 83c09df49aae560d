// Devices: "\\.\NAME" names either a handler the host registered in this process, or the
// UNIX socket $ZPH_ROOT/devices/NAME served by a daemon, so several processes share one
// device. DeviceIoControl hands the caller's buffers to the handler unchanged, together with
// the caller's SID, since every instance may run as the same Linux user.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/win32.h"

#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define CTL_CODE(deviceType, function, method, access) \
  (((deviceType) << 16) | ((access) << 14) | ((function) << 2) | (method))

struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

extern "C" {
// Synchronous only: a non-null lpOverlapped is refused (ERROR_INVALID_PARAMETER). A reply
// larger than the output room delivers the room's worth and fails with ERROR_MORE_DATA.
ZPH_PLATFORM_API BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer,
                                      DWORD inBufferSize, LPVOID outBuffer, DWORD outBufferSize,
                                      LPDWORD bytesReturned, LPOVERLAPPED overlapped);
}

namespace zph::platform {

struct DeviceRequest {
  std::u16string caller_sid;  // the calling process's SID text
  DWORD code = 0;
  std::vector<BYTE> input;
  DWORD output_room = 0;  // bytes the caller offered for the reply
};

class DeviceHandler {
 public:
  virtual ~DeviceHandler();
  // Answers ERROR_SUCCESS with the reply in output, or an error. Output longer than the room
  // reaches the caller cut to the room, with ERROR_MORE_DATA; a handler that wants the
  // caller to retry with more room within a successful call must say so in its own reply.
  // Called from several threads at once.
  virtual DWORD control(const DeviceRequest& request, std::vector<BYTE>& output) = 0;
};

// What a device handle names. A socket device owns its connection, which ends when the last
// handle is closed and no call is in flight.
class ZPH_PLATFORM_API DeviceObject : public KernelObject {
 public:
  explicit DeviceObject(std::shared_ptr<DeviceHandler> handler);
  DWORD control(const DeviceRequest& request, std::vector<BYTE>& output);

 private:
  std::shared_ptr<DeviceHandler> handler_;
};

// In-process handlers, by name ignoring case; they take precedence over sockets.
ZPH_PLATFORM_API void register_device(const std::u16string& name,
                                      std::shared_ptr<DeviceHandler> handler);
ZPH_PLATFORM_API void unregister_device(const std::u16string& name);

// The object for "\\.\name", or null with *error set (ERROR_FILE_NOT_FOUND when neither a
// handler nor a live socket exists, ERROR_ACCESS_DENIED for a socket of another user).
ZPH_PLATFORM_API std::shared_ptr<DeviceObject> make_device(const std::u16string& name,
                                                           DWORD* error);
// make_device put in the handle table; INVALID_HANDLE_VALUE with the last error on failure.
ZPH_PLATFORM_API HANDLE open_device(const std::u16string& name);

// The SID text sent with each request: the process token's user (identity.h).
ZPH_PLATFORM_API std::u16string device_caller_sid();

// Serves one handler on $ZPH_ROOT/devices/NAME (0600 in a 0700 folder) to clients of this
// Linux user only (peer credentials checked), a thread per connection. Destroy it only
// after run() has returned.
class ZPH_PLATFORM_API DeviceServer {
 public:
  DeviceServer(std::u16string name, std::shared_ptr<DeviceHandler> handler);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Binds the socket; false with a message when it cannot (another server holds the name).
  bool listen(std::string* message);
  // Serves until stop(); answers when every connection has ended.
  void run();
  // Safe from any thread, and from a signal-waiting thread.
  void stop();
  const std::string& socket_path() const { return path_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
};

}  // namespace zph::platform
