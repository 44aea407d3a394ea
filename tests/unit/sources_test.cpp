// The caps per source: what counts as one source, a refusal at the cap, a ticket's count given
// back when it ends or moves on to the next stage, and a cap changed over the counts held.
#include "murkwire-server/sources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murkwire::server {
namespace {

asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }

TEST(SourceLimits, OneSourceIsAnIPv4AddressOrAnIPv6Slash64) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8:1:2::5", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::5", "2001:db8:1:3::5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    SourceLimits limits;
    SourceLimits::Ticket t = limits.take(ip(c.first), Stage::handshake, 1);
    ASSERT_TRUE(t);
    EXPECT_EQ(static_cast<bool>(limits.take(ip(c.second), Stage::handshake, 1)), !c.same);
  }
}

// Many /64s of one /48: each stays under its own cap, and the /56 and /48 they share stop them
// at four and sixteen times it; a refusal there gives back what the /64 took.
TEST(SourceLimits, AnIPv6SourceCountsByItsSlash56AndSlash48Too) {
  SourceLimits limits;
  std::vector<SourceLimits::Ticket> held;
  auto take = [&](const std::string& a) {
    SourceLimits::Ticket t = limits.take(ip(a.c_str()), Stage::handshake, 2);
    const bool ok = static_cast<bool>(t);
    if (ok) held.push_back(std::move(t));
    return ok;
  };
  // /64s 2001:db8:1:0..7 lie in the /56 2001:db8:1::/56: eight caps, not four.
  int taken = 0;
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 2; j++)
      taken += take("2001:db8:1:" + std::to_string(i) + "::" + std::to_string(j + 1));
  EXPECT_EQ(taken, 8);
  EXPECT_EQ(limits.held(ip("2001:db8:1::1"), Stage::handshake, 56), 8u);
  EXPECT_EQ(limits.held(ip("2001:db8:1:5::1"), Stage::handshake, 64), 0u);
  // Further /56s of the /48 fill it to sixteen times the cap.
  for (int k = 1; k < 16; k++)
    for (int i = 0; i < 4; i++) taken += take("2001:db8:1:" + std::to_string(k * 256 + i) + "::1");
  EXPECT_EQ(taken, 32);
  EXPECT_EQ(limits.held(ip("2001:db8:1::1"), Stage::handshake, 48), 32u);
  EXPECT_FALSE(take("2001:db8:1:ff00::1"));
  EXPECT_EQ(limits.held(ip("2001:db8:1:ff00::1"), Stage::handshake, 64), 0u);
  // Another /48 is apart; and every count is given back.
  EXPECT_TRUE(take("2001:db8:2::1"));
  held.clear();
  EXPECT_EQ(limits.held(ip("2001:db8:1::1"), Stage::handshake, 48), 0u);
  EXPECT_EQ(limits.held(ip("2001:db8:1::1"), Stage::handshake, 56), 0u);
}

TEST(SourceLimits, CapsPerStageAndTicketsGiveBack) {
  SourceLimits limits;
  const SourceCaps caps{2, 1};
  const auto a = ip("198.51.100.1");
  auto take = [&](Stage s) { return limits.take(a, s, caps.of(s)); };
  std::vector<SourceLimits::Ticket> held;
  held.push_back(take(Stage::handshake));
  held.push_back(take(Stage::handshake));
  EXPECT_TRUE(held[0] && held[1]);
  EXPECT_FALSE(take(Stage::handshake));
  EXPECT_TRUE(limits.take(ip("198.51.100.2"), Stage::handshake, 2));

  // Moving on to the dial gives the handshake's count back.
  held[0] = take(Stage::dial);
  EXPECT_TRUE(held[0]);
  EXPECT_EQ(limits.held(a, Stage::handshake), 1u);
  EXPECT_EQ(limits.held(a, Stage::dial), 1u);
  EXPECT_FALSE(take(Stage::dial));
  held.clear();
  EXPECT_EQ(limits.held(a, Stage::handshake), 0u);
  EXPECT_EQ(limits.held(a, Stage::dial), 0u);

  std::vector<SourceLimits::Ticket> many;
  for (int i = 0; i < 1000; i++) many.push_back(limits.take(a, Stage::dial, 0));
  EXPECT_TRUE(many.back());
}

// A reload's caps meet the counts of the connections that run on: a lower cap refuses at once
// what the held ones already fill, a higher one admits more, and a ticket taken under one cap
// gives back under that one.
TEST(SourceLimits, ANewCapHoldsOverTheCountsAlreadyHeld) {
  SourceLimits limits;
  const auto a = ip("203.0.113.7");
  std::vector<SourceLimits::Ticket> held;
  for (int i = 0; i < 3; i++) held.push_back(limits.take(a, Stage::handshake, 4));
  EXPECT_FALSE(limits.take(a, Stage::handshake, 2));
  EXPECT_FALSE(limits.take(a, Stage::handshake, 3));
  EXPECT_TRUE(limits.take(a, Stage::handshake, 8));
  EXPECT_EQ(limits.held(a, Stage::handshake), 3u);
  held.clear();
  EXPECT_EQ(limits.held(a, Stage::handshake), 0u);
  EXPECT_TRUE(limits.take(a, Stage::handshake, 1));
}

}  // namespace
}  // namespace murkwire::server
