#include "file_object.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "win_buffers.h"

namespace zph::platform {

DWORD StreamObject::read(void*, DWORD, DWORD*) { return ERROR_INVALID_FUNCTION; }
DWORD StreamObject::write(const void*, DWORD, DWORD*) { return ERROR_INVALID_FUNCTION; }
DWORD StreamObject::seek(LONGLONG, DWORD, ULONGLONG*) { return ERROR_INVALID_FUNCTION; }
DWORD StreamObject::size(ULONGLONG*) { return ERROR_INVALID_FUNCTION; }
DWORD StreamObject::flush() { return ERROR_SUCCESS; }

namespace detail {

namespace {

struct ShareTable {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, std::vector<const ShareRequest*>> open;
};

ShareTable& share_table() {
  static ShareTable* instance = new ShareTable();  // file objects may close during exit
  return *instance;
}

bool conflicts(const ShareRequest& a, const ShareRequest& b) {
  auto refused = [](const ShareRequest& asker, const ShareRequest& holder) {
    return (asker.read && !(holder.share & FILE_SHARE_READ)) ||
           (asker.write && !(holder.share & FILE_SHARE_WRITE)) ||
           (asker.remove && !(holder.share & FILE_SHARE_DELETE));
  };
  return refused(a, b) || refused(b, a);
}

}  // namespace

ShareRequest share_request_for(DWORD access, DWORD shareMode) {
  ShareRequest r;
  r.read = (access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE)) != 0;
  r.write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  r.remove = (access & (DELETE | GENERIC_ALL)) != 0;
  r.share = shareMode;
  return r;
}

std::shared_ptr<FileObject> FileObject::open(int fd, const ShareRequest& request, DWORD* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = win_error_from_errno(errno);
    close(fd);
    return nullptr;
  }
  std::shared_ptr<FileObject> file(new FileObject(fd, st.st_dev, st.st_ino, request));
  ShareTable& t = share_table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto& holders = t.open[{st.st_dev, st.st_ino}];
  for (const ShareRequest* holder : holders) {
    if (conflicts(request, *holder)) {
      *error = ERROR_SHARING_VIOLATION;
      file->device_ = 0;  // never registered
      file->inode_ = 0;
      return nullptr;
    }
  }
  holders.push_back(&file->request_);
  return file;
}

FileObject::FileObject(int fd, dev_t device, ino_t inode, const ShareRequest& request)
    : fd_(fd), device_(device), inode_(inode), request_(request) {}

FileObject::~FileObject() {
  {
    ShareTable& t = share_table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.open.find({device_, inode_});
    if (it != t.open.end()) {
      auto& holders = it->second;
      for (auto h = holders.begin(); h != holders.end(); ++h) {
        if (*h == &request_) {
          holders.erase(h);
          break;
        }
      }
      if (holders.empty()) t.open.erase(it);
    }
  }
  close(fd_);
}

DWORD FileObject::read(void* buffer, DWORD size, DWORD* done) {
  *done = 0;
  if (!request_.read) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> guard(io_lock_);
  while (*done < size) {
    ssize_t n = ::read(fd_, static_cast<char*>(buffer) + *done, size - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return win_error_from_errno(errno);
    if (n == 0) break;  // end of file: success with fewer bytes, as on Windows
    *done += static_cast<DWORD>(n);
  }
  return ERROR_SUCCESS;
}

DWORD FileObject::write(const void* buffer, DWORD size, DWORD* done) {
  *done = 0;
  if (!request_.write) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> guard(io_lock_);
  while (*done < size) {
    ssize_t n = ::write(fd_, static_cast<const char*>(buffer) + *done, size - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? ERROR_DISK_FULL : win_error_from_errno(errno);
    *done += static_cast<DWORD>(n);
  }
  return ERROR_SUCCESS;
}

DWORD FileObject::seek(LONGLONG distance, DWORD method, ULONGLONG* position) {
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(io_lock_);
  off_t base = 0;
  if (whence == SEEK_CUR) base = lseek(fd_, 0, SEEK_CUR);
  if (whence == SEEK_END) {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return win_error_from_errno(errno);
    base = st.st_size;
  }
  if (base < 0) return win_error_from_errno(errno);
  if (distance < 0 && base < -distance) return ERROR_NEGATIVE_SEEK;
  off_t result = lseek(fd_, base + distance, SEEK_SET);
  if (result < 0) return win_error_from_errno(errno);
  *position = static_cast<ULONGLONG>(result);
  return ERROR_SUCCESS;
}

DWORD FileObject::size(ULONGLONG* size) {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return win_error_from_errno(errno);
  *size = static_cast<ULONGLONG>(st.st_size);
  return ERROR_SUCCESS;
}

DWORD FileObject::flush() { return fsync(fd_) == 0 ? ERROR_SUCCESS : win_error_from_errno(errno); }

}  // namespace detail
}  // namespace zph::platform
