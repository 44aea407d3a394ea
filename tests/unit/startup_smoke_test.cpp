// The real binary starts and prints its version line.
#include <gtest/gtest.h>

#include "murkwire/version.hpp"
#include "support/process.hpp"

TEST(StartupSmoke, VersionLine) {
  murkwire::testing::Process p(MURKWIRE_LOCAL_BIN, {"-version"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), std::string("murkwire version ") + murkwire::versionText + "\n");
}
