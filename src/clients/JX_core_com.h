// The client of the core service: each operation connects, sends one scrambled XML request
// through the service's call method and evaluates the reply. Made on the stack for one or a
// few calls; never shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/SecureBuffer.h"
#include "framework/QL_mutex.h"
#include "framework/QL_string.h"
#include "platform/oleauto.h"
#include "platform/win32.h"

struct JX_core_disp_i;
struct JX_core_service_disp_i;

// The core process's own marks and the user-mode call serialiser.
inline constexpr char16_t kJX_core_process_mutex_prefix[] =
    u"{580692B7-AE27-4731-B54B-678785CB0C90}";
inline constexpr char16_t kJX_core_call_mutex[] = u"{0743B69D-BC36-4816-8256-59E6AEE425D5}";

// Results of a refused or unreadable call.
#define JX_CORE_E_SERVER_EXEC_FAILURE static_cast<HRESULT>(0x80080005u)
#define JX_CORE_E_INVALID_DATA static_cast<HRESULT>(0x8007000Du)

class JX_core_com {
 public:
  // Nonzero: the service class; 0: the interactive user's core process.
  explicit JX_core_com(int mode);
  ~JX_core_com();
  JX_core_com(const JX_core_com&) = delete;
  JX_core_com& operator=(const JX_core_com&) = delete;

  HRESULT dc_request(const WCHAR* message_id, const std::string& payload, int64_t correlation_id,
                     const WCHAR* protobuf_type, const WCHAR* event_name);
  HRESULT get_dc_response(int64_t serial_number, std::string& answer);
  // *policies: a new text freed with QL_free_string.
  HRESULT get_policies(WCHAR** policies);
  HRESULT get_random_number(uint8_t (&buffer)[32]);
  HRESULT generate_asym_keypair(vyr::zph::base::SecureBuffer& public_key,
                                vyr::zph::base::SecureBuffer& private_key);
  HRESULT has_agent_GUID_changed(bool* changed);
  HRESULT send_zq_event(int event_id, const WCHAR* table, int severity, const WCHAR* time,
                        const WCHAR* domain, std::map<std::u16string, std::u16string> fields);

  // Connects in this object's mode: the interface into its slot, and in user mode the held
  // call serialiser through lock (the caller unlocks and deletes it).
  HRESULT create(JX_core_disp_i** user_slot, JX_core_service_disp_i** service_slot,
                 QL_mutex*& lock);
  static bool get_mutex_name_strings(QL_string& per_user_and_elevation, QL_string& per_user);

 private:
  class Connection;
  class Reply;
  HRESULT call(Connection& connection, const WCHAR* request, Reply& reply);

  int m_mode;
  bool m_co_initialized = false;
};

HRESULT call_core(JX_core_disp_i* core, const WCHAR* request, BSTR* reply, LONG* result);
HRESULT call_core_srv(JX_core_service_disp_i* core, const WCHAR* request, BSTR* reply,
                      LONG* result);
