#include "CoreOperations.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "CoreReply.h"
#include "HostText.h"
#include "KeyPairMaker.h"
#include "clients/QL_scramble_text.h"
#include "platform/codepage.h"

namespace zph::host {

namespace {

constexpr LONG kInvalidData = static_cast<LONG>(0x8007000Du);
constexpr size_t kRandomBytes = 32;

struct FreeBstr {
  void operator()(OLECHAR* text) const { SysFreeString(text); }
};

LONG scrambled(const std::u16string& text, BSTR* reply) {
  return FAILED(QL_scramble_text(text.c_str(), reply)) ? E_OUTOFMEMORY : S_OK;
}

std::u16string text_of(const CoreRequest& request, const char16_t* name) {
  const CoreParameter* parameter = request.find(name);
  return parameter != nullptr ? parameter->text : std::u16string();
}

// A "%lld" number; false for anything else.
bool number_of(const CoreRequest& request, const char16_t* name, int64_t& out) {
  const CoreParameter* parameter = request.find(name);
  if (parameter == nullptr || parameter->text.empty()) return false;
  const std::string text = platform::utf16_to_utf8(parameter->text);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  out = value;
  return true;
}

}  // namespace

CoreOperations::CoreOperations(DcForwarder& forwarder) : forwarder_(forwarder) {}

LONG CoreOperations::answer(BSTR request, BSTR* reply) {
  if (reply == nullptr) return E_POINTER;
  *reply = nullptr;
  if (request == nullptr) return E_INVALIDARG;
  BSTR plain = nullptr;
  if (FAILED(QL_unscramble_text(request, &plain))) return E_OUTOFMEMORY;
  const std::unique_ptr<OLECHAR, FreeBstr> plain_owner(plain);
  const std::optional<CoreRequest> parsed = parse_core_request(plain);
  if (!parsed) return kInvalidData;

  const std::u16string& function = parsed->function;
  if (equals_nocase(function, u"dc_request")) return dc_request(*parsed);
  if (equals_nocase(function, u"get_dc_response")) return get_dc_response(*parsed, reply);
  if (equals_nocase(function, u"get_policies")) return get_policies(reply);
  if (equals_nocase(function, u"get_random_number")) return get_random_number(reply);
  if (equals_nocase(function, u"generate_asym_keypair")) return generate_asym_keypair(reply);
  if (equals_nocase(function, u"core_has_agent_GUID_changed")) return has_agent_guid_changed(reply);
  if (equals_nocase(function, u"send_zq_event")) return send_zq_event(*parsed);
  return E_NOTIMPL;
}

LONG CoreOperations::dc_request(const CoreRequest& request) {
  const CoreParameter* payload = request.find(u"payload");
  int64_t correlation_id = 0;
  if (payload == nullptr || !number_of(request, u"correlation_id", correlation_id))
    return E_INVALIDARG;
  const std::optional<std::string> bytes = base64_decode(platform::utf16_to_utf8(payload->payload));
  if (!bytes) return E_INVALIDARG;
  return forwarder_.dc_request(text_of(request, u"message_id"), *bytes, correlation_id,
                               text_of(request, u"protobuf_type"), text_of(request, u"event_name"));
}

LONG CoreOperations::get_dc_response(const CoreRequest& request, BSTR* reply) {
  int64_t serial = 0;
  if (!number_of(request, u"serial_number", serial)) return E_INVALIDARG;
  std::string answer;
  const int32_t status = forwarder_.get_dc_response(serial, answer);
  if (status < 0) return status;
  const std::string base64 = base64_encode(answer);
  const LONG result = scrambled(value_reply(platform::utf8_to_utf16(base64)), reply);
  return FAILED(result) ? result : status;
}

LONG CoreOperations::get_policies(BSTR* reply) {
  ++policy_fetches_;
  const std::optional<std::u16string> document = policies_.document();
  if (!document) return E_FAIL;
  return scrambled(*document, reply);
}

LONG CoreOperations::get_random_number(BSTR* reply) {
  unsigned char bytes[kRandomBytes];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return E_FAIL;
  *reply = SysAllocStringByteLen(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  OPENSSL_cleanse(bytes, sizeof(bytes));
  return *reply != nullptr ? S_OK : E_OUTOFMEMORY;
}

LONG CoreOperations::generate_asym_keypair(BSTR* reply) {
  KeyPair pair;
  if (!make_rsa_key_pair(pair)) return E_FAIL;
  const Wiped<std::string> public_base64(base64_encode(pair.public_der));
  const Wiped<std::string> private_base64(base64_encode(pair.private_der));
  const Wiped<std::u16string> text(key_pair_reply(public_base64.get(), private_base64.get()));
  return scrambled(text.get(), reply);
}

LONG CoreOperations::has_agent_guid_changed(BSTR* reply) {
  return scrambled(value_reply(agent_identity_.take() ? u"true" : u"false"), reply);
}

LONG CoreOperations::send_zq_event(const CoreRequest& request) {
  std::vector<std::pair<std::u16string, std::u16string>> fields;
  for (const CoreParameter& parameter : request.parameters)
    fields.emplace_back(parameter.name, parameter.text);
  return audit_log_.append(fields) ? S_OK : E_FAIL;
}

}  // namespace zph::host
