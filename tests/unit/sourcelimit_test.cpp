// Lines about one source at most a few a window, those held back counted into the next one or
// taken when the window has passed, an IPv6 /64 as one source, and a table that stays bounded
// however many sources come.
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

// Several lines a window: the first shown, the rest counted, and the count handed out once, by
// the source's next line or by takeHeld after its window (or at once, for all).
TEST(PerSourceLimit, FirstFewPerWindowThenTheCountOnce) {
  PerSourceLimit limit(60s, 16, 3);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(limit.admit("192.0.2.1:1", t0 + 1s * i).show) << i;
  for (int i = 0; i < 5; i++) EXPECT_FALSE(limit.admit("192.0.2.1:1", t0 + 10s).show) << i;
  EXPECT_TRUE(limit.admit("192.0.2.2:1", t0 + 10s).show);
  EXPECT_TRUE(limit.takeHeld(t0 + 59s).empty());  // its window is not over
  const auto held = limit.takeHeld(t0 + 61s);
  ASSERT_EQ(held.size(), 1u);  // 192.0.2.2 held nothing back
  EXPECT_EQ(held[0].source, "192.0.2.1");
  EXPECT_EQ(held[0].heldBack, 5u);
  EXPECT_EQ(held[0].over, 61s);
  EXPECT_TRUE(limit.takeHeld(t0 + 200s).empty());  // handed out once

  // Counted into the next line instead, when it comes after the window.
  for (int i = 0; i < 5; i++) limit.admit("192.0.2.3:1", t0);
  auto next = limit.admit("192.0.2.3:1", t0 + 90s);
  EXPECT_TRUE(next.show);
  EXPECT_EQ(next.heldBack, 2u);
  EXPECT_EQ(next.over, 90s);

  // At the stop every count is taken, windows over or not.
  for (int i = 0; i < 4; i++) limit.admit("192.0.2.4:1", t0 + 100s);
  EXPECT_TRUE(limit.takeHeld(t0 + 101s).empty());
  const auto all = limit.takeHeld(t0 + 101s, true);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].heldBack, 1u);
}

TEST(StrangerLines, SummaryNamesTheSourceTheCountTheKindAndTheSpan) {
  EXPECT_EQ(StrangerLines::summary("192.0.2.1", StrangerLines::Kind::refused, 4992, 60s),
            "source 192.0.2.1: 4992 more lines like these (refusals before the header) in the "
            "last 60 s");
  EXPECT_EQ(StrangerLines::summary("2001:db8::/64", StrangerLines::Kind::garbled, 1, 1500ms),
            "source 2001:db8::/64: 1 more line like these (garbled headers) in the last 2 s");
}

}  // namespace
}  // namespace murkwire::server
