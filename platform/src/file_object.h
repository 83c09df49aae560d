// Internal: an open file behind a HANDLE, and the in-process table of share modes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "platform/files.h"

namespace zph::platform::detail {

// What an open asks for, in share-mode terms.
struct ShareRequest {
  bool read = false;
  bool write = false;
  bool remove = false;
  DWORD share = 0;
};

ShareRequest share_request_for(DWORD desiredAccess, DWORD shareMode);

class FileObject final : public StreamObject {
 public:
  // Takes the descriptor; registers the share request of (dev, ino) and fails (null, with
  // ERROR_SHARING_VIOLATION in *error) when it conflicts with an open handle of this process.
  static std::shared_ptr<FileObject> open(int fd, const ShareRequest& request, DWORD* error);
  ~FileObject() override;

  DWORD read(void* buffer, DWORD size, DWORD* done) override;
  DWORD write(const void* buffer, DWORD size, DWORD* done) override;
  DWORD seek(LONGLONG distance, DWORD method, ULONGLONG* position) override;
  DWORD size(ULONGLONG* size) override;
  DWORD flush() override;
  int fd() const { return fd_; }

 private:
  FileObject(int fd, dev_t device, ino_t inode, const ShareRequest& request);
  int fd_;
  dev_t device_;
  ino_t inode_;
  ShareRequest request_;
  // read/write and the descriptor's offset move together.
  std::mutex io_lock_;
};

}  // namespace zph::platform::detail
