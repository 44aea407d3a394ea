// The option parser: its exact syntax, error lines and usage layout, and the registered
// options it fills in place as it reads the arguments.
#include "murkwire/config/flags.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "murkwire/base/log.hpp"
#include "murkwire/base/quote.hpp"

namespace murkwire {

const Error errHelp("flag: help requested");

namespace {

const Error errParse("parse error");
const Error errRange("value out of range");

enum class Kind { text, integer, boolean };

struct Flag {
  Kind kind;
  std::string usage;
  std::string defText;  // the default as the usage text shows it
  std::string* text = nullptr;
  int64_t* integer = nullptr;
  bool* boolean = nullptr;
};

// Folds an ASCII letter to lower case; other bytes land outside 'a'..'z' or stay digits.
constexpr unsigned char lower(unsigned char c) { return c | ('x' - 'X'); }

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    unsigned char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude after the sign. On overflow the answer is the range error at once, even when
// later characters are malformed, so that a huge number always reads as out of range.
Result<uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return {0, errParse};
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;  // smallest n with n*base > UINT64_MAX
  bool underscores = false;
  uint64_t n = 0;
  for (unsigned char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return {0, errParse};
    }
    if (d >= base) return {0, errParse};
    if (n >= cutoff) return {UINT64_MAX, errRange};
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return {UINT64_MAX, errRange};
    n = n1;
  }
  if (underscores && !underscoreOK(whole)) return {0, errParse};
  return {n, Error()};
}

Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return {true, Error()};
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return {false, Error()};
  return {false, errParse};
}

}  // namespace

Result<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return {0, errParse};
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  auto [un, err] = parseMagnitude(digits);
  if (err && !(err == errRange)) return {0, err};
  const uint64_t cutoff = uint64_t(1) << 63;
  if (!neg && un >= cutoff) return {INT64_MAX, errRange};
  if (neg && un > cutoff) return {INT64_MIN, errRange};
  if (neg) return {static_cast<int64_t>(0 - un), Error()};
  return {static_cast<int64_t>(un), Error()};
}
struct FlagSet::Impl {
  std::string program;
  std::map<std::string, Flag, std::less<>> flags;  // sorted by name, as the usage lists them
  std::set<std::string, std::less<>> actual;       // names given on the command line

  void add(const std::string& name, Flag f) {
    if (!flags.emplace(name, std::move(f)).second)
      throw std::logic_error("flag redefined: " + name);
  }

  // Sets a flag from its value text; the error is the value's own ("parse error", ...).
  static Error set(const Flag& f, std::string_view value) {
    switch (f.kind) {
      case Kind::text:
        *f.text = value;
        return Error();
      case Kind::integer: {
        auto [v, err] = parseInt64(value);
        if (!err) *f.integer = v;
        return err;
      }
      case Kind::boolean: {
        auto [v, err] = parseBool(value);
        if (!err) *f.boolean = v;
        return err;
      }
    }
    return Error();
  }

  // Reads the option at args[i], advancing i past it and its value. Returns false when the
  // options have ended (or on error, which is then set).
  bool parseOne(const std::vector<std::string>& args, size_t& i, Error& err) {
    if (i >= args.size()) return false;
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') return false;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        i++;
        return false;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = Error("bad flag syntax: " + std::string(s));
      return false;
    }
    i++;
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags.find(name);
    if (it == flags.end()) {
      if (name == "help" || name == "h") {
        err = errHelp;
        return false;
      }
      err = Error("flag provided but not defined: -" + std::string(name));
      return false;
    }
    const Flag& f = it->second;
    if (f.kind == Kind::boolean) {
      // A switch never takes the next argument.
      if (!hasValue) value = "true";
      if (Error e = set(f, value)) {
        err = Error("invalid boolean value " + quote(value) + " for -" + std::string(name) + ": " +
                    e.message());
        return false;
      }
    } else {
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) {
        err = Error("flag needs an argument: -" + std::string(name));
        return false;
      }
      if (Error e = set(f, value)) {
        err = Error("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                    e.message());
        return false;
      }
    }
    actual.emplace(name);
    return true;
  }
};

FlagSet::FlagSet(std::string program) : impl_(std::make_unique<Impl>()) {
  impl_->program = std::move(program);
}

FlagSet::~FlagSet() = default;

void FlagSet::String(std::string* p, const std::string& name, const std::string& def,
                     const std::string& usage) {
  *p = def;
  impl_->add(name, Flag{Kind::text, usage, def, p, nullptr, nullptr});
}

void FlagSet::Int(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  *p = def;
  impl_->add(name, Flag{Kind::integer, usage, std::to_string(def), nullptr, p, nullptr});
}

void FlagSet::Bool(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  impl_->add(name, Flag{Kind::boolean, usage, def ? "true" : "false", nullptr, nullptr, p});
}

Error FlagSet::parse(const std::vector<std::string>& args) {
  Error err;
  size_t i = 0;
  while (impl_->parseOne(args, i, err)) {
  }
  return err;
}

std::string FlagSet::faultText(const Error& err) const {
  return err == errHelp ? usage() : err.message() + "\n" + usage();
}

bool FlagSet::wasSet(std::string_view name) const {
  return impl_->actual.find(name) != impl_->actual.end();
}

void FlagSet::hideValues(int argc, char** argv,
                         std::initializer_list<std::string_view> names) const {
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") return;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    char* value = nullptr;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = argv[i] + (arg.size() - name.size()) + eq + 1;
      name = name.substr(0, eq);
    } else {
      auto f = impl_->flags.find(name);
      if (f == impl_->flags.end()) return;  // help or an unknown name: parse did not accept it
      if (f->second.kind != Kind::boolean && i + 1 < argc) value = argv[++i];
    }
    for (std::string_view hidden : names) {
      if (name == hidden && value) std::memset(value, 'x', std::strlen(value));
    }
  }
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + impl_->program + ":\n";
  for (const auto& [name, f] : impl_->flags) {
    std::string entry = "  -" + name;
    if (f.kind == Kind::text) entry += " string";
    if (f.kind == Kind::integer) entry += " int";
    // A short entry keeps its usage on the same line; the four blanks before the tab align
    // the others for both 4- and 8-column tab stops.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += f.usage;
    if (f.kind == Kind::text && !f.defText.empty()) entry += " (default " + quote(f.defText) + ")";
    if (f.kind == Kind::integer && f.defText != "0") entry += " (default " + f.defText + ")";
    if (f.kind == Kind::boolean && f.defText != "false") entry += " (default " + f.defText + ")";
    out += entry + "\n";
  }
  return out;
}

void FlagSet::PrintUsage() const { writeStderr(usage()); }

}  // namespace murkwire
