// The %q quoting: escapes for control bytes, invalid UTF-8 and code points that are not
// printable, and printable Unicode kept as it is.
#include "murkwire/base/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace murkwire {
namespace {

TEST(Quote, EscapesLikeTheQVerb) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // U+FFFD itself is printable
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero-width space (format)
      {"\xee\x80\x80", R"("\ue000")"},                // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},        // unassigned
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xff", R"("\xff")"},                          // not UTF-8
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short
      {"\xe2\x82x", R"("\xe2\x82x")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

}  // namespace
}  // namespace murkwire
