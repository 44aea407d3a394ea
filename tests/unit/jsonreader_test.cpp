// The strict JSON reader: the values it hands over, in order and decoded, and the wording and
// place of the faults inside strings, numbers and literals that a configuration file can hold.
#include "murkwire/config/jsonreader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace murkwire {
namespace {

// Writes each value down in a compact form: s:text k:key n:literal b:1 null { } [ ].
class Recorder final : public JsonHandler {
 public:
  std::string events;

  void null() override { events += "null "; }
  void boolean(bool v) override { events += v ? "b:1 " : "b:0 "; }
  void number(std::string_view literal) override { events += "n:" + std::string(literal) + " "; }
  void string(std::string&& v) override { events += "s:" + v + " "; }
  void key(std::string&& k) override { events += "k:" + k + " "; }
  void startObject() override { events += "{ "; }
  void endObject() override { events += "} "; }
  void startArray() override { events += "[ "; }
  void endArray() override { events += "] "; }
};

TEST(JsonReader, HandsOverValuesInOrderAndDecoded) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":[1,-0.5e+3,true,false,null,{}],"b":{"c":[]}})",
       "{ k:a [ n:1 n:-0.5e+3 b:1 b:0 null { } ] k:b { k:c [ ] } } "},
      {R"("\"\\\/\b\f\n\r\t")", "s:\"\\/\b\f\n\r\t "},
      // Escapes as UTF-8, a surrogate pair as one code point; raw UTF-8 passes unchanged.
      {R"("\u0041\u00e9\u20AC\ud83d\ude00")", "s:A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 "},
      {"\"\xF4\x8F\xBF\xBF\xED\x9F\xBF\"", "s:\xF4\x8F\xBF\xBF\xED\x9F\xBF "},
      {" 01", "n:0 "},  // the value ends before the fault after it: see below
  };
  for (const auto& [text, want] : cases) {
    Recorder r;
    readJson(text, r, 10);
    EXPECT_EQ(r.events, want) << text;
  }
}

TEST(JsonReader, FaultsAreWordedByTheirKindAndPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {" 01", "invalid character '1' after top-level value at byte offset 2 (line 1, column 3)"},
      {"1 1.x",
       "invalid character 'x' after top-level value in number at byte offset 4 (line 1, column 5)"},
      {"[1e+]", "invalid character ']' in number at byte offset 4 (line 1, column 5)"},
      {"[-]", "invalid character ']' in number at byte offset 2 (line 1, column 3)"},
      {"[nul]", "invalid character ']' at byte offset 4 (line 1, column 5)"},
      {"[1e", "unexpected end of JSON input at byte offset 3 (line 1, column 4)"},
      // Escapes: four hex digits, surrogates only in pairs, the fault at its own byte.
      {R"("\u12g4")",
       "invalid string: '\\u' must be followed by 4 hex digits at byte offset 5 (line 1, column "
       "6)"},
      {R"("\ud800x")",
       "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at byte "
       "offset 7 (line 1, column 8)"},
      {R"("\ud800\u0041")",
       "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at byte "
       "offset 12 (line 1, column 13)"},
      {R"("\udc00")",
       "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF at byte offset 6 "
       "(line 1, column 7)"},
      {"\"\\ud800", "unexpected end of JSON input in a string at byte offset 7 (line 1, column 8)"},
      // UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no bare continuation.
      {"\"\xE0\x9F\xBF\"",
       "invalid string: ill-formed UTF-8 byte at byte offset 2 (line 1, column 3)"},
      {"\"\xED\xA0\x80\"",
       "invalid string: ill-formed UTF-8 byte at byte offset 2 (line 1, column 3)"},
      {"\"\xF4\x90\x80\x80\"",
       "invalid string: ill-formed UTF-8 byte at byte offset 2 (line 1, column 3)"},
      {"\"\xC1\xBF\"", "invalid string: ill-formed UTF-8 byte at byte offset 1 (line 1, column 2)"},
      {"\"\xE2\x82x\"",
       "invalid string: ill-formed UTF-8 byte at byte offset 3 (line 1, column 4)"},
      // A NUL byte inside any token is that character, not the end of the text.
      {std::string("\"a\0\"", 4), "invalid character '\\x00' at byte offset 2 (line 1, column 3)"},
      {std::string("[1.\0]", 5), "invalid character '\\x00' at byte offset 3 (line 1, column 4)"},
      {std::string("tr\0e", 4), "invalid character '\\x00' at byte offset 2 (line 1, column 3)"},
      // Lines and columns count bytes after the last line feed.
      {"{\r\n\t\"a\":\n  x}", "invalid character 'x' at byte offset 11 (line 3, column 3)"},
      {"[[[]]]", "nesting deeper than 2 levels"},
  };
  for (const auto& [text, want] : cases) {
    Recorder r;
    EXPECT_EQ(readJson(text, r, 2).message(), want) << text;
  }
}

}  // namespace
}  // namespace murkwire
