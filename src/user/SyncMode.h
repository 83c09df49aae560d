// How loadUser may use the management server before it reads the local database.
#pragma once

namespace vyr::zph::user {

enum SyncMode {
  // The local database only.
  Sync_None = 1,
  // Ask the server; on most failures fall back to the local copy.
  Sync_Optional = 2,
  // Ask the server; its failures are fatal.
  Sync_Forced = 3,
};

}  // namespace vyr::zph::user
