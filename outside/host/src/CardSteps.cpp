#include "CardSteps.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "CardMaker.h"
#include "ChildProcess.h"
#include "HostText.h"
#include "PcscdWait.h"
#include "ProviderSession.h"
#include "VirtualCard.h"
#include "platform/settings.h"
#include "platform/winscard.h"

namespace zph::host {

namespace {

constexpr int kSlots = 2;
// A watchdog for pcscd noticing the change, not a timing goal.
constexpr auto kPcscdWatchdog = std::chrono::seconds(30);

struct HeldCard {
  std::unique_ptr<cards::VirtualCard> card;
  int slot = -1;  // -1: not inserted
};

std::mutex& cards_lock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, HeldCard>& held_cards() {
  static std::map<std::string, HeldCard> cards;
  return cards;
}

std::string folder() { return platform::root() + "/cards"; }

// A name becomes file names: letters, digits, '-' and '_' only.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

std::u16string reader_name(int slot) {
  return u"Virtual PCD 00 0" + std::u16string(1, static_cast<char16_t>(u'0' + slot));
}

bool parse_slot(const std::string& text, int& slot) {
  if (text.empty()) {
    slot = 0;
    return true;
  }
  if (text.size() != 1 || text[0] < '0' || text[0] >= '0' + kSlots) return false;
  slot = text[0] - '0';
  return true;
}

// Whether pcscd sees a card in the slot's reader (present) or none, within the watchdog.
bool wait_for_card(int slot, bool present) {
  return zph::cards::waitForCard(reader_name(slot), present, kPcscdWatchdog);
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

bool CardSteps::handles(const std::string& command) {
  return command == "card_make" || command == "card_trust" || command == "card_insert" ||
         command == "card_remove";
}

bool CardSteps::run(const std::string& command, const std::string& argument, std::string& output) {
  if (command == "card_make") return make(argument, output);
  if (command == "card_trust") return trust(argument, output);
  if (command == "card_insert") return insert(argument, output);
  return remove(argument, output);
}

bool CardSteps::make(const std::string& argument, std::string& output) {
  // The arguments may hold the PIN: nothing of them is echoed but the name.
  Wiped<std::string> pin("1234");
  int tries = 3;
  bool newer = false;
  std::vector<std::string> words = words_of(argument);
  const std::string name = words.empty() ? std::string() : words.front();
  bool understood = valid_name(name);
  for (size_t i = 1; understood && i < words.size(); ++i) {
    std::string& word = words[i];
    if (word.rfind("pin=", 0) == 0 && word.size() > 4) {
      pin.get() = word.substr(4);
    } else if (word.rfind("tries=", 0) == 0) {
      unsigned long count = 0;
      understood = parse_step_number(word.substr(6), count) && count >= 1 && count <= 15;
      tries = static_cast<int>(count);
    } else if (word == "newer") {
      newer = true;
    } else {
      understood = false;
    }
  }
  for (std::string& word : words) wipe(word);
  if (!understood) {
    output =
        "card_make: give a name (letters, digits, - and _), then pin=PIN, tries=N (1 to 15) "
        "or newer";
    return false;
  }
  std::string message;
  const bool made = make_card(name, pin.get(), tries, newer, message);
  output = "card_make: " + std::string(made ? "" : "FAILED: ") + message;
  return made;
}

bool CardSteps::make_card(const std::string& name, const std::string& pin, int tries, bool newer,
                          std::string& message) {
  if (!valid_name(name)) {
    message = "a card's name is letters, digits, - and _";
    return false;
  }
  try {
    cards::CardMaker maker(newer ? cards::CardGeneration::Newer : cards::CardGeneration::Older,
                           "Demo Card CA " + name);
    maker.setPin(pin, tries);
    cards::CardUser user;
    user.commonName = "Demo User";
    user.email = "demo.user@zphdemo.test";
    user.bits = 2048;
    const cards::CardEntry& entry = maker.addUser(user);
    ::mkdir(folder().c_str(), 0700);
    const std::string base = folder() + "/" + name;
    zph::test::writeFile(base + ".card", maker.description().text());
    zph::test::writeFile(base + ".pem", entry.certificate.pem());
    zph::test::writeFile(base + "-ca.pem", maker.ca().pem());
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
  message = name + " (" + (newer ? "newer" : "older") + " card, " + std::to_string(tries) +
            " PIN tries) in cards/" + name + ".card";
  return true;
}

bool CardSteps::trust(const std::string& argument, std::string& output) {
  const std::string name = trimmed(argument);
  if (!valid_name(name)) {
    output = "card_trust: give the name of a card made with card_make";
    return false;
  }
  const std::string ca = folder() + "/" + name + "-ca.pem";
  const std::string tool = ProviderSession::executable_folder() + "/zph-certstore";
  for (const bool machine : {false, true}) {
    std::vector<std::string> arguments = {"add"};
    if (machine) arguments.push_back("--machine");
    arguments.push_back("Root");
    arguments.push_back(ca);
    std::string said;
    if (ChildProcess::run(tool, arguments, "", said) != 0) {
      output = "card_trust: FAILED: zph-certstore " + trimmed(said);
      return false;
    }
  }
  output = "card_trust: the CA of " + name + " in the user's and the machine's Root stores";
  return true;
}

bool CardSteps::insert(const std::string& argument, std::string& output) {
  const std::vector<std::string> words = words_of(argument);
  int slot = 0;
  if (words.empty() || words.size() > 2 || !valid_name(words[0]) ||
      !parse_slot(words.size() == 2 ? words[1] : "", slot)) {
    output = "card_insert: give a card's name and a slot (0 or 1)";
    return false;
  }
  const std::string& name = words[0];
  std::lock_guard<std::mutex> guard(cards_lock());
  for (const auto& [other, held] : held_cards())
    if (held.slot == slot) {
      output = "card_insert: slot " + std::to_string(slot) + " holds " + other;
      return false;
    }
  HeldCard& held = held_cards()[name];
  if (!held.card) {
    cards::CardDescription description;
    std::string error;
    if (!cards::CardDescription::load(folder() + "/" + name + ".card", description, error)) {
      held_cards().erase(name);
      output = "card_insert: FAILED: " + error;
      return false;
    }
    held.card = std::make_unique<cards::VirtualCard>(std::move(description));
  } else if (held.slot >= 0) {
    output = "card_insert: " + name + " is in slot " + std::to_string(held.slot);
    return false;
  }
  std::string error;
  if (!held.card->insert(static_cast<uint16_t>(cards::kVpcdPort + slot), error)) {
    output = "card_insert: FAILED: " + error;
    return false;
  }
  held.slot = slot;
  if (!wait_for_card(slot, true)) {
    output = "card_insert: FAILED: pcscd does not see " + name + " in slot " + std::to_string(slot);
    return false;
  }
  output = "card_insert: " + name + " in slot " + std::to_string(slot);
  return true;
}

bool CardSteps::remove(const std::string& argument, std::string& output) {
  int slot = 0;
  if (!parse_slot(trimmed(argument), slot)) {
    output = "card_remove: give a slot (0 or 1) or nothing";
    return false;
  }
  std::lock_guard<std::mutex> guard(cards_lock());
  for (auto& [name, held] : held_cards()) {
    if (held.slot != slot) continue;
    held.card->remove();
    held.slot = -1;
    if (!wait_for_card(slot, false)) {
      output = "card_remove: FAILED: pcscd still sees a card in slot " + std::to_string(slot);
      return false;
    }
    output = "card_remove: " + name + " from slot " + std::to_string(slot);
    return true;
  }
  output = "card_remove: FAILED: slot " + std::to_string(slot) + " holds no card";
  return false;
}

void CardSteps::remove_all() {
  std::lock_guard<std::mutex> guard(cards_lock());
  held_cards().clear();
}

}  // namespace zph::host
