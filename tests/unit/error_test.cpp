// Error values: success, messages, equality.
#include "murkwire/error.hpp"

#include <gtest/gtest.h>

namespace murkwire {

TEST(Error, SuccessAndMessages) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  Error e("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "boom");
  EXPECT_EQ(e, Error("boom"));
  EXPECT_FALSE(e == ok);
  EXPECT_TRUE(errEOF.isEOF());
  EXPECT_EQ(errUnexpectedEOF.message(), "unexpected EOF");
}

}  // namespace murkwire
