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
  EXPECT_FALSE(ok.code());
  Error e("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "boom");
  EXPECT_FALSE(e.code());
  EXPECT_TRUE(errEOF.isEOF());
  EXPECT_EQ(errUnexpectedEOF.message(), "unexpected EOF");
  Error reset("read tcp a->b: read: connection reset by peer", asio::error::connection_reset);
  EXPECT_EQ(reset.code(), std::errc::connection_reset);
  EXPECT_EQ(reset.kind(), Error::Kind::other);
  Error cut(Error("read tcp a->b: i/o timeout", Error::Kind::timeout),
            std::make_error_code(std::errc::timed_out));
  EXPECT_EQ(cut.message(), "read tcp a->b: i/o timeout");
  EXPECT_EQ(cut.kind(), Error::Kind::timeout);
  EXPECT_EQ(cut.code(), std::errc::timed_out);
}

// Equality goes by kind and code (a system error code, or the one error a fixed constant is),
// never by the message text.
TEST(Error, EqualByKindAndCodeNotByText) {
  const Error boom("boom");
  const Error eofCopy = errEOF;
  const std::error_code refused = std::make_error_code(std::errc::connection_refused);
  struct Case {
    const char* what;
    Error a, b;
    bool equal;
  } cases[] = {
      {"success", Error(), Error(), true},
      {"success and an error", Error(), boom, false},
      {"a fixed error and its copy", errEOF, eofCopy, true},
      {"two fixed errors", errEOF, errUnexpectedEOF, false},
      {"an error and its copy", boom, Error(boom), true},
      {"the same text made twice", boom, Error("boom"), false},
      {"the same text as a fixed error", Error("EOF", Error::Kind::eof), errEOF, false},
      {"one system error, worded apart", Error("dial tcp a: connect: connection refused", refused),
       Error("dial tcp b: connect: connection refused", refused), true},
      {"two system errors, one text", Error("x", refused),
       Error("x", std::make_error_code(std::errc::connection_reset)), false},
      {"one system error, two kinds", Error("x", refused),
       Error("x", refused, Error::Kind::timeout), false},
      {"a system error and one without a code", Error("x", refused), Error("x"), false},
      {"one errno in two categories' words", Error("x", refused),
       Error("x", asio::error::connection_refused), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what;
  }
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
