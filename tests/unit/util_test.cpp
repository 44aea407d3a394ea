// The regular-file test on every kind of entry, and the cause texts of system errors.
#include "murkwire/util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace murkwire {
namespace {

namespace fs = std::filesystem;

class IsFileExistsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/murkwire-util-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    before_ = fs::current_path();
    fs::current_path(dir_);  // relative names, as a user gives them
  }
  void TearDown() override {
    fs::current_path(before_);
    fs::remove_all(dir_);
  }
  std::string dir_;
  fs::path before_;
};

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

}  // namespace
}  // namespace murkwire
