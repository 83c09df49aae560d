// Serves the server link's UNIX socket: one thread per connection, each request answered in
// turn; only peers running under the daemon's own uid are served.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DataChannel.h"

namespace zph::server {

class LinkServer {
 public:
  // Binds and listens (the socket 0600, its folder 0700); throws std::runtime_error when the
  // socket cannot be made or another daemon already serves it.
  LinkServer(DataChannel& channel, std::string socket_path);
  ~LinkServer();
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  // Accepts until stop(); then ends every connection and waits for their threads.
  void run();
  void stop();

 private:
  void serve(uint64_t id, int fd);
  // Joins the threads of connections that have ended.
  void reap();
  std::string handle(const std::string& request);

  DataChannel& channel_;
  std::string socket_path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::mutex mutex_;
  std::set<int> connections_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> ended_;
  uint64_t next_id_ = 0;
};

}  // namespace zph::server
