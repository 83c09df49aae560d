// Limits a test puts on its own (forked) process so that file calls really fail: no free
// descriptor, or no capability to pass over a file's permission bits (the tests run as root).
#pragma once

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace process_limits {

// Lowers the soft descriptor limit to the lowest free descriptor, so every open fails with
// EMFILE. True when that is now so.
inline bool use_up_descriptors() {
  const int lowest_free = dup(0);
  if (lowest_free < 0) return false;
  close(lowest_free);
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(lowest_free);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const int probe = dup(0);
  if (probe >= 0) {
    close(probe);
    return false;
  }
  return errno == EMFILE;
}

// Drops the capabilities that let root read, write and delete regardless of the permission
// bits, as an ordinary user's process has none of them. True when they are gone.
inline bool drop_file_access_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    const unsigned bit = 1u << (capability % 32);
    data[capability / 32].effective &= ~bit;
    data[capability / 32].permitted &= ~bit;
    data[capability / 32].inheritable &= ~bit;
  }
  if (syscall(SYS_capset, &header, data) != 0) return false;
  __user_cap_data_struct now[2] = {};
  if (syscall(SYS_capget, &header, now) != 0) return false;
  return (now[CAP_DAC_OVERRIDE / 32].effective & (1u << (CAP_DAC_OVERRIDE % 32))) == 0;
}

}  // namespace process_limits
