// Lines about one source at most once a window, those held back counted into the next one, an
// IPv6 /64 as one source, and a table that stays bounded however many sources come.
#include "murkwire-server/sourcelimit.hpp"

#include <gtest/gtest.h>

namespace murkwire::server {
namespace {

using namespace std::chrono_literals;
const PerSourceLimit::Clock::time_point t0 = PerSourceLimit::Clock::now();

TEST(PerSourceLimit, OneLinePerSourceAndWindowCountingTheRest) {
  PerSourceLimit limit(60s);
  EXPECT_TRUE(limit.admit("192.0.2.1:4000", t0).show);
  EXPECT_FALSE(limit.admit("192.0.2.1:4001", t0 + 1s).show);  // another port, same source
  EXPECT_FALSE(limit.admit("192.0.2.1:4002", t0 + 59s).show);
  EXPECT_TRUE(limit.admit("192.0.2.2:4000", t0 + 1s).show);  // another source
  auto later = limit.admit("192.0.2.1:4003", t0 + 60s);
  EXPECT_TRUE(later.show);
  EXPECT_EQ(later.heldBack, 2u);
  EXPECT_FALSE(limit.admit("192.0.2.1:4004", t0 + 61s).show);  // the window starts again
}

TEST(PerSourceLimit, SourceIsTheAddressAnIPv6OneByItsSlash64) {
  const struct {
    const char* address;
    const char* source;
  } cases[] = {
      {"192.0.2.1:4000", "192.0.2.1"},
      {"[2001:db8:1:2:3:4:5:6]:4000", "2001:db8:1:2::/64"},
      {"[::ffff:192.0.2.1]:4000", "::ffff:192.0.2.1"},  // IPv4 behind a mapped address
  };
  for (const auto& c : cases) EXPECT_EQ(PerSourceLimit::sourceOf(c.address), c.source);

  PerSourceLimit limit(60s);
  EXPECT_TRUE(limit.admit("[2001:db8:1:2::1]:4000", t0).show);
  EXPECT_FALSE(limit.admit("[2001:db8:1:2:ffff::9]:4000", t0).show);
  EXPECT_TRUE(limit.admit("[2001:db8:1:3::1]:4000", t0).show);
}

TEST(PerSourceLimit, FullTableShowsNoNewSourceUntilOldOnesExpire) {
  PerSourceLimit limit(60s, 2);
  EXPECT_TRUE(limit.admit("192.0.2.1:1", t0).show);
  EXPECT_TRUE(limit.admit("192.0.2.2:1", t0 + 10s).show);
  EXPECT_FALSE(limit.admit("192.0.2.3:1", t0 + 20s).show);
  EXPECT_TRUE(limit.admit("192.0.2.3:1", t0 + 60s).show);  // the first one expired
  EXPECT_FALSE(limit.admit("192.0.2.4:1", t0 + 61s).show);
}

}  // namespace
}  // namespace murkwire::server
