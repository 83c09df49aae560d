#include "CoreReply.h"

#include "HostText.h"
#include "platform/codepage.h"

namespace zph::host {

namespace {

// Base64 needs no escaping; it is widened unit by unit so no copy is left behind unwiped.
void append_ascii(std::u16string& out, const std::string& text) {
  for (char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
}

}  // namespace

std::u16string value_reply(const std::u16string& text) {
  std::u16string reply = kCoreDeclaration;
  reply += u"  <value>";
  reply += xml_escaped(text);
  reply += u"</value>\r\n";
  return reply;
}

std::u16string key_pair_reply(const std::string& public_base64, const std::string& private_base64) {
  std::u16string reply;
  // Reserved up front so that growing never leaves a freed copy of the key behind.
  reply.reserve(128 + public_base64.size() + private_base64.size());
  reply += kCoreDeclaration;
  reply += u"  <asymKkeyPair>\r\n    <publicKey value=\"";
  append_ascii(reply, public_base64);
  reply += u"\"></publicKey>\r\n    <privateKey value=\"";
  append_ascii(reply, private_base64);
  reply += u"\"></privateKey>\r\n  </asymKkeyPair>\r\n";
  return reply;
}

}  // namespace zph::host
