// The caps per source: what counts as one source, a refusal at the cap, and a ticket's count
// given back when it ends or moves on to the next stage.
#include "murkwire-server/sources.hpp"

#include <gtest/gtest.h>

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
    SourceLimits limits(1, 1);
    SourceLimits::Ticket t = limits.take(ip(c.first), Stage::handshake);
    ASSERT_TRUE(t);
    EXPECT_EQ(static_cast<bool>(limits.take(ip(c.second), Stage::handshake)), !c.same);
  }
}

TEST(SourceLimits, CapsPerStageAndTicketsGiveBack) {
  SourceLimits limits(2, 1);
  const auto a = ip("198.51.100.1");
  std::vector<SourceLimits::Ticket> held;
  held.push_back(limits.take(a, Stage::handshake));
  held.push_back(limits.take(a, Stage::handshake));
  EXPECT_TRUE(held[0] && held[1]);
  EXPECT_FALSE(limits.take(a, Stage::handshake));
  EXPECT_TRUE(limits.take(ip("198.51.100.2"), Stage::handshake));

  // Moving on to the dial gives the handshake's count back.
  held[0] = limits.take(a, Stage::dial);
  EXPECT_TRUE(held[0]);
  EXPECT_EQ(limits.held(a, Stage::handshake), 1u);
  EXPECT_EQ(limits.held(a, Stage::dial), 1u);
  EXPECT_FALSE(limits.take(a, Stage::dial));
  held.clear();
  EXPECT_EQ(limits.held(a, Stage::handshake), 0u);
  EXPECT_EQ(limits.held(a, Stage::dial), 0u);

  SourceLimits none(0, 0);
  std::vector<SourceLimits::Ticket> many;
  for (int i = 0; i < 1000; i++) many.push_back(none.take(a, Stage::dial));
  EXPECT_TRUE(many.back());
}

}  // namespace
}  // namespace murkwire::server
