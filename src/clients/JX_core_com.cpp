/*
 * Carries out the operations of a core service over COM. An operation connects through create,
 * which picks the service class or the user's core process by m_mode, builds its request in a
 * JX_core_com_xml, hands it through call to call_through and then evaluates the Reply. Two layers
 * of failure are kept apart: the HRESULT of the connection or call is checked first, and the
 * status the core itself returned counts after that. In user mode the Connection also holds a
 * named mutex from create until the operation returns. Connection and Reply give back what they
 * hold in their destructors, so an operation can return at any point.
 */
#include "clients/JX_core_com.h"

#include <cstring>
#include <memory>
#include <string>

#include "clients/JX_core_com_xml.h"
#include "framework/QL_trace.h"
#include "host/core_service_interface.h"
#include "platform/com.h"
#include "platform/localmem.h"
#include "platform/oleauto.h"
#include "platform/security.h"
#include "platform/system_messages.h"
#include "platform/threads.h"

namespace {

// The system's text for an HRESULT, for the failure traces.
QL_string hresult_text(HRESULT hr) {
  // A message text can contain inserts such as %1. No arguments are passed here, so
  // FORMAT_MESSAGE_IGNORE_INSERTS is needed to keep FormatMessageW from looking for them. A code
  // the system has no text for gives length 0 and so an empty text.
  WCHAR text[512] = {};
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(hr), 0, text, sizeof(text) / sizeof(text[0]), nullptr);
  return QL_string(length > 0 ? text : u"");
}

// Deleter for std::unique_ptr: a COM object counts its own references, so an owner gives back one
// reference instead of deleting the object.
struct ReleaseInterface {
  void operator()(IUnknown* object) const {
    if (object != nullptr) object->Release();
  }
};

// A BSTR points at its characters, behind a hidden length prefix, so it must go back through
// SysFreeString and not through delete. SysFreeString accepts null.
struct FreeBstr {
  void operator()(OLECHAR* text) const { SysFreeString(text); }
};
using BstrPtr = std::unique_ptr<OLECHAR, FreeBstr>;

// The call of both interfaces; pointer_name is the smart pointer's name in the traces.
template <typename Core>
HRESULT call_through(Core* core, const WCHAR* request, BSTR* reply, LONG* result,
                     const WCHAR* trace_name, const WCHAR* pointer_name) {
  HRESULT hr = S_OK;
  try {
    if (core == nullptr) {
      hr = E_POINTER;
    } else {
      // The call gets a reference of its own, which keeps the object alive until the call is over.
      // AddRef must come before held is made, because held releases one reference at the end of
      // the block, also when something throws; without it that would be the caller's.
      core->AddRef();
      std::unique_ptr<Core, ReleaseInterface> held(core);
      const UINT length =
          request != nullptr ? static_cast<UINT>(std::char_traits<WCHAR>::length(request)) : 0;
      // The interface takes a BSTR, whose length prefix a plain WCHAR pointer lacks, hence the
      // copy. A null request leaves text null and comes out as E_OUTOFMEMORY, the same code that
      // call gives for it.
      BstrPtr text(request != nullptr ? SysAllocStringLen(request, length) : nullptr);
      hr = text == nullptr ? E_OUTOFMEMORY : held->call_function(text.get(), reply, result);
    }
  } catch (...) {
    QL_trace_message(trace_name, u"%s: Caught unknown exception\n", pointer_name);
    return E_UNEXPECTED;
  }
  // The null check, the allocation and the call itself all arrive here as a plain HRESULT. The
  // status in *result is not looked at; judging it is left to the operation.
  if (FAILED(hr)) {
    const QL_string message = hresult_text(hr);
    QL_trace_message(trace_name, u"%s: Caught _com_error exception, hr=%08X, ErrorMessage='%s'\n",
                     pointer_name, static_cast<unsigned>(hr), message.wstr());
  }
  return hr;
}

// Base64 as the data channel's answers carry it: characters outside the alphabet are skipped,
// the first '=' ends the text, a final group of two or three characters gives one or two bytes.
int base64_digit(WCHAR c) {
  // The five ranges map to 0..63 in alphabet order: 'A' gives 0, 'a' gives 26, '0' gives 52.
  // Anything else gives -1, which the decoder takes as a character to skip.
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}

// Text must not be null, since the loop reads its first character at once. For "QUJD" the digits
// are 16, 20, 9 and 3, which pack to 0x414243 and come out as the bytes of "ABC".
std::string decode_answer(const WCHAR* text) {
  std::string bytes;
  uint32_t bits = 0;
  int digits = 0;
  for (const WCHAR* p = text; *p != 0 && *p != u'='; ++p) {
    const int digit = base64_digit(*p);
    if (digit < 0) continue;
    // Each digit adds six bits at the low end, so a full group fills 24 of the 32 bits and cannot
    // overflow. The casts to char below keep the low eight bits, so the shifts need no mask.
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    if (++digits < 4) continue;
    bytes.push_back(static_cast<char>(bits >> 16));
    bytes.push_back(static_cast<char>(bits >> 8));
    bytes.push_back(static_cast<char>(bits));
    bits = 0;
    digits = 0;
  }
  // Two digits carry 12 bits, of which the low four are padding: "QQ" gives 1040, and 1040 >> 4 is
  // 65, 'A'. Three digits carry 18 bits with two of padding, hence the shifts by 10 and 2. A
  // single digit left over holds less than a byte and is dropped.
  if (digits == 2) bytes.push_back(static_cast<char>(bits >> 4));
  if (digits == 3) {
    bytes.push_back(static_cast<char>(bits >> 10));
    bytes.push_back(static_cast<char>(bits >> 2));
  }
  return bytes;
}

// The process token's user SID as text and whether the token is elevated.
bool process_sid_text(QL_string& sid_text, bool& elevated) {
  const WCHAR* const name = u"JX_core_com::get_mutex_name_strings";
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    QL_trace_message(name, u"Unable to get sid\n");
    return false;
  }
  // Closes the token on each of the returns below.
  std::unique_ptr<void, BOOL (*)(HANDLE)> token_owner(token, CloseHandle);
  DWORD size = 0;
  // The SID has no fixed length, so the first query passes no buffer and is expected to fail,
  // leaving the needed size in size. If it fails for another reason size stays 0; the one-byte
  // buffer is then a mere placeholder and the next test returns false.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> user(new BYTE[size > 0 ? size : 1]);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.get(), size, &size)) {
    QL_trace_message(name, u"Unable to get sid\n");
    return false;
  }
  LPWSTR text = nullptr;
  // User.Sid points into the same buffer as the structure, so user has to stay alive until the
  // conversion is done. The text is allocated by the system and must be released with LocalFree.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid, &text)) {
    QL_trace_message(name, u"Unable to ConvertSidToStringSidW\n");
    return false;
  }
  sid_text.assign(text);
  LocalFree(text);
  TOKEN_ELEVATION elevation = {};
  DWORD returned = 0;
  // A failed elevation query counts as not elevated and does not fail the function, as the SID is
  // already there. TOKEN_ELEVATION has a fixed size, so no sizing query is needed.
  elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &returned) &&
             elevation.TokenIsElevated != 0;
  return true;
}

// The interactive user's core process holds the per-user mutexes. Refuses a connection that
// would start a second core process for the user at the other elevation.
HRESULT test_core_process(const QL_string& per_user_and_elevation, const QL_string& per_user) {
  const WCHAR* const name = u"JX_core_com::create";
  // The narrower mark is tried first because the per-user mark alone cannot tell at which
  // elevation a core process runs. For an elevated caller, a held mark ending in "1" means a
  // fitting process exists. If that one is free but the per-user mark is held, the running process
  // has the other elevation and the connection is refused. If both are free, a new process may
  // start. The zero wait makes each lock a mere probe.
  QL_mutex elevated(per_user_and_elevation.wstr(), false, false);
  bool timed_out = false;
  if (!elevated.lock(0, &timed_out)) return S_OK;  // this user's core at this elevation runs
  elevated.unlock();
  QL_mutex any_elevation(per_user.wstr(), false, false);
  if (!any_elevation.lock(0, &timed_out)) {
    QL_trace_message(name,
                     u"User already has VyrNkCore and JxCoreCom would try to create another one. "
                     u"FAILING JxCoreCom call!!\n");
    return JX_CORE_E_SERVER_EXEC_FAILURE;
  }
  QL_trace_message(name, u"User has no VyrNkCore - allowing JxCoreCom to create one.\n");
  any_elevation.unlock();
  return S_OK;
}

// Creates the object as IUnknown, brings it to the running state with OleRun and then asks for the
// wanted interface. The slot receives the reference from QueryInterface, while held gives back the
// one from CoCreateInstance.
template <typename Core>
HRESULT connect_slot(REFCLSID clsid, REFIID iid, Core** slot) {
  // The slot must hold null or an owned interface on entry. The old one is released and the slot
  // cleared before anything can fail, so an early return leaves null and not a stale pointer.
  if (*slot != nullptr) (*slot)->Release();
  *slot = nullptr;
  IUnknown* object = nullptr;
  HRESULT hr =
      CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object));
  if (FAILED(hr)) return hr;
  std::unique_ptr<IUnknown, ReleaseInterface> held(object);
  hr = OleRun(object);
  if (FAILED(hr)) return hr;
  hr = object->QueryInterface(iid, reinterpret_cast<void**>(slot));
  // Connection's destructor releases whatever is not null, so a failed query must leave null
  // behind.
  if (FAILED(hr)) *slot = nullptr;
  return hr;
}

}  // namespace

// What one operation holds from connecting to the end: both slots and the user-mode lock.
class JX_core_com::Connection {
 public:
  Connection() = default;
  // A copy would release the same interfaces and unlock the same mutex a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Which members are set depends on the mode and on how far create got, so each is tested. In the
  // operations a Connection is declared before its Reply and therefore outlives it: the reply text
  // is gone before the lock opens.
  ~Connection() {
    if (lock != nullptr) {
      lock->unlock();
      delete lock;
    }
    if (user != nullptr) user->Release();
    if (service != nullptr) service->Release();
  }

  JX_core_disp_i* user = nullptr;
  JX_core_service_disp_i* service = nullptr;
  QL_mutex* lock = nullptr;
};

// The method's reply text (wiped and freed at the end) and its result.
class JX_core_com::Reply {
 public:
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // The text is still null when the call was not made or failed, which SysFreeString accepts.
  ~Reply() { SysFreeString(text); }

  BSTR text = nullptr;
  // Means something only after call has returned a success code; until then the 0 is just the
  // starting value.
  LONG result = 0;
};

// COM is set up for the calling thread, as a single-threaded apartment. A failure is traced but
// not reported to the caller; the operations still run, and their own COM calls decide whether
// they succeed.
JX_core_com::JX_core_com(int mode) : m_mode(mode) {
  QL_trace(u"JX_core_com::JX_core_com", 0, u"%s", mode != 0 ? u"service" : u"user-mode");
  const HRESULT hr = CoInitialize(nullptr);
  // S_FALSE, for a thread that was already initialised, counts as success too and needs its own
  // CoUninitialize. A thread that is already in a different apartment model gets a failure code,
  // and then there is nothing to balance.
  m_co_initialized = SUCCEEDED(hr);
  if (!m_co_initialized) {
    QL_trace_message(u"JX_core_com::JX_core_com", u"Error in CoInitialize:\n");
    QL_trace_error(u"JX_core_com::JX_core_com", hr);
  }
}

JX_core_com::~JX_core_com() {
  QL_trace(u"JX_core_com::~JX_core_com", 0);
  // COM counts initialisations per thread, so the object has to be destroyed on the thread that
  // made it. The operations' connections are local to them and are released before this runs.
  if (m_co_initialized) CoUninitialize();
}

// The per-user name is the prefix followed by the SID, and the narrower name adds one digit for
// the elevation: a SID S-1-5-21-7 ends the names in "S-1-5-21-7" and, when elevated,
// "S-1-5-21-71". On failure both outputs keep what they held.
bool JX_core_com::get_mutex_name_strings(QL_string& per_user_and_elevation, QL_string& per_user) {
  QL_trace(u"JX_core_com::get_mutex_name_strings", 0);
  QL_string sid;
  bool elevated = false;
  if (!process_sid_text(sid, elevated)) return false;
  per_user = QL_string(kJX_core_process_mutex_prefix);
  per_user.append(sid.wstr());
  per_user_and_elevation = per_user;
  per_user_and_elevation.append(elevated ? u"1" : u"0");
  return true;
}

HRESULT JX_core_com::create(JX_core_disp_i** user_slot, JX_core_service_disp_i** service_slot,
                            QL_mutex*& lock) {
  QL_trace(u"JX_core_com::create", 0);
  // Cleared before any return, so that Connection's destructor finds null in service mode, where
  // no lock is made and no marks are tested.
  lock = nullptr;
  if (m_mode != 0)
    return connect_slot(zph::core::kServiceClassId, zph::core::kServiceInterfaceId, service_slot);

  // Held until the operation has evaluated its reply: one user-mode call at a time. It is
  // taken before the marks are tested, since a test holds a mark for a moment and another
  // caller's test would then take that for a running core process and refuse.
  lock = new QL_mutex(kJX_core_call_mutex, false, true);
  QL_string per_user_and_elevation;
  QL_string per_user;
  // When the names cannot be built the test is skipped and the connection is tried all the same.
  if (get_mutex_name_strings(per_user_and_elevation, per_user)) {
    const HRESULT refused = test_core_process(per_user_and_elevation, per_user);
    if (FAILED(refused)) return refused;  // the operation releases the lock
  }
  const HRESULT hr = connect_slot(zph::core::kUserClassId, zph::core::kUserInterfaceId, user_slot);
  // Success codes other than S_OK are traced here as well, yet they are returned unchanged and the
  // operations, which test with FAILED, go on with them.
  if (hr != S_OK) {
    QL_trace_message(u"JX_core_com::create", u"Error in CreateInstance:\n");
    QL_trace_error(u"JX_core_com::create", hr);
  }
  return hr;
}

// The mode picks the same slot that create filled. A null request means get_request could not
// serialise or scramble the document, and it is turned away before the core is reached.
HRESULT JX_core_com::call(Connection& connection, const WCHAR* request, Reply& reply) {
  if (request == nullptr) return E_OUTOFMEMORY;
  return m_mode != 0 ? call_core_srv(connection.service, request, &reply.text, &reply.result)
                     : call_core(connection.user, request, &reply.text, &reply.result);
}

HRESULT JX_core_com::dc_request(const WCHAR* message_id, const std::string& payload,
                                int64_t correlation_id, const WCHAR* protobuf_type,
                                const WCHAR* event_name) {
  const WCHAR* const name = u"JX_core_com::dc_request";
  QL_trace(name, 0);
  Connection connection;
  HRESULT hr = create(&connection.user, &connection.service, connection.lock);
  // Traced before the result is tested, so a refused connection leaves the process id in the trace
  // too.
  QL_trace_message(name, u"datachannel request performed in process 0x%.8x.\n",
                   static_cast<unsigned>(GetCurrentProcessId()));
  if (FAILED(hr)) return hr;
  JX_core_com_xml xml;
  xml.set_function(u"dc_request");
  xml.add_parameter(u"message_id", message_id);
  // A std::string selects the overload that carries bytes as Base64 in a child element; the WCHAR
  // texts around it become plain element text, and null ones become empty.
  xml.add_parameter(u"payload", payload);
  xml.add_parameter(u"correlation_id", correlation_id);
  xml.add_parameter(u"protobuf_type", protobuf_type);
  xml.add_parameter(u"event_name", event_name);
  Reply reply;
  hr = call(connection, xml.get_request(), reply);
  // The reply text is not read here: the outcome is the HRESULT of the call if that failed,
  // otherwise the core's own status.
  return FAILED(hr) ? hr : reply.result;
}

// Writes answer only when everything has succeeded; on each failure return it keeps its former
// content. A non-negative status other than 0 is passed on to the caller as it came.
HRESULT JX_core_com::get_dc_response(int64_t serial_number, std::string& answer) {
  const WCHAR* const name = u"JX_core_com::get_dc_response";
  QL_trace(name, 0);
  Connection connection;
  HRESULT hr = create(&connection.user, &connection.service, connection.lock);
  if (FAILED(hr)) {
    QL_trace_message(name, u"Get_DC_response function experienced JX_CORE_COM_CREATE failure.\n");
    return hr;
  }
  JX_core_com_xml xml;
  xml.set_function(u"get_dc_response");
  xml.add_parameter(u"serial_number", serial_number);
  Reply reply;
  hr = call(connection, xml.get_request(), reply);
  if (FAILED(hr)) {
    QL_trace_message(name, u"Get_DC_response function experienced JX_CORE_COM_CALL failure.\n");
    return hr;
  }
  if (reply.result < 0 || reply.text == nullptr) {
    QL_trace_message(name,
                     u"Get_DC_response function returned failure status from its core com call.\n");
    // A null reply is no answer even when the status claims success.
    return reply.result < 0 ? reply.result : JX_CORE_E_INVALID_DATA;
  }
  QL_string value;
  // The object that built the request now loads the reply, so from here on its getters read the
  // reply document.
  if (!xml.read_result(reply.text) || !xml.get_result_string(value)) {
    QL_trace_message(name, u"Get_DC_response function did not return viable results!\n");
    return JX_CORE_E_INVALID_DATA;
  }
  answer = decode_answer(value.wstr());
  return reply.result;
}

HRESULT JX_core_com::get_policies(WCHAR** policies) {
  const WCHAR* const name = u"JX_core_com::get_policies";
  QL_trace(name, 0);
  if (policies == nullptr) return E_POINTER;
  Connection connection;
  HRESULT hr = create(&connection.user, &connection.service, connection.lock);
  if (FAILED(hr)) return hr;
  JX_core_com_xml xml;
  xml.set_function(u"get_policies");
  Reply reply;
  hr = call(connection, xml.get_request(), reply);
  if (FAILED(hr)) return hr;
  if (reply.result < 0) return reply.result;
  // The text belongs to xml and ends with this function, so the caller is given a duplicate. A
  // null or unreadable reply makes text null, and *policies is then left untouched.
  const WCHAR* text = xml.read_result(reply.text) ? xml.get_document_text() : nullptr;
  if (text == nullptr) {
    QL_trace_message(name, u"Function did not return viable results!\n");
    return JX_CORE_E_INVALID_DATA;
  }
  *policies = QL_dup_string(text);
  QL_trace_message(name, u"Returned policies:\n%s\n", text);
  return reply.result;
}

// Taking the buffer as a reference to an array keeps sizeof(buffer) at 32; for a pointer parameter
// it would be the size of a pointer. This reply is used as it comes, without read_result.
HRESULT JX_core_com::get_random_number(uint8_t (&buffer)[32]) {
  const WCHAR* const name = u"JX_core_com::get_random_number";
  Connection connection;
  HRESULT hr = create(&connection.user, &connection.service, connection.lock);
  if (FAILED(hr)) return hr;
  JX_core_com_xml xml;
  xml.set_function(u"get_random_number");
  Reply reply;
  hr = call(connection, xml.get_request(), reply);
  if (FAILED(hr)) return hr;
  if (reply.result < 0) return reply.result;
  // The reply is the raw bytes; fewer than the buffer holds are no random number.
  const bool filled = reply.text != nullptr && SysStringByteLen(reply.text) >= sizeof(buffer);
  // SysStringByteLen takes the length from the BSTR's prefix, so zero bytes among the data do not
  // shorten it. The 32 bytes needed equal 16 WCHARs; a longer reply is cut to its first 32 bytes,
  // and a shorter one leaves the buffer as it was.
  if (filled) std::memcpy(buffer, reply.text, sizeof(buffer));
  // Whether bytes came, never what they are: they become key material.
  QL_trace_message(name, u"returned value: (BOOL)'%s'\n", filled ? u"TRUE" : u"FALSE");
  return filled ? S_OK : JX_CORE_E_INVALID_DATA;
}

// The two buffers count only on success: the public key is decoded first, so it may already be
// replaced when the private key turns out to be missing.
HRESULT JX_core_com::generate_asym_keypair(vyr::zph::base::SecureBuffer& public_key,
                                           vyr::zph::base::SecureBuffer& private_key) {
  Connection connection;
  HRESULT hr = create(&connection.user, &connection.service, connection.lock);
  if (FAILED(hr)) return hr;
  JX_core_com_xml xml;
  xml.set_function(u"generate_asym_keypair");
  Reply reply;
  hr = call(connection, xml.get_request(), reply);
  if (FAILED(hr)) return hr;
  if (reply.result < 0) return reply.result;
  // Callers take 0 for a usable pair: a reply without one must not pass for success.
  if (!xml.read_result(reply.text) || !xml.get_result_key_pair(public_key, private_key)) {
    QL_trace_message(u"JX_core_com::generate_asym_keypair",
                     u"Function did not return viable results!\n");
    return JX_CORE_E_INVALID_DATA;
  }
  return reply.result;
}

HRESULT JX_core_com::has_agent_GUID_changed(bool* changed) {
  const WCHAR* const name = u"JX_core_com::has_agent_GUID_changed";
  QL_trace(name, 0);
  if (changed == nullptr) return E_POINTER;
  Connection connection;
  HRESULT hr = create(&connection.user, &connection.service, connection.lock);
  if (FAILED(hr)) return hr;
  JX_core_com_xml xml;
  xml.set_function(u"core_has_agent_GUID_changed");
  Reply reply;
  hr = call(connection, xml.get_request(), reply);
  if (FAILED(hr)) return hr;
  if (reply.result < 0) return reply.result;
  // An unreadable reply is folded into the -1 that get_result_bool gives for an unusable value.
  // *changed is written only for a clear 0 or 1.
  const int answer = xml.read_result(reply.text) ? xml.get_result_bool() : -1;
  if (answer < 0) return JX_CORE_E_INVALID_DATA;
  *changed = answer == 1;
  QL_trace_message(name, u"returned value: (bool)'%d'\n", answer);
  return S_OK;
}

HRESULT JX_core_com::send_zq_event(int event_id, const WCHAR* table, int severity,
                                   const WCHAR* time, const WCHAR* domain,
                                   std::map<std::u16string, std::u16string> fields) {
  QL_trace(u"JX_core_com::send_zq_event", 0);
  Connection connection;
  HRESULT hr = create(&connection.user, &connection.service, connection.lock);
  if (FAILED(hr)) return hr;
  JX_core_com_xml xml;
  xml.set_function(u"send_zq_event");
  xml.add_parameter(u"event", static_cast<int64_t>(event_id));
  xml.add_parameter(u"table", table);
  xml.add_parameter(u"severity", static_cast<int64_t>(severity));
  xml.add_parameter(u"time", time);
  xml.add_parameter(u"domain", domain);
  // The extra fields follow the five fixed parameters, each under its own key as the parameter
  // name. The map yields them sorted by key, so the same fields give the same request order.
  for (const auto& field : fields) xml.add_parameter(field.first.c_str(), field.second.c_str());
  Reply reply;
  hr = call(connection, xml.get_request(), reply);
  return FAILED(hr) ? hr : reply.result;
}

// Together with call_core_srv this gives the shared template its interface type and trace names. A
// reply text stored in *reply belongs to the caller, who frees it with SysFreeString as Reply
// does.
HRESULT call_core(JX_core_disp_i* core, const WCHAR* request, BSTR* reply, LONG* result) {
  return call_through(core, request, reply, result, u"call_core", u"JX_core_disp_iPtr");
}

HRESULT call_core_srv(JX_core_service_disp_i* core, const WCHAR* request, BSTR* reply,
                      LONG* result) {
  return call_through(core, request, reply, result, u"call_core_srv", u"JX_core_service_disp_iPtr");
}
