// One request to the core service after unscrambling: the `function` element's name and its
// `parameter` elements in order.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zph::host {

struct CoreParameter {
  std::u16string name;
  std::u16string text;
  // The `data` of a `serialised_payload` child, still Base64; empty when there is none.
  std::u16string payload;
};

struct CoreRequest {
  std::u16string function;
  std::vector<CoreParameter> parameters;

  // The first parameter of that name (ignoring case), or null.
  const CoreParameter* find(const std::u16string& name) const;
};

// Nullopt when the text is not a well-formed document with a `function` element.
std::optional<CoreRequest> parse_core_request(const std::u16string& text);

// A request document in the clients' form: `function` with one text `parameter` per pair.
std::u16string core_request_text(
    const std::u16string& function,
    const std::vector<std::pair<std::u16string, std::u16string>>& parameters);

bool equals_nocase(const std::u16string& a, const std::u16string& b);

}  // namespace zph::host
