// Lexical path cleaning and where start-up looks for the configuration file beside the program.
#include <gtest/gtest.h>

#include "murkwire/config/paths.hpp"

namespace murkwire {
namespace {

// The cleaning works on the text alone. A ".." cancels the name before it; with none left it stays
// in a relative path and vanishes at the root. So in "a/../../b" the first ".." removes a and the
// second remains, giving "../b", while "/a/../../b" gives "/b".
TEST(Paths, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/", "a/b"},
      {"./a", "a"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/../../b", "/b"},
      {"a\\b/../c", "c"},  // a backslash is an ordinary character
      {"..a/b", "..a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

// There is no fallback in exactly those rows where the directory cleans to ".", the current
// directory. "bin/../murkwire-local" is one of them, and so is the backslash path, which has no
// slash and counts as a bare file name.
TEST(Paths, ProgramDirectoryAndFallback) {
  struct Case {
    const char* argv0;
    const char* dir;
    const char* fallback;  // nullptr: no fallback
  };
  const Case cases[] = {
      {"/some/dir/murkwire-local", "/some/dir", "/some/dir/config.json"},
      {"/opt/proxy/murkwire-local", "/opt/proxy", "/opt/proxy/config.json"},
      {"/opt//proxy/./bin/../murkwire-local", "/opt/proxy", "/opt/proxy/config.json"},
      {"bin/murkwire-local", "bin", "bin/config.json"},
      {"../murkwire-local", "..", "../config.json"},
      {"/murkwire-local", "/", "/config.json"},
      {"murkwire-local", ".", nullptr},
      {"./murkwire-local", ".", nullptr},
      {"bin/../murkwire-local", ".", nullptr},
      {"", ".", nullptr},
      {"C:\\proxy\\murkwire-local", ".", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirOf(c.argv0), c.dir) << c.argv0;
    auto fallback = fallbackConfigPath(c.argv0);
    // The null case comes first because a std::string must not be built from a null pointer.
    if (c.fallback == nullptr) {
      EXPECT_FALSE(fallback) << c.argv0;
    } else {
      EXPECT_EQ(fallback, std::string(c.fallback)) << c.argv0;
    }
  }
  // An empty directory adds no slash, which would turn the relative name into one at the root.
  EXPECT_EQ(joinPath("", "config.json"), "config.json");
  // The joined path is cleaned too, so the ".." removes a.
  EXPECT_EQ(joinPath("/a/", "../config.json"), "/config.json");
}

}  // namespace
}  // namespace murkwire
