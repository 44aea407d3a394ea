// The base64 encoder: the padding of each tail length, and every byte value read back by the
// strict decoder.
#include "murkwire/config/base64.hpp"

#include <gtest/gtest.h>

namespace murkwire {
namespace {

TEST(Base64Encode, PadsEachTailAndRoundTrips) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"aes-256-cfb:p@ss:w", "YWVzLTI1Ni1jZmI6cEBzczp3"},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(base64Encode(plain), encoded) << plain;
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  for (size_t n = 0; n <= 4; n++) {
    std::string s = all.substr(0, all.size() - n);
    auto back = base64Decode(base64Encode(s));
    ASSERT_FALSE(back.err) << back.err.message();
    EXPECT_EQ(back.value, s);
  }
}

}  // namespace
}  // namespace murkwire
