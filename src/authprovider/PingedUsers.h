// The users looked up since the controller thread last woke up, locally and with a server
// synchronisation, so that one event burst loads each user once.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "authprovider/AuthDependencies.h"
#include "authprovider/AuthOperationsParts.h"

namespace vyr::zph::authprovider {

class PingedUsers : public IPingedUsers {
 public:
  using List = std::vector<std::unique_ptr<IUserRecords>>;

  explicit PingedUsers(std::shared_ptr<IUserRecordsFactory> factory);

  void clear() override;
  // 0 found and loaded; 1 not found or not usable; 2 the server did not answer and the
  // synchronisation mode is forced. out and error may be null.
  int ping(const UserHint& hint, bool fromServer, IUserRecords* out, iUiControl* ui, int* error);
  static bool find(const UserHint& hint, const List& list, IUserRecords* out);
  bool serverTimedOut();

 private:
  std::shared_ptr<IUserRecordsFactory> m_factory;
  // Guards the lists and the flag; never held across a load.
  std::mutex m_mutex;
  List m_local;
  List m_server;
  bool m_serverTimedOut = false;
};

}  // namespace vyr::zph::authprovider
