#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace zph::host {

namespace {

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// The child's side: output to the pipe (or left alone), input from the pipe or /dev/null.
[[noreturn]] void exec_child(const std::string& program, std::vector<char*>& argv, int output_fd,
                             int input_fd = -1) {
  const int in_fd = input_fd >= 0 ? input_fd : open("/dev/null", O_RDONLY);
  if (in_fd >= 0) dup2(in_fd, STDIN_FILENO);
  if (in_fd >= 0 && in_fd != STDIN_FILENO) close(in_fd);
  if (output_fd >= 0) {
    dup2(output_fd, STDOUT_FILENO);
    close(output_fd);
  }
  // A daemon must not outlive a host that was killed before it could end it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The host's signal mask must not follow the daemon: it ends on SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(program.c_str(), argv.data());
  const std::string error = "cannot run " + program + ": " + std::strerror(errno) + "\n";
  ssize_t ignored = write(STDERR_FILENO, error.data(), error.size());
  (void)ignored;
  _exit(127);
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop();
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                         bool capture_output, std::string& message) {
  if (access(program.c_str(), X_OK) != 0) {
    message = program + " is not there (is it built?)";
    return false;
  }
  int pipe_fds[2] = {-1, -1};
  if (capture_output && pipe2(pipe_fds, O_CLOEXEC) != 0) {
    message = std::string("no pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<char*> argv = argv_of(program, arguments);
  const pid_t pid = fork();
  if (pid < 0) {
    message = std::string("cannot fork: ") + std::strerror(errno);
    if (capture_output) close(pipe_fds[0]), close(pipe_fds[1]);
    return false;
  }
  if (pid == 0) exec_child(program, argv, capture_output ? pipe_fds[1] : -1);
  pid_ = pid;
  reaped_ = false;
  // The child's end as a file descriptor, so waits for it need no polling.
  exit_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (capture_output) {
    close(pipe_fds[1]);
    output_fd_ = pipe_fds[0];
  }
  return true;
}

bool ChildProcess::read_line(std::string& line, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (output_fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd wanted{output_fd_, POLLIN, 0};
    const int ready = poll(&wanted, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[512];
    const ssize_t n = read(output_fd_, buffer, sizeof(buffer));
    if (n <= 0) {
      close(output_fd_);
      output_fd_ = -1;
      continue;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

bool ChildProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  const pid_t done = waitpid(pid_, &status_, WNOHANG);
  if (done == pid_) {
    reaped_ = true;
  }
  return !reaped_;
}

bool ChildProcess::wait_exit(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    if (exit_fd_ < 0) {
      // No pidfd (an old kernel): the child's end is looked for now and then.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 20)));
      continue;
    }
    pollfd ended{exit_fd_, POLLIN, 0};
    if (poll(&ended, 1, static_cast<int>(left)) < 0 && errno != EINTR) return !running();
  }
  return true;
}

std::string ChildProcess::stop() {
  if (pid_ <= 0) return "not started";
  if (running()) {
    kill(pid_, SIGTERM);
    wait_exit(5000);
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }
  if (output_fd_ >= 0) close(output_fd_);
  output_fd_ = -1;
  if (exit_fd_ >= 0) close(exit_fd_);
  exit_fd_ = -1;
  pid_ = -1;
  return describe(status_);
}

int ChildProcess::run(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input, std::string& output) {
  if (access(program.c_str(), X_OK) != 0) {
    output = program + " is not there (is it built?)";
    return -1;
  }
  int out_fds[2];
  int in_fds[2];
  if (pipe2(out_fds, O_CLOEXEC) != 0) {
    output = std::string("no pipe: ") + std::strerror(errno);
    return -1;
  }
  if (pipe2(in_fds, O_CLOEXEC) != 0) {
    close(out_fds[0]);
    close(out_fds[1]);
    output = std::string("no pipe: ") + std::strerror(errno);
    return -1;
  }
  std::vector<char*> argv = argv_of(program, arguments);
  const pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {out_fds[0], out_fds[1], in_fds[0], in_fds[1]}) close(fd);
    output = std::string("cannot fork: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    dup2(out_fds[1], STDERR_FILENO);
    exec_child(program, argv, out_fds[1], in_fds[0]);
  }
  close(out_fds[1]);
  close(in_fds[0]);
  // Secrets go through the pipe, never the command line; a small input fits the pipe.
  for (size_t sent = 0; sent < input.size();) {
    const ssize_t n = write(in_fds[1], input.data() + sent, input.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(in_fds[1]);
  output.clear();
  char buffer[512];
  for (ssize_t n; (n = read(out_fds[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  close(out_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zph::host
