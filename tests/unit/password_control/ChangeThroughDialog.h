// The password fixture with the dialog library stand-in behind the dialog bridge: its static
// state and journal start empty, and a test writes the answers the library's dialogs give.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "PasswordFixture.h"
#include "dialogs/DialogJournal.h"
#include "dialogs/UIinterface.h"

namespace password_test {

class ChangeThroughDialog : public PasswordFixture {
 protected:
  void SetUp() override {
    PasswordFixture::SetUp();
    vyr::zph::ui::UIinterface::freeStatics();
    vyr::zph::ui::journal::clear();
  }
  void TearDown() override {
    vyr::zph::ui::UIinterface::freeStatics();
    PasswordFixture::TearDown();
  }
  void writeScript(const std::string& text) {
    std::filesystem::create_directories(root_ + "/dialogs");
    std::ofstream(root_ + "/dialogs/answers.txt") << text;
    vyr::zph::ui::UIinterface::freeStatics();
  }
};

}  // namespace password_test
