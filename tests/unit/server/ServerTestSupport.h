// Shared pieces of the server stand-in's tests: a fresh root per test, record builders and
// the daemon as a child process.
#pragma once

#include <sys/types.h>

#include <string>

#include "server/ServerStore.h"

namespace zph::servertest {

namespace records = vyr::zph::user::proto;

std::string u16(const std::u16string& text);  // UTF-16LE bytes

// Makes a temp folder, points ZPH_ROOT at it; removes it when destroyed.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A user "DOM\<account>" with the given id (UTF-16LE of the wide id) and time stamp.
records::ZPHUsersRecord make_user(const std::u16string& id, const std::u16string& account,
                                  int64_t tstamp);
records::ZPHPasswordTokenRecord make_password(const std::u16string& id, int32_t auto_id,
                                              int64_t tstamp);
records::ZPHSmartcardPKITokenRecord make_smartcard(const std::u16string& id, int32_t auto_id,
                                                   int32_t cert_id, int64_t tstamp);
records::ZPHCertificatesRecord make_certificate(int32_t cert_id, int64_t tstamp);
records::ZPHOSTokenRecord make_os_token(const std::u16string& id, int32_t auto_id, int64_t tstamp);
records::ZPHKeyAssignmentsRecord make_assignment(const std::u16string& id, int32_t auto_id,
                                                 const std::u16string& guid);

// zph-serverd under the current root; stopped with SIGTERM when destroyed.
class Daemon {
 public:
  Daemon();
  ~Daemon();
  bool running() const { return pid_ > 0; }
  // SIGTERM and wait; the exit status.
  int stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace zph::servertest
