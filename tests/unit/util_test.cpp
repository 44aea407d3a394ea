// The regular-file test on every kind of entry, the cause texts of system errors and the
// decimal conversion of port texts.
#include "murkwire/base/util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "support/temp_dir.hpp"

namespace murkwire {
namespace {

namespace fs = std::filesystem;

class IsFileExistsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  testing::TempDir dir_;
  testing::WorkIn in_{dir_.path()};  // relative names, as a user gives them
};

#ifndef _WIN32  // named pipes, /dev and the texts of POSIX errors
TEST_F(IsFileExistsTest, EveryKindOfEntry) {
  std::ofstream("config.json") << "{}";
  fs::create_directory("conf");
  fs::create_symlink("config.json", "link.json");
  fs::create_symlink("gone.json", "dangling.json");
  fs::create_symlink("conf", "dirlink");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);

  struct Case {
    std::string path;
    bool exists;
    std::string error;
  };
  const Case cases[] = {
      {"config.json", true, ""},
      {"link.json", true, ""},  // links are followed
      {"missing.json", false, ""},
      {"nodir/config.json", false, ""},
      {"config.json/x", false, ""},  // a file where a directory should be: nothing there
      {"dangling.json", false, ""},
      {"", false, ""},
      {"conf", false, "conf exists but is not regular file"},
      {"dirlink", false, "dirlink exists but is not regular file"},
      {"fifo", false, "fifo exists but is not regular file"},
      {"/dev/null", false, "/dev/null exists but is not regular file"},
      {std::string(5000, 'a'), false, "stat " + std::string(5000, 'a') + ": file name too long"},
  };
  for (const auto& c : cases) {
    auto [exists, err] = IsFileExists(c.path);
    EXPECT_EQ(exists, c.exists) << c.path.substr(0, 40);
    EXPECT_EQ(err.message(), c.error) << c.path.substr(0, 40);
  }

  fs::create_symlink("loop", "loop");
  auto [exists, err] = IsFileExists("loop");
  EXPECT_FALSE(exists);
  EXPECT_EQ(err.message(), "stat loop: too many levels of symbolic links");
}
#endif

TEST(ParseDecimal, SignsDigitsAndRange) {
  using F = Decimal::Fault;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    bool signAloneIsZero;
    int64_t value;
    F fault;
  };
  const Case cases[] = {
      {"853", false, 853, F::none},
      {"+853", false, 853, F::none},
      {"0853", false, 853, F::none},
      {"-1", false, -1, F::none},
      {"-0", false, 0, F::none},
      {"9223372036854775807", false, max, F::none},
      {"-9223372036854775808", false, min, F::none},
      {"9223372036854775808", false, max, F::range},
      {"+99999999999999999999", false, max, F::range},
      {"-9223372036854775809", false, min, F::range},
      // Anything but one sign and digits, a range fault included, is a syntax fault.
      {"", false, 0, F::syntax},
      {"+", false, 0, F::syntax},
      {"-", false, 0, F::syntax},
      {"+-1", false, 0, F::syntax},
      {"--1", false, 0, F::syntax},
      {"853 ", false, 0, F::syntax},
      {" 853", false, 0, F::syntax},
      {"0x10", false, 0, F::syntax},
      {"99999999999999999999x", false, 0, F::syntax},
      {"\xd9\xa3", false, 0, F::syntax},  // a non-ASCII digit
      // As the port of an address: nothing, or a sign alone, is port 0.
      {"", true, 0, F::none},
      {"+", true, 0, F::none},
      {"-", true, 0, F::none},
      {"+-", true, 0, F::syntax},
      {"http", true, 0, F::syntax},
  };
  for (const auto& c : cases) {
    const Decimal d = parseDecimal(c.text, c.signAloneIsZero);
    EXPECT_EQ(d.fault, c.fault) << c.text;
    EXPECT_EQ(d.value, c.value) << c.text;
  }
}

}  // namespace
}  // namespace murkwire
