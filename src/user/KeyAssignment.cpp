#include "user/KeyAssignment.h"

#include "base/Exceptions.h"

namespace vyr::zph::user {

namespace {

[[noreturn]] void notForKeyAssignment(int line) {
  throw base::NotImplemented("this is not required for key assignment", ZPH_FILE, line);
}

}  // namespace

std::u16string KeyAssignment::getVersion() const { notForKeyAssignment(__LINE__); }
void KeyAssignment::setVersion(const std::u16string&) { notForKeyAssignment(__LINE__); }
int64_t KeyAssignment::getTStamp() const { notForKeyAssignment(__LINE__); }
void KeyAssignment::setTStamp(int64_t) { notForKeyAssignment(__LINE__); }
int64_t KeyAssignment::getCRC() const { notForKeyAssignment(__LINE__); }
void KeyAssignment::setCRC(int64_t) { notForKeyAssignment(__LINE__); }

}  // namespace vyr::zph::user
