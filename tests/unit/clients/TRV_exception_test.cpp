#include "clients/TRV_exception.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TRVExceptionTest, TextCarriesTheCodeAndIsCutAt511) {
  TRV_interface_not_found_exception notFound("Can't find TRVi_buffer");
  EXPECT_STREQ(notFound.what(), "[0xCC00000A] Can't find TRVi_buffer");
  EXPECT_EQ(notFound.code(), 0xCC00000Au);
  EXPECT_EQ(TRV_invalid_parameter_exception("factory is NULL").code(), 0xCC000003u);
  EXPECT_EQ(TRV_initialization_exception("x").code(), 0xCC000007u);

  std::string longText(600, 'x');
  TRV_exception cut(longText.c_str(), 1);
  EXPECT_EQ(std::string(cut.what()).size(), 511u);
  EXPECT_EQ(std::string(cut.what()).substr(0, 13), "[0x00000001] ");
  const std::exception& base = cut;
  EXPECT_EQ(std::string(base.what()), std::string(cut.what()));
}

}  // namespace
