#include "EncData.h"

namespace zph::cryptomodule {

EncData::EncData() : data_(new Buffer) {}

}  // namespace zph::cryptomodule
