// Error values: success, messages, equality; the wording of system errors.
#include "murkwire/base/error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>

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

TEST(ErrorTexts, ErrnoTextIsLowerCase) {
  EXPECT_EQ(sysErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(sysErrorText(EACCES), "permission denied");
  EXPECT_EQ(sysErrorText(EIO), "input/output error");
}

// Error codes of every kind the network code meets are worded the same way as errno values.
TEST(ErrorTexts, ErrorCodesOfEveryCategory) {
  const std::pair<std::error_code, const char*> cases[] = {
      {std::error_code(ECONNREFUSED, std::system_category()), "connection refused"},
      {asio::error::connection_reset, "connection reset by peer"},
      {asio::error::host_not_found, "no such host"},
      {asio::error::eof, "end of file"},
      {std::error_code(EDOTDOT, std::system_category()), "RFS specific error"},  // an acronym
  };
  for (const auto& [ec, text] : cases) EXPECT_EQ(sysErrorText(ec), text) << ec.message();
}

}  // namespace murkwire
