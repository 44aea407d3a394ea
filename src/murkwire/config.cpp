// The configuration record: reading a configuration file, decoding its JSON under the
// program's own rules (exact kinds, duplicate keys, case-insensitive keys), and the merge of the
// command line over the file.
#include "murkwire/config.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <tuple>

#include "murkwire/log.hpp"
#include "murkwire/pipe.hpp"
#include "murkwire/util.hpp"

namespace murkwire {

using json = nlohmann::json;

std::optional<std::vector<std::string>> Config::GetServerArray() const {
  if (Server.is_null()) return std::nullopt;
  if (Server.is_string()) return std::vector<std::string>{Server.get<std::string>()};
  if (Server.is_array()) {
    std::vector<std::string> out;
    out.reserve(Server.size());
    for (const auto& item : Server) {
      if (!item.is_string())
        LogFatal("Config.Server type error " + std::string(Server.type_name()));
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  LogFatal("Config.Server type error " + std::string(Server.type_name()));
}

namespace {

// ---- Keys ----

enum class Field {
  none,
  server,
  serverPort,
  localPort,
  localAddress,
  password,
  method,
  portPassword,
  timeout,
  serverPassword
};

struct FieldKey {
  std::string_view key;
  Field field;
};
constexpr FieldKey kFieldKeys[] = {
    {"server", Field::server},
    {"server_port", Field::serverPort},
    {"local_port", Field::localPort},
    {"local_address", Field::localAddress},
    {"password", Field::password},
    {"method", Field::method},
    {"port_password", Field::portPassword},
    {"timeout", Field::timeout},
    {"server_password", Field::serverPassword},
};

// Folds a key's letters for matching. Under Unicode simple case folding only two letters beyond
// ASCII fold onto ASCII ones: U+017F (long s) onto s and U+212A (Kelvin sign) onto k. Any other
// non-ASCII character means the key can name no field.
std::optional<std::string> foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Field fieldFor(std::string_view key) {
  for (const auto& f : kFieldKeys) {
    if (key == f.key) return f.field;
  }
  auto folded = foldKey(key);
  if (!folded) return Field::none;
  for (const auto& f : kFieldKeys) {
    if (*folded == f.key) return f.field;
  }
  return Field::none;
}

// ---- Places in the text ----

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

// One byte as an error names it: 'x', or '\xNN' when it is not printable ASCII.
std::string charName(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char hex[8];
  std::snprintf(hex, sizeof hex, "'\\x%02x'", c);
  return hex;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the number that starts at i, as JSON's grammar reads it: "01" is two numbers.
size_t numberEnd(std::string_view text, size_t i) {
  auto digits = [&] {
    while (i < text.size() && isDigit(text[i])) ++i;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    digits();
  }
  return i;
}

// True when t is a well-formed JSON number beyond the range of a double, as the reader's own
// conversion finds it. A malformed token is left for the reader to refuse. Numbers clearly
// below 10^308 are settled without converting.
bool overflowsDouble(std::string_view t) {
  size_t i = t.starts_with('-') ? 1 : 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    return i - from;
  };
  const size_t intStart = i;
  const size_t intDigits = digits();
  if (intDigits == 0 || (intDigits > 1 && t[intStart] == '0')) return false;
  const bool zeroInt = t[intStart] == '0';
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool negExp = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t expStart = i;
    if (digits() == 0) return false;
    for (size_t k = expStart; k < i; ++k)
      exp = std::min<int64_t>(exp * 10 + (t[k] - '0'), 1'000'000'000);
    if (negExp) exp = -exp;
  }
  if (i != t.size()) return false;
  // The number is below 10^magnitude.
  const int64_t magnitude = (zeroInt ? 0 : static_cast<int64_t>(intDigits)) + exp;
  if (magnitude <= 308) return false;
  if (!zeroInt && magnitude > 310) return true;  // at least 10^310
  const std::string copy(t);
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

// The next number token of text at or after i, as [begin, end); strings are passed over, so
// their digits are no numbers. At the end of the text both are text.size().
std::pair<size_t, size_t> nextNumber(std::string_view text, size_t i) {
  while (i < text.size()) {
    if (text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
    } else if (text[i] == '-' || isDigit(text[i])) {
      return {i, numberEnd(text, i)};
    } else {
      ++i;
    }
  }
  return {text.size(), text.size()};
}

// The JSON reader stops at a number beyond the range of a double ("1e400", an integer of 400
// digits) as if the text were malformed, although it is valid JSON and may stand under a key
// that is ignored. Such numbers are masked for a second reading: each becomes "0" padded with
// blanks to its own length, so that every offset stays put (see ConfigReader::hugeNumber).
// A number glued to a character that could continue one ("1-1e400", "1.-1e400") is left as it
// is: its "0" would join that character into a valid number and hide the fault.
std::string maskHugeNumbers(std::string_view text) {
  std::string masked(text);
  for (auto [b, e] = nextNumber(text, 0); b < text.size(); std::tie(b, e) = nextNumber(text, e)) {
    const bool glued =
        b > 0 && (isDigit(text[b - 1]) ||
                  std::string_view(".eE+-").find(text[b - 1]) != std::string_view::npos);
    if (glued || !overflowsDouble(text.substr(b, e - b))) continue;
    masked[b] = '0';
    std::fill(masked.begin() + static_cast<ptrdiff_t>(b + 1),
              masked.begin() + static_cast<ptrdiff_t>(e), ' ');
  }
  return masked;
}

// The offset where the token that ends at end begins. The text before end is made of valid
// tokens (the parser, not the lexer, refused the last one), so a plain scan finds them.
size_t tokenStart(std::string_view text, size_t end) {
  size_t i = 0, start = 0;
  while (i < end) {
    while (i < end && isJsonSpace(text[i])) ++i;
    if (i >= end) break;
    start = i;
    if (text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
    } else if (isStructural(text[i])) {
      ++i;
    } else if (text[i] == 't' || text[i] == 'n') {
      i += 4;  // true, null
    } else if (text[i] == 'f') {
      i += 5;  // false
    } else {
      i = numberEnd(text, i);
    }
  }
  return start;
}

// A syntax fault found by the JSON reader, described without the token text that the library's
// own message carries (it could be part of a password).
struct SyntaxFault {
  size_t offset = 0;
  std::string message;
};

SyntaxFault describeSyntaxError(std::string_view text, size_t position, std::string_view what) {
  // The library's message reads "... - <lexer reason>; last read: '<token>'..." when the lexer
  // refused a character, and "... - unexpected <token kind>; expected ..." when the parser
  // refused a whole token.
  const size_t lastRead = what.find("; last read: '");
  const bool lexical = lastRead != std::string_view::npos;
  std::string reason;
  if (lexical) {
    size_t dash = what.find(" - ");
    if (dash != std::string_view::npos && dash < lastRead) {
      reason = std::string(what.substr(dash + 3, lastRead - dash - 3));
    }
  }
  const bool inString = reason.starts_with("invalid string");
  if (reason.starts_with("invalid string: control character")) {
    reason = "invalid string: control character must be escaped";  // without naming it
  }
  const bool afterValue = what.find("expected end of input") != std::string_view::npos;

  SyntaxFault f;
  if (position == 0 || position > text.size()) {
    f.offset = text.size();
  } else {
    f.offset = lexical ? position - 1 : tokenStart(text, position);
  }
  if (f.offset >= text.size()) {
    f.offset = text.size();
    f.message = std::string("unexpected end of JSON input") + (inString ? " in a string" : "") +
                " at " + placeOf(text, f.offset);
  } else if (inString) {
    f.message = reason + " at " + placeOf(text, f.offset);
  } else {
    f.message = "invalid character " + charName(static_cast<unsigned char>(text[f.offset])) +
                (afterValue ? " after top-level value" : "") +
                (reason.starts_with("invalid number") ? " in number" : "") + " at " +
                placeOf(text, f.offset);
  }
  return f;
}

// ---- The decoder ----

enum class Kind { null, boolean, number, string, array, object };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  return "value";
}

// One value as the reader meets it: a scalar, or the start of an array or object.
struct Value {
  Value(Kind k, json s) : kind(k), scalar(std::move(s)) {}

  Kind kind;
  json scalar;                     // the scalar itself
  std::optional<int64_t> integer;  // a number written as an integer within int64
  bool integerOutOfRange = false;  // a number written as an integer beyond int64
  std::string literal;             // a number's text, when it is not an int64

  bool composite() const { return kind == Kind::array || kind == Kind::object; }
};

// The SAX handler that fills a Config. It keeps only what the record holds; everything under
// keys it ignores is passed over by counting nesting, and nothing recurses, so the depth of a
// text costs no stack. A value of the wrong kind is noted and reading goes on, so that a syntax
// fault further on, which refuses the text too, is the one reported.
class ConfigReader {
 public:
  // text: the file's text, for the places in error messages. masked: the text actually read
  // when it is maskHugeNumbers(text), else empty.
  explicit ConfigReader(std::string_view text, std::string_view masked = {})
      : text_(text), masked_(masked) {}

  Config config;
  std::optional<SyntaxFault> syntax;
  Error limitErr;
  Error kindErr;
  bool stoppedAtHugeNumber = false;  // read again with the huge numbers masked

  bool null() { return value({Kind::null, json()}); }
  bool boolean(bool v) { return value({Kind::boolean, json(v)}); }
  bool number_integer(json::number_integer_t v) {
    if (auto huge = hugeNumber()) return value(std::move(*huge));
    Value val{Kind::number, json(v)};
    val.integer = v;
    return value(std::move(val));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (auto huge = hugeNumber()) return value(std::move(*huge));
    Value val{Kind::number, json(v)};
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      val.integer = static_cast<int64_t>(v);
    } else {
      val.integerOutOfRange = true;
      val.literal = std::to_string(v);
    }
    return value(std::move(val));
  }
  bool number_float(json::number_float_t v, const std::string& literal) {
    if (auto huge = hugeNumber()) return value(std::move(*huge));
    // The library hands integers beyond 64 bits over as floating-point numbers; their text has
    // no fraction and no exponent.
    Value val{Kind::number, json(v)};
    val.integerOutOfRange = literal.find_first_of(".eE") == std::string::npos;
    val.literal = literal;
    return value(std::move(val));
  }
  bool string(std::string& v) { return value({Kind::string, json(std::move(v))}); }
  bool binary(json::binary_t&) { return true; }  // JSON text has none
  bool start_object(std::size_t) { return open(Kind::object); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (skip_ > 0) return true;
    if (!dom_.empty()) {
      domKey_ = std::move(k);
    } else if (at_ == At::object) {
      field_ = fieldFor(k);
      keyText_ = std::move(k);
      at_ = At::field;
    } else if (at_ == At::portPasswords) {
      ++entry_;
      portName_ = std::move(k);
      at_ = At::portPasswordValue;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (ex.id == 406 && masked_.empty()) {  // "number overflow": valid JSON, see maskHugeNumbers
      stoppedAtHugeNumber = true;
      return false;
    }
    syntax = describeSyntaxError(text_, position, ex.what());
    return false;
  }

 private:
  // Where the next value goes.
  enum class At {
    top,                 // the whole text
    object,              // between the keys of the configuration object
    field,               // the value of the key keyText_
    portPasswords,       // between the names of "port_password"
    portPasswordValue,   // the text for the name portName_
    serverPasswords,     // the entries of "server_password"
    serverPasswordItem,  // the texts of one entry
    done
  };

  // The original of a masked huge number when the number now read is one. Numbers arrive in
  // the order of the text, so a walk over the text in step with them finds each one's place.
  std::optional<Value> hugeNumber() {
    if (masked_.empty()) return std::nullopt;
    const auto [b, e] = nextNumber(text_, numberEnd_);
    numberEnd_ = e;
    if (e - b < 2 || masked_[b + 1] != ' ') return std::nullopt;  // a number of its own
    const std::string_view literal = text_.substr(b, e - b);
    Value v{Kind::number, json(literal.starts_with('-') ? -HUGE_VAL : HUGE_VAL)};
    v.integerOutOfRange = literal.find_first_of(".eE") == std::string_view::npos;
    v.literal = literal;
    return v;
  }

  bool open(Kind kind) {
    if (++depth_ > kMaxConfigDepth) {
      limitErr = Error("nesting deeper than " + std::to_string(kMaxConfigDepth) + " levels");
      return false;
    }
    return value({kind, json()});
  }

  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
    } else if (!dom_.empty()) {
      dom_.pop_back();
    } else if (at_ == At::object) {
      at_ = At::done;
    } else if (at_ == At::portPasswords || at_ == At::serverPasswords) {
      at_ = At::object;
    } else if (at_ == At::serverPasswordItem) {
      at_ = At::serverPasswords;
    }
    return true;
  }

  bool value(Value v) {
    if (skip_ > 0) {
      if (v.composite()) ++skip_;
      return true;
    }
    if (!dom_.empty()) {
      addToServer(std::move(v));
      return true;
    }
    switch (at_) {
      case At::top:
        at_ = At::done;
        if (v.kind == Kind::object) {
          at_ = At::object;
        } else if (v.kind != Kind::null) {  // null alone reads as an empty object
          wrongKind("for the configuration", v, "object");
        }
        break;
      case At::field:
        at_ = At::object;
        fieldValue(std::move(v));
        break;
      case At::portPasswordValue:
        at_ = At::portPasswords;
        if (v.kind == Kind::string) {
          config.PortPassword[portName_] = std::move(v.scalar.get_ref<std::string&>());
        } else {
          wrongKind(where() + ", entry " + std::to_string(entry_), v, "string");
        }
        break;
      case At::serverPasswords:
        ++entry_;
        if (v.kind == Kind::array) {
          config.ServerPassword.emplace_back();
          item_ = 0;
          at_ = At::serverPasswordItem;
        } else {
          wrongKind(where() + ", entry " + std::to_string(entry_), v, "array of strings");
        }
        break;
      case At::serverPasswordItem:
        ++item_;
        if (v.kind == Kind::string) {
          config.ServerPassword.back().push_back(std::move(v.scalar.get_ref<std::string&>()));
        } else {
          wrongKind(
              where() + ", entry " + std::to_string(entry_) + ", item " + std::to_string(item_), v,
              "string");
        }
        break;
      default:
        break;  // the parser delivers keys, not values, in the other places
    }
    return true;
  }

  // The value of a configuration key. null leaves the field as it is.
  void fieldValue(Value v) {
    if (v.kind == Kind::null) return;
    switch (field_) {
      case Field::none:
        skipIfComposite(v);
        return;
      case Field::server:
        config.Server = v.kind == Kind::array    ? json::array()
                        : v.kind == Kind::object ? json::object()
                                                 : std::move(v.scalar);
        if (v.composite()) dom_.push_back(&config.Server);
        return;
      case Field::serverPort:
        integerField(v, config.ServerPort);
        return;
      case Field::localPort:
        integerField(v, config.LocalPort);
        return;
      case Field::timeout:
        integerField(v, config.Timeout);
        config.timeoutGiven = true;
        return;
      case Field::localAddress:
        textField(v, config.LocalAddress);
        return;
      case Field::password:
        textField(v, config.Password);
        return;
      case Field::method:
        textField(v, config.Method);
        return;
      case Field::portPassword:
        // Later occurrences add their names to those of earlier ones.
        if (v.kind != Kind::object) return wrongKind(where(), v, "object of strings");
        entry_ = 0;
        at_ = At::portPasswords;
        return;
      case Field::serverPassword:
        if (v.kind != Kind::array) return wrongKind(where(), v, "array of arrays of strings");
        config.ServerPassword.clear();  // the last occurrence wins
        entry_ = 0;
        at_ = At::serverPasswords;
        return;
    }
  }

  void integerField(const Value& v, int64_t& into) {
    if (v.integer) {
      into = *v.integer;
    } else if (v.integerOutOfRange) {
      noteKindError("number " + v.literal + " " + where() + " is out of the signed 64-bit range");
    } else if (v.kind == Kind::number) {
      // Only integer fields show the number: it cannot be a password.
      noteKindError("wrong kind of value " + where() + ": found number " + v.literal +
                    ", expected integer");
    } else {
      wrongKind(where(), v, "integer");
    }
  }

  void textField(Value& v, std::string& into) {
    if (v.kind == Kind::string) {
      into = std::move(v.scalar.get_ref<std::string&>());
    } else {
      wrongKind(where(), v, "string");
    }
  }

  // Builds the "server" value, which keeps whatever the file holds.
  void addToServer(Value v) {
    json& parent = *dom_.back();
    json* slot;
    if (parent.is_array()) {
      parent.push_back(json());
      slot = &parent.back();
    } else {
      slot = &parent[domKey_];
    }
    if (v.kind == Kind::array) {
      *slot = json::array();
    } else if (v.kind == Kind::object) {
      *slot = json::object();
    } else {
      *slot = std::move(v.scalar);
    }
    if (v.composite()) dom_.push_back(slot);
  }

  std::string where() const { return "for key \"" + keyText_ + "\""; }

  // Names the kinds only: the value may be a password written as a number or a list.
  void wrongKind(const std::string& place, const Value& v, const char* expected) {
    noteKindError("wrong kind of value " + place + ": found " + kindName(v.kind) + ", expected " +
                  expected);
    skipIfComposite(v);
  }

  void noteKindError(std::string message) {
    if (!kindErr) kindErr = Error(std::move(message));
  }

  void skipIfComposite(const Value& v) {
    if (v.composite()) skip_ = 1;
  }

  std::string_view text_;
  std::string_view masked_;
  size_t numberEnd_ = 0;  // in text_, the end of the last number read
  At at_ = At::top;
  Field field_ = Field::none;
  std::string keyText_;   // the key as the file writes it
  std::string portName_;  // the current name of "port_password"
  size_t entry_ = 0;      // entries of "port_password" or "server_password" so far, from 1
  size_t item_ = 0;       // items of the current "server_password" entry so far, from 1
  size_t depth_ = 0;
  size_t skip_ = 0;         // nesting inside a value that is passed over
  std::vector<json*> dom_;  // the open arrays and objects of the "server" value
  std::string domKey_;      // the key of the next member of an open "server" object
};

// ---- The file ----

// Closes a file descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// How long a pipe may stay silent before its reading is given up.
constexpr int kPipeSilenceMs = 10'000;

Result<std::string> readConfigFile(const std::string& path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {"", Error("open " + path + ": " + sysErrorText(errno))};
  FdCloser closer{fd};
  auto readError = [&](const std::string& cause) {
    return Result<std::string>{"", Error("read " + path + ": " + cause)};
  };
  const std::string tooLarge = "larger than " + std::to_string(kMaxConfigFileSize) +
                               " bytes, too large for a configuration file";

  struct stat st {};
  if (::fstat(fd, &st) != 0) return readError(sysErrorText(errno));
  if (S_ISDIR(st.st_mode)) return readError(sysErrorText(EISDIR));
  const bool pipe = S_ISFIFO(st.st_mode);
  // Devices could feed bytes for ever or wait for a terminal; only files and pipes are read.
  if (!S_ISREG(st.st_mode) && !pipe) return readError("not a regular file or pipe");
  if (st.st_size > static_cast<off_t>(kMaxConfigFileSize)) return readError(tooLarge);

  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (data.size() + static_cast<size_t>(n) > kMaxConfigFileSize) return readError(tooLarge);
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && pipe) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, kPipeSilenceMs);
      if (r == 0) return readError("i/o timeout");
      if (r < 0 && errno != EINTR) return readError(sysErrorText(errno));
      continue;
    }
    return readError(sysErrorText(errno));
  }
  return {std::move(data), Error()};
}

}  // namespace

Result<Config> decodeConfig(std::string_view text) {
  // The library would skip a byte-order mark; the file must begin with its JSON text.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    const bool bom = text.starts_with("\xEF\xBB\xBF");
    return {Config(),
            Error(bom ? "byte-order mark at " + placeOf(text, 0) + " is not allowed"
                      : "invalid character " + charName(0xEF) + " at " + placeOf(text, 0))};
  }
  // The library takes a NUL byte for the end of its input. No JSON text may hold one anywhere,
  // so the text is read up to it and the NUL itself is the fault.
  const size_t nul = text.find('\0');
  const std::string_view body = text.substr(0, nul);
  const auto nulFault = [&](const char* after) {
    return Result<Config>{
        Config(), Error("invalid character " + charName(0) + after + " at " + placeOf(text, nul))};
  };

  ConfigReader reader(body);
  json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json,
                  /*strict=*/true, /*ignore_comments=*/false);
  std::string masked;
  if (reader.stoppedAtHugeNumber) {
    masked = maskHugeNumbers(body);
    reader = ConfigReader(body, masked);
    json::sax_parse(masked.begin(), masked.end(), &reader, json::input_format_t::json,
                    /*strict=*/true, /*ignore_comments=*/false);
  }
  if (reader.syntax) {
    if (nul != std::string_view::npos && reader.syntax->offset >= body.size()) return nulFault("");
    return {Config(), Error(reader.syntax->message)};
  }
  if (reader.limitErr) return {Config(), reader.limitErr};
  if (nul != std::string_view::npos) return nulFault(" after top-level value");
  if (reader.kindErr) return {Config(), reader.kindErr};
  return {std::move(reader.config), Error()};
}

ParseConfigResult ParseConfig(const std::string& path) {
  auto [text, err] = readConfigFile(path);
  if (err) return {std::nullopt, err};
  auto [config, decodeErr] = decodeConfig(text);
  if (decodeErr) return {std::nullopt, decodeErr};
  setReadTimeoutSeconds(config.Timeout);
  return {std::move(config), Error()};
}

bool configFileMissing(const Error& err) {
  const std::string& m = err.message();
  return m.starts_with("open ") &&
         (m.ends_with(": " + sysErrorText(ENOENT)) || m.ends_with(": " + sysErrorText(ENOTDIR)));
}

void UpdateConfig(Config& old, const Config& newer) {
  if (!(newer.Server.is_string() && newer.Server.get_ref<const std::string&>().empty())) {
    old.Server = newer.Server;
  }
  if (newer.ServerPort != 0) old.ServerPort = newer.ServerPort;
  if (newer.LocalPort != 0) old.LocalPort = newer.LocalPort;
  if (!newer.LocalAddress.empty()) old.LocalAddress = newer.LocalAddress;
  if (!newer.Password.empty()) old.Password = newer.Password;
  if (!newer.Method.empty()) old.Method = newer.Method;
  // A time-out the user wrote holds: the command line's when -t was given, else the file's
  // when it has one; only when neither names one does the -t default apply.
  if (newer.timeoutGiven || !old.timeoutGiven) old.Timeout = newer.Timeout;
  old.timeoutGiven = old.timeoutGiven || newer.timeoutGiven;
  setReadTimeoutSeconds(old.Timeout);
}

void setReadTimeoutSeconds(int64_t seconds) {
  constexpr int64_t kNanos = 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / kNanos) {
    readTimeout = kMax;
  } else if (seconds < kMin / kNanos) {
    readTimeout = kMin;
  } else {
    readTimeout = seconds * kNanos;
  }
}

}  // namespace murkwire
