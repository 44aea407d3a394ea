// The strict JSON reader: a lexer that knows where each token starts and why it fails, and an
// iterative parser over an explicit stack of open arrays and objects.
#include "murkwire/config/jsonreader.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace murkwire {

namespace {

// "byte offset 14 (line 2, column 3)", lines and columns counted from 1 in bytes.
std::string placeOf(std::string_view text, size_t offset) {
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "byte offset " + std::to_string(offset) + " (line " + std::to_string(line) + ", column " +
         std::to_string(offset - lineStart + 1) + ")";
}

// One byte as a fault names it: 'x', or '\xNN' when it is not printable ASCII.
std::string charName(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char hex[8];
  std::snprintf(hex, sizeof hex, "'\\x%02x'", c);
  return hex;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

enum class TokenType {
  end,
  beginObject,
  endObject,
  beginArray,
  endArray,
  nameSeparator,
  valueSeparator,
  string,
  number,
  literalTrue,
  literalFalse,
  literalNull
};

struct Token {
  TokenType type = TokenType::end;
  size_t start = 0;          // offset of its first byte; the text's size for the end
  std::string text;          // a string's decoded value
  std::string_view literal;  // a number's text
};

// What a fault is found in, which decides its wording.
enum class FaultIn { tokenStart, literal, number, string };

const char* const errHexDigits = "'\\u' must be followed by 4 hex digits";
const char* const errLowSurrogate = "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
const char* const errHighSurrogate = "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";

class Reader {
 public:
  Reader(std::string_view text, JsonHandler& handler, size_t maxDepth)
      : text_(text), handler_(handler), maxDepth_(maxDepth) {}

  Error read() {
    if (text_.starts_with("\xEF\xBB\xBF"))
      return Error("byte-order mark at " + placeOf(text_, 0) + " is not allowed");
    Token t;
    if (!lex(t)) return fault_;
    for (;;) {
      // t is the first token of a value.
      bool valueDone = true;
      switch (t.type) {
        case TokenType::beginObject:
        case TokenType::beginArray: {
          const bool object = t.type == TokenType::beginObject;
          if (openContainers_.size() >= maxDepth_)
            return Error("nesting deeper than " + std::to_string(maxDepth_) + " levels");
          object ? handler_.startObject() : handler_.startArray();
          if (!lex(t)) return fault_;
          if (t.type == (object ? TokenType::endObject : TokenType::endArray)) {
            object ? handler_.endObject() : handler_.endArray();
            break;
          }
          openContainers_.push_back(object);
          if (object && !memberKey(t)) return fault_;
          valueDone = false;  // t starts the first member or item
          break;
        }
        case TokenType::string:
          handler_.string(std::move(t.text));
          break;
        case TokenType::number:
          handler_.number(t.literal);
          break;
        case TokenType::literalTrue:
        case TokenType::literalFalse:
          handler_.boolean(t.type == TokenType::literalTrue);
          break;
        case TokenType::literalNull:
          handler_.null();
          break;
        default:
          return unexpected(t);
      }
      if (!valueDone) continue;
      // After a value: the next member or item, or the end of the arrays and objects it ends.
      for (;;) {
        if (openContainers_.empty()) {
          afterTopLevel_ = true;
          if (!lex(t)) return fault_;
          if (t.type != TokenType::end) return unexpected(t);
          return Error();
        }
        const bool object = openContainers_.back();
        if (!lex(t)) return fault_;
        if (t.type == TokenType::valueSeparator) {
          if (!lex(t)) return fault_;
          if (object && !memberKey(t)) return fault_;
          break;
        }
        if (t.type != (object ? TokenType::endObject : TokenType::endArray)) return unexpected(t);
        openContainers_.pop_back();
        object ? handler_.endObject() : handler_.endArray();
      }
    }
  }

 private:
  // t is the token where a member's key belongs. Reads the key and the ':' after it, and leaves
  // in t the first token of the member's value.
  bool memberKey(Token& t) {
    if (t.type != TokenType::string) return failUnexpected(t);
    handler_.key(std::move(t.text));
    if (!lex(t)) return false;
    if (t.type != TokenType::nameSeparator) return failUnexpected(t);
    return lex(t);
  }

  Error unexpected(const Token& t) {
    failUnexpected(t);
    return fault_;
  }

  bool failUnexpected(const Token& t) { return fail(t.start, FaultIn::tokenStart); }

  bool fail(size_t offset, FaultIn in, const char* stringFault = nullptr) {
    std::string message;
    if (offset >= text_.size()) {
      offset = text_.size();
      message = in == FaultIn::string ? "unexpected end of JSON input in a string"
                                      : "unexpected end of JSON input";
    } else if (text_[offset] == '\0' && in != FaultIn::tokenStart) {
      message = "invalid character " + charName(0);
    } else if (in == FaultIn::string) {
      message = std::string("invalid string: ") + stringFault;
    } else {
      message = "invalid character " + charName(static_cast<unsigned char>(text_[offset]));
      if (afterTopLevel_) message += " after top-level value";
      if (in == FaultIn::number) message += " in number";
    }
    fault_ = Error(message + " at " + placeOf(text_, offset));
    return false;
  }

  bool at(size_t i, char c) const { return i < text_.size() && text_[i] == c; }
  bool digitAt(size_t i) const { return i < text_.size() && isDigit(text_[i]); }

  bool lex(Token& t) {
    while (pos_ < text_.size() && isJsonSpace(text_[pos_])) ++pos_;
    t.start = pos_;
    if (pos_ == text_.size()) {
      t.type = TokenType::end;
      return true;
    }
    switch (text_[pos_]) {
      case '{':
        return single(t, TokenType::beginObject);
      case '}':
        return single(t, TokenType::endObject);
      case '[':
        return single(t, TokenType::beginArray);
      case ']':
        return single(t, TokenType::endArray);
      case ':':
        return single(t, TokenType::nameSeparator);
      case ',':
        return single(t, TokenType::valueSeparator);
      case '"':
        return lexString(t);
      case 't':
        return lexLiteral(t, "true", TokenType::literalTrue);
      case 'f':
        return lexLiteral(t, "false", TokenType::literalFalse);
      case 'n':
        return lexLiteral(t, "null", TokenType::literalNull);
      default:
        if (text_[pos_] == '-' || isDigit(text_[pos_])) return lexNumber(t);
        return fail(pos_, FaultIn::tokenStart);
    }
  }

  bool single(Token& t, TokenType type) {
    t.type = type;
    ++pos_;
    return true;
  }

  bool lexLiteral(Token& t, std::string_view word, TokenType type) {
    for (size_t i = 1; i < word.size(); ++i) {
      if (!at(pos_ + i, word[i])) return fail(pos_ + i, FaultIn::literal);
    }
    pos_ += word.size();
    t.type = type;
    return true;
  }

  // '-'? ('0' | [1-9][0-9]*) ('.' [0-9]+)? ([eE] [+-]? [0-9]+)?; a number ends at the first
  // byte that cannot continue it, so "01" is two numbers.
  bool lexNumber(Token& t) {
    size_t i = pos_;
    auto digits = [&] {
      while (digitAt(i)) ++i;
    };
    if (at(i, '-')) ++i;
    if (!digitAt(i)) return fail(i, FaultIn::number);
    if (text_[i] == '0') {
      ++i;
    } else {
      digits();
    }
    if (at(i, '.')) {
      ++i;
      if (!digitAt(i)) return fail(i, FaultIn::number);
      digits();
    }
    if (at(i, 'e') || at(i, 'E')) {
      ++i;
      if (at(i, '+') || at(i, '-')) ++i;
      if (!digitAt(i)) return fail(i, FaultIn::number);
      digits();
    }
    t.type = TokenType::number;
    t.literal = text_.substr(pos_, i - pos_);
    pos_ = i;
    return true;
  }

  // Four hex digits from i, as a code unit; -1 (with the fault set) when one is missing.
  int32_t hex4(size_t i) {
    int32_t v = 0;
    for (size_t k = i; k < i + 4; ++k) {
      const int d = k < text_.size() ? hexValue(text_[k]) : -1;
      if (d < 0) {
        fail(k, FaultIn::string, errHexDigits);
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // A byte of a UTF-8 sequence at i within [lo, hi] (RFC 3629: no overlong forms, no
  // surrogates, nothing past U+10FFFF).
  bool utf8Byte(size_t i, unsigned char lo, unsigned char hi) {
    if (i < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[i]);
      if (b >= lo && b <= hi) return true;
    }
    return fail(i, FaultIn::string, "ill-formed UTF-8 byte");
  }

  bool lexString(Token& t) {
    std::string& out = t.text;
    out.clear();
    size_t i = pos_ + 1;
    for (;;) {
      if (i >= text_.size()) return fail(i, FaultIn::string);
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') break;
      if (c == '\\') {
        if (!escape(i, out)) return false;
        continue;
      }
      if (c < 0x20) return fail(i, FaultIn::string, "control character must be escaped");
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      // The allowed range of the second byte depends on the first; the rest are 80..BF.
      size_t n;
      unsigned char lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      } else {
        return fail(i, FaultIn::string, "ill-formed UTF-8 byte");
      }
      if (!utf8Byte(i + 1, lo, hi)) return false;
      for (size_t k = 2; k < n; ++k) {
        if (!utf8Byte(i + k, 0x80, 0xBF)) return false;
      }
      out.append(text_.substr(i, n));
      i += n;
    }
    t.type = TokenType::string;
    pos_ = i + 1;
    return true;
  }

  // The escape whose backslash is at i; moves i past it.
  bool escape(size_t& i, std::string& out) {
    const size_t e = i + 1;
    const char c = e < text_.size() ? text_[e] : '\0';
    const char* simple = nullptr;
    switch (c) {
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      case '/':
        simple = "/";
        break;
      case 'b':
        simple = "\b";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'r':
        simple = "\r";
        break;
      case 't':
        simple = "\t";
        break;
      case 'u':
        break;
      default:
        return fail(e, FaultIn::string, "forbidden character after backslash");
    }
    if (simple) {
      out += simple;
      i = e + 1;
      return true;
    }
    const int32_t unit = hex4(e + 1);
    if (unit < 0) return false;
    size_t next = e + 5;
    uint32_t cp = static_cast<uint32_t>(unit);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(next - 1, FaultIn::string, errHighSurrogate);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (!at(next, '\\')) return fail(next, FaultIn::string, errLowSurrogate);
      if (!at(next + 1, 'u')) return fail(next + 1, FaultIn::string, errLowSurrogate);
      const int32_t low = hex4(next + 2);
      if (low < 0) return false;
      next += 6;
      if (low < 0xDC00 || low > 0xDFFF) return fail(next - 1, FaultIn::string, errLowSurrogate);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
    }
    appendUtf8(out, cp);
    i = next;
    return true;
  }

  std::string_view text_;
  JsonHandler& handler_;
  size_t maxDepth_;
  size_t pos_ = 0;
  std::vector<bool> openContainers_;  // true for an object, false for an array
  bool afterTopLevel_ = false;        // the whole value has been read
  Error fault_;
};

}  // namespace

Error readJson(std::string_view text, JsonHandler& handler, size_t maxDepth) {
  return Reader(text, handler, maxDepth).read();
}

}  // namespace murkwire
