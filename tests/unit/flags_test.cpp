// The option parser: argument vectors against the values they set and the error lines they
// give, the integer reader and the exact usage layout.
#include "murkwire/config/flags.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

namespace murkwire {
namespace {

// One option of each kind and default, with names short and long enough to show the tab rule.
struct Opts {
  // These defaults repeat the ones parseArgs registers, so a case that names one member, such as
  // {.n = 3}, also states that the other five kept their defaults.
  std::string s;
  std::string name = "x\ty";
  int64_t n = 0;
  int64_t count = 7;
  bool v = false;
  bool verbose = true;
  bool operator==(const Opts&) const = default;
};

struct Parsed {
  Opts opts;
  Error err;
  std::vector<std::string> set;  // names that wasSet reports, of all six
};

// args holds no program name. parse gets only args and writes through the pointers registered
// here, so r must stay in place until it returns.
Parsed parseArgs(const std::vector<std::string>& args) {
  Parsed r;
  FlagSet fs("prog");
  fs.String(&r.opts.s, "s", "", "text");
  fs.String(&r.opts.name, "name", "x\ty", "a name");
  fs.Int(&r.opts.n, "n", 0, "number");
  fs.Int(&r.opts.count, "count", 7, "a count");
  fs.Bool(&r.opts.v, "v", false, "verbose short");
  fs.Bool(&r.opts.verbose, "verbose", true, "loud");
  r.err = fs.parse(args);
  // Names are asked for in this fixed order, so r.set follows it whatever the order of the
  // arguments, and an option given twice appears once.
  for (const char* name : {"s", "name", "n", "count", "v", "verbose"})
    if (fs.wasSet(name)) r.set.push_back(name);
  return r;
}

// set is needed beside want because a given value can equal the default: -s= leaves s empty, just
// as no arguments do, and only the name in set tells the two apart.
struct ParseCase {
  std::vector<std::string> args;
  Opts want;
  std::vector<std::string> set;
};

TEST(FlagSet, ArgumentVectorsSetValues) {
  const ParseCase cases[] = {
      {{}, {}, {}},
      {{"-s", "abc"}, {.s = "abc"}, {"s"}},
      {{"--s=abc"}, {.s = "abc"}, {"s"}},
      {{"-s", "-n"}, {.s = "-n"}, {"s"}},  // a value is the next argument, whatever it looks like
      {{"-s="}, {.s = ""}, {"s"}},
      {{"-s=a=b"}, {.s = "a=b"}, {"s"}},
      {{"-name", ""}, {.name = ""}, {"name"}},
      {{"-n", "0x438"}, {.n = 1080}, {"n"}},
      {{"-n=02070"}, {.n = 1080}, {"n"}},
      {{"-n", "1", "-n", "2"}, {.n = 2}, {"n"}},  // last value wins
      {{"-v"}, {.v = true}, {"v"}},
      {{"-v=false", "--verbose=F"}, {.v = false, .verbose = false}, {"v", "verbose"}},
      // A switch never takes the next argument, so "false" ends the options.
      {{"-v", "false", "-n", "5"}, {.v = true}, {"v"}},
      {{"--", "-n", "5"}, {}, {}},
      {{"-n", "3", "-", "-n", "5"}, {.n = 3}, {"n"}},
      {{"plain", "-n", "5"}, {}, {}},
      {{"-count", "-1"}, {.count = -1}, {"count"}},
  };
  for (const auto& c : cases) {
    std::string what = ::testing::PrintToString(c.args);
    Parsed r = parseArgs(c.args);
    EXPECT_FALSE(r.err) << what << ": " << r.err.message();
    EXPECT_TRUE(r.opts == c.want) << what;
    EXPECT_EQ(r.set, c.set) << what;
  }
}

TEST(FlagSet, SwitchWords) {
  // v starts false and verbose true, so each word has to change the stored value; a word that was
  // ignored would leave the default and fail.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Parsed r = parseArgs({"-verbose=false", std::string("-v=") + t});
    EXPECT_FALSE(r.err) << t;
    EXPECT_TRUE(r.opts.v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    Parsed r = parseArgs({"-v", std::string("-verbose=") + f});
    EXPECT_FALSE(r.err) << f;
    EXPECT_FALSE(r.opts.verbose) << f;
  }
}

TEST(FlagSet, ErrorLines) {
  // Faults about a name print it with one dash and no value, so --x=1 is reported as -x, while
  // syntax faults repeat the argument as typed. Bad values are quoted with unprintable bytes
  // escaped; an unknown name keeps its raw bytes.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-\xff"}, "flag provided but not defined: -\xff"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=n"}, "bad flag syntax: -=n"},
      {{"--="}, "bad flag syntax: --="},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-s", "a", "--s"}, "flag needs an argument: -s"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n", "\xff\xfe\t"}, "invalid value \"\\xff\\xfe\\t\" for flag -n: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      // The first fault ends parsing; later arguments are not read.
      {{"-x", "-y"}, "flag provided but not defined: -x"},
  };
  for (const auto& [args, line] : cases) {
    Parsed r = parseArgs(args);
    EXPECT_EQ(r.err.message(), line) << ::testing::PrintToString(args);
  }
}

TEST(FlagSet, HelpNames) {
  for (const char* arg : {"-h", "-help", "--h", "--help", "-h=1"}) {
    // parseArgs registers neither h nor help, so these names would count as undefined without a
    // rule of their own. The option before them shows that help is recognised after parsing has
    // begun.
    Parsed r = parseArgs({"-n", "5", arg, "-n", "6"});
    EXPECT_EQ(r.err, errHelp) << arg;
    EXPECT_EQ(r.err.message(), "flag: help requested");
  }
}

TEST(FlagSet, UsageLayout) {
  FlagSet fs("prog");
  std::string s, name;
  // Declared without values: the registration calls below have to store the defaults before
  // anything reads these variables.
  int64_t n, count;
  bool v, verbose;
  fs.String(&s, "s", "", "text");
  fs.String(&name, "name", "x\ty", "a name");
  fs.Int(&n, "n", 0, "number");
  fs.Int(&count, "count", 7, "a count");
  fs.Bool(&v, "v", false, "verbose short");
  fs.Bool(&verbose, "verbose", true, "loud");
  // Options come out sorted by name, not in the order registered above. Only v has its text on the
  // same line, being one letter with no type word. Defaults of "", 0 and false are left out, and
  // the string default is quoted, so its tab prints as \t.
  EXPECT_EQ(fs.usage(),
            "Usage of prog:\n"
            "  -count int\n"
            "    \ta count (default 7)\n"
            "  -n int\n"
            "    \tnumber\n"
            "  -name string\n"
            "    \ta name (default \"x\\ty\")\n"
            "  -s string\n"
            "    \ttext\n"
            "  -v\tverbose short\n"
            "  -verbose\n"
            "    \tloud (default true)\n");
  // Registration stores the defaults.
  EXPECT_EQ(name, "x\ty");
  EXPECT_EQ(count, 7);
  EXPECT_TRUE(verbose);
  // The name n is taken, so registering it again throws, even with the same variable; parse
  // faults, by contrast, come back as an Error.
  EXPECT_THROW(fs.Int(&n, "n", 1, "again"), std::logic_error);
}

TEST(ParseInt64, Texts) {
  // The prefix picks the base: 0x is 16, 0b is 2, and 0o or a bare leading 0 is 8, so 02070 is
  // 2*512 + 7*8 = 1080. One underscore may stand between digits or right after the prefix. A
  // magnitude of 2^63 is accepted only with a minus sign.
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0},
      {"00", 0},
      {"1080", 1080},
      {"+5", 5},
      {"-5", -5},
      {"0x438", 1080},
      {"0X438", 1080},
      {"-0xff", -255},
      {"02070", 1080},
      {"0o2070", 1080},
      {"0O2070", 1080},
      {"0b10000111000", 1080},
      {"0B1", 1},
      {"1_080", 1080},
      {"0x_43_8", 1080},
      {"0_7", 7},
      {"0b_1_0", 2},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0x8000000000000000", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (auto [text, want] : good) {
    auto [v, err] = parseInt64(text);
    EXPECT_FALSE(err) << text << ": " << err.message();
    EXPECT_EQ(v, want) << text;
  }
  // 08 fails because its leading 0 selects base 8, which has no digit 8. 18446744073709551616 is
  // 2^64, which would wrap to 0 in an unsigned 64-bit sum, so a range check on the final sum alone
  // would miss it.
  const std::pair<const char*, const char*> bad[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"++1", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"abc", "parse error"},
      {"1e3", "parse error"},
      {"1.0", "parse error"},
      {"0x", "parse error"},
      {"0x_", "parse error"},
      {"0b", "parse error"},
      {"08", "parse error"},
      {"0b2", "parse error"},
      {"0o8", "parse error"},
      {"0x1g", "parse error"},
      {"1__0", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"-_1", "parse error"},
      {"0x__1", "parse error"},
      {"\xef\xbc\x91", "parse error"},  // a full-width digit one
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"99999999999999999999999999999999999999", "value out of range"},
      // An overflow is reported as soon as it happens, before any later fault.
      {"99999999999999999999x", "value out of range"},
  };
  for (auto [text, want] : bad) {
    auto [v, err] = parseInt64(text);
    EXPECT_EQ(err.message(), want) << text;
  }
}

}  // namespace
}  // namespace murkwire
