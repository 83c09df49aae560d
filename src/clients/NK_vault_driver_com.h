// The client of the vault driver: one open device handle, one request per operation. Callers
// make a client for each operation or short group of operations. Every operation answers a
// signed 32-bit result, negative on failure, and never throws; the driver's own failures
// reach callers OR-ed with 0x10000000.
#pragma once

#include <cstdint>

#include "clients/JX_encryption_key.h"
#include "clients/JX_encryption_keys.h"
#include "platform/guid.h"
#include "platform/win32.h"

class NK_sso_data;

class NK_vault_driver_com {
 public:
  static constexpr const WCHAR* kDevicePath = u"\\\\.\\VyrQOLMV";
  // The value check_user_bkeys_locked_access reports when the driver cannot be asked.
  static constexpr unsigned kLockedAccessFallback = 60000000;

  NK_vault_driver_com();
  virtual ~NK_vault_driver_com();
  NK_vault_driver_com(const NK_vault_driver_com&) = delete;
  NK_vault_driver_com& operator=(const NK_vault_driver_com&) = delete;

  // Operation 7; E_INVALIDARG for a null key or one that cannot be written.
  virtual int32_t load_lkey(const JX_encryption_key* key);
  // Operation 6.
  virtual int32_t unload_lkey(const GUID& guid);
  // Operation 5.
  virtual int32_t send_op5();

  // Operation 4: the send result, with the reply status in *status.
  int32_t load_bkey(const JX_encryption_key& key, int32_t* status, uint8_t flag);
  // Operation 8: every loaded key, in the driver's order. A failing send or status answers 0
  // with no keys; a bad record ends the list with its error, the keys before it kept.
  // sendResult, when given, receives the failing send result or reply status (else 0), for
  // callers that must not take a failed listing for an empty vault.
  int32_t save_bkeys(JX_encryption_keys& out, int32_t* sendResult = nullptr);
  // Operations 9, 10, 11 and 15 for one user's SID text, or with sid null for none.
  int32_t unload_user_bkeys(const char* sid);
  int32_t count_user_bkeys(const char* sid, unsigned* count);
  int32_t check_user_bkeys_locked_access(const char* sid, unsigned* value);
  int32_t remove_sso_data(const char* sid);
  // Operation 12: 1 locked, 0 unlocked.
  int32_t set_locked_state(int state);
  // Operation 14.
  int32_t retrieve_sso_data(NK_sso_data& out);

  HANDLE handle() const { return m_handle; }

 private:
  HANDLE m_handle;
};
