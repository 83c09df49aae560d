// Feeds arbitrary wide text to the core-service reply path: the unscrambler on its own, then
// the reply reader with the text scrambled as the service sends it, and every result getter.
// A text the scrambler wrote must unscramble to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "base/SecureBuffer.h"
#include "clients/JX_core_com_xml.h"
#include "clients/QL_scramble_text.h"
#include "platform/oleauto.h"

namespace {

struct Bstr {
  BSTR text = nullptr;
  ~Bstr() { SysFreeString(text); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string input = zph_fuzz::wideText(data, size);
  {
    Bstr plain;
    QL_unscramble_text(input.c_str(), &plain.text);
  }

  Bstr scrambled;
  if (FAILED(QL_scramble_text(input.c_str(), &scrambled.text))) return 0;
  {
    Bstr back;
    if (FAILED(QL_unscramble_text(scrambled.text, &back.text))) std::abort();
    if (std::u16string(back.text) != std::u16string(input.c_str())) std::abort();
  }

  JX_core_com_xml reply;
  if (!reply.read_result(scrambled.text)) return 0;
  reply.get_document_text();
  QL_string value;
  reply.get_result_string(value);
  reply.get_result_bool();
  vyr::zph::base::SecureBuffer publicKey, privateKey;
  reply.get_result_key_pair(publicKey, privateKey);
  return 0;
}
