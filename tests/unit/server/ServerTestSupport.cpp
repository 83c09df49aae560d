#include "ServerTestSupport.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/settings.h"

namespace zph::servertest {

std::string u16(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TempRoot::TempRoot() {
  char templ[] = "/tmp/zph-server-test-XXXXXX";
  path_ = ::mkdtemp(templ);
  ::setenv("ZPH_ROOT", path_.c_str(), 1);
  zph::platform::reset_root();
}

TempRoot::~TempRoot() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

records::ZPHUsersRecord make_user(const std::u16string& id, const std::u16string& account,
                                  int64_t tstamp) {
  records::ZPHUsersRecord u;
  u.set_directoryid(u16(id));
  u.set_samaccountname(u16(account));
  u.set_userinternalnetbiosserverid(u16(u"DOM"));
  u.set_userdn(u16(u"CN=" + account + u",DC=dom"));
  u.set_mail(u16(account + u"@dom.example"));
  u.set_displayname(u16(u"User " + account));
  u.set_tstamp(tstamp);
  u.set_version(u16(u"1.0"));
  u.set_crc(7);
  return u;
}

records::ZPHPasswordTokenRecord make_password(const std::u16string& id, int32_t auto_id,
                                              int64_t tstamp) {
  records::ZPHPasswordTokenRecord t;
  t.set_autoid(auto_id);
  t.set_data(std::string("envelope\0bytes", 14));
  t.set_failedattempts(0);
  t.set_state(1);
  t.set_timeout(false);
  t.set_timeoutperiod(0);
  t.set_directoryid(u16(id));
  t.set_wrappedkeys("server-wrapped-keys");
  t.set_useraction(0);
  t.set_tstamp(tstamp);
  t.set_version(u16(u"1.0"));
  t.set_crc(1);
  return t;
}

records::ZPHSmartcardPKITokenRecord make_smartcard(const std::u16string& id, int32_t auto_id,
                                                   int32_t cert_id, int64_t tstamp) {
  records::ZPHSmartcardPKITokenRecord t;
  t.set_autoid(auto_id);
  t.set_authdata("auth-data");
  t.set_failedattempts(0);
  t.set_state(1);
  t.set_timeout(true);
  t.set_timeoutperiod(30);
  t.set_directoryid(u16(id));
  t.set_wrappedkeys("sc-wrapped");
  t.set_rwrappedkeys("sc-recovery-wrapped");
  t.set_certid(cert_id);
  t.set_useraction(0);
  t.set_tstamp(tstamp);
  t.set_version(u16(u"1.0"));
  t.set_crc(2);
  return t;
}

records::ZPHCertificatesRecord make_certificate(int32_t cert_id, int64_t tstamp) {
  records::ZPHCertificatesRecord c;
  c.set_certid(cert_id);
  c.set_issuer(u16(u"CN=Issuer"));
  c.set_serialnumber(u16(u"0A"));
  c.set_ldapcertdata("");
  c.set_certificate("der");
  c.set_crl(1);
  c.set_tstamp(tstamp);
  c.set_version(u16(u"1.0"));
  c.set_crc(3);
  return c;
}

records::ZPHOSTokenRecord make_os_token(const std::u16string& id, int32_t auto_id, int64_t tstamp) {
  records::ZPHOSTokenRecord t;
  t.set_autoid(auto_id);
  t.set_directoryid(u16(id));
  t.set_wrappedkeys("os-wrapped");
  t.set_tstamp(tstamp);
  t.set_version(u16(u"1.0"));
  t.set_crc(4);
  return t;
}

records::ZPHKeyAssignmentsRecord make_assignment(const std::u16string& id, int32_t auto_id,
                                                 const std::u16string& guid) {
  records::ZPHKeyAssignmentsRecord a;
  a.set_autoid(auto_id);
  a.set_directoryid(u16(id));
  a.set_keyguid(u16(guid));
  a.set_tokentype(1);
  a.set_tokenmake(0);
  return a;
}

Daemon::Daemon() {
  int ready[2];
  if (::pipe(ready) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ready[1], STDOUT_FILENO);
    ::close(ready[0]);
    ::close(ready[1]);
    ::execl(ZPH_SERVERD_PATH, ZPH_SERVERD_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  // The daemon says "ready" once it accepts connections, or closes the pipe by dying.
  char buffer[6] = {};
  size_t got = 0;
  while (pid > 0 && got < 6) {
    const ssize_t n = ::read(ready[0], buffer + got, 6 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(ready[0]);
  if (pid > 0 && got == 6 && std::string(buffer, 6) == "ready\n") {
    pid_ = pid;
  } else if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

int Daemon::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

Daemon::~Daemon() { stop(); }

}  // namespace zph::servertest
