// The demo with the readers of pcscd: after the password road, a logon with the simulated
// card told in the story's lines, its removal unloading the keys, and a PIN change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

constexpr char kAnswers[] = ZPH_SOURCE_DIR "/outside/host/demo/answers.txt";
constexpr char kPin[] = "4711";     // the PIN answers.txt types
constexpr char kNewPin[] = "8086";  // the new PIN it gives

std::string dots(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += "\u2022";
  return text;
}

TEST(SmartcardDemo, TellsTheCardsLogonRemovalAndPinChangeInOrder) {
  std::string output;
  const int status = zph::host::ChildProcess::run(
      ZPH_HOST_BINARY, {"demo", "--answers", kAnswers, "--smartcard"}, "", output);
  ASSERT_EQ(status, 0) << output;
  const std::vector<std::string> story = {
      "the demo card's PIN: from ", "the demo user's card: demo (older card, 3 PIN tries)",
      // The password road first.
      "the logoff was notified to the provider", "the vault is empty: the keys were unloaded (",
      "the demo user's simulated card was put into the reader Virtual PCD 00 00",
      "the smartcard logon was notified to the provider",
      "the provider found the user ZPHDEMO\\demo and shows its sign-in dialog (password, "
      "smartcard)",
      "the scripted answer was given: credential 2, PIN " + dots(sizeof kPin - 1) + "\n",
      "the vault holds 2 keys: Demo project files, Demo personal key",
      "the card was taken out of the reader", "the vault is empty: the keys were unloaded (",
      " s after the card's removal)",
      "the demo user's simulated card was put into the reader Virtual PCD 00 00",
      "the logon that changes the PIN was notified to the provider",
      "the scripted answer was given: credential 2, PIN " + dots(sizeof kPin - 1) +
          ", and a change of the PIN asked for",
      "the provider asks for a new PIN",
      "the scripted answer gave the new PIN " + dots(sizeof kNewPin - 1) + "\n",
      "the vault holds 2 keys: Demo project files, Demo personal key",
      "the card was taken out of the reader", "the vault is empty: the keys were unloaded (",
      "the provider ended", "demo: passed"};
  size_t at = 0;
  for (const std::string& line : story) {
    const size_t found = output.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n"
                                        << output;
    at = found + line.size();
  }
  EXPECT_EQ(output.find("smartcard part is skipped"), std::string::npos) << output;
  // The secrets are told as dots only.
  EXPECT_EQ(output.find(std::string("PIN ") + kPin), std::string::npos) << output;
  EXPECT_EQ(output.find(kNewPin), std::string::npos) << output;
}

}  // namespace
