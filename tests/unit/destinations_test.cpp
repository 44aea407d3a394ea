// The server's destination rule as a table: each refused range at both of its edges, and the
// public addresses just outside them, so that a wrong mask or prefix fails here; then the
// machine's own addresses from a supplied interface list.
#include "murkwire/net/destinations.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace murkwire {
namespace {

TEST(Destinations, RefusedRangesAtTheirEdgesAndPublicNeighbours) {
  struct Case {
    const char* ip;
    bool nonPublic;
  } cases[] = {
      // 0/8
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      // 10/8
      {"9.255.255.255", false},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.1", false},
      // 100.64/10
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      // 127/8
      {"126.255.255.255", false},
      {"127.0.0.0", true},
      {"127.255.255.255", true},
      {"128.0.0.0", false},
      // 169.254/16
      {"169.253.255.255", false},
      {"169.254.0.0", true},
      {"169.254.255.255", true},
      {"169.255.0.0", false},
      // 172.16/12
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      // 192.0.0/24
      {"191.255.255.255", false},
      {"192.0.0.0", true},
      {"192.0.0.255", true},
      {"192.0.1.0", false},
      {"192.0.2.1", false},
      // 192.168/16
      {"192.167.255.255", false},
      {"192.168.0.0", true},
      {"192.168.255.255", true},
      {"192.169.0.0", false},
      // 198.18/15
      {"198.17.255.255", false},
      {"198.18.0.0", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      // 224/4 and 240/4, up to the broadcast address
      {"223.255.255.255", false},
      {"224.0.0.0", true},
      {"239.255.255.255", true},
      {"240.0.0.0", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},

      // ::/96: unspecified, loopback, IPv4-compatible
      {"::", true},
      {"::1", true},
      {"::8.8.8.8", true},
      {"::ffff:ffff", true},
      {"0:0:0:0:0:1::", false},
      // ::ffff:0:0/96, mapped: judged by the IPv4 address
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:172.31.255.255", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:172.32.0.1", false},
      // ::ffff:0:0:0/96, translated
      {"::ffff:0:7f00:1", true},
      {"::ffff:0:808:808", false},
      // 64:ff9b::/96 and 64:ff9b:1::/48
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:0:0:0:1::", false},
      {"64:ff9b:1::", true},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true},
      {"64:ff9b:2::1", false},
      {"64:ff9a:1::1", false},
      // 2002::/16, 6to4: judged by the relay's IPv4 address
      {"2002:c0a8:101::1", true},
      {"2002:a00::", true},
      {"2002:808:808::1", false},
      {"2003::1", false},
      {"2001:ffff::1", false},
      // fc00::/7
      {"fbff:ffff::1", false},
      {"fc00::", true},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      // fe80::/10 and fec0::/10
      {"fe7f:ffff::1", false},
      {"fe80::", true},
      {"febf:ffff::1", true},
      {"fec0::", true},
      {"feff:ffff::1", true},
      // ff00::/8
      {"ff00::", true},
      {"ff02::1", true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:4860::8888", false},
      {"2606:4700::1111", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isNonPublic(asio::ip::make_address(c.ip)), c.nonPublic) << c.ip;
}

// The host's public addresses, IPv4 and IPv6, in any form a header can name them.
TEST(Destinations, OwnInterfaceAddressesAreRefusedUnlessPrivateIsAllowed) {
  const DestinationRule::Lister interfaces = [] {
    return std::vector<asio::ip::address>{
        asio::ip::make_address("127.0.0.1"), asio::ip::make_address("198.51.100.7"),
        asio::ip::make_address("2001:db8:5::7"), asio::ip::make_address("fe80::1%1")};
  };
  DestinationRule rule(false, interfaces);
  DestinationRule allowing(true, interfaces);
  struct Case {
    const char* ip;
    Refusal refusal;
  } cases[] = {
      {"198.51.100.7", Refusal::ownAddress},
      {"::ffff:198.51.100.7", Refusal::ownAddress},
      {"2001:db8:5::7", Refusal::ownAddress},
      {"198.51.100.8", Refusal::none},
      {"2001:db8:5::8", Refusal::none},
      {"127.0.0.1", Refusal::nonPublic},
      {"fe80::1", Refusal::nonPublic},
      // The IPv6 forms that reach an own IPv4 address: NAT64, 6to4, IPv4-translated.
      {"64:ff9b::c633:6407", Refusal::ownAddress},
      {"2002:c633:6407::1", Refusal::ownAddress},
      {"::ffff:0:c633:6407", Refusal::ownAddress},
      {"64:ff9b::c633:6408", Refusal::none},
      {"2002:c633:6408::7", Refusal::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(rule.check(asio::ip::make_address(c.ip)), c.refusal);
    EXPECT_EQ(allowing.check(asio::ip::make_address(c.ip)), Refusal::none);
  }
}

// An address the host gains is refused once the list is older than its age limit, and one it
// has lost is allowed again; within the limit the list is not read at every check.
TEST(Destinations, OwnAddressesAreReadAgainWhenOld) {
  std::atomic<int> reads{0};
  auto lister = [&reads] {
    return std::vector<asio::ip::address>{
        asio::ip::make_address(reads++ == 0 ? "198.51.100.7" : "203.0.113.9")};
  };
  DestinationRule cached(false, lister, std::chrono::hours(1));
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(cached.check(asio::ip::make_address("198.51.100.7")), Refusal::ownAddress);
  EXPECT_EQ(reads, 1);

  reads = 0;
  DestinationRule fresh(false, lister, std::chrono::milliseconds(0));
  EXPECT_EQ(fresh.check(asio::ip::make_address("198.51.100.7")), Refusal::ownAddress);
  EXPECT_EQ(fresh.check(asio::ip::make_address("198.51.100.7")), Refusal::none);
  EXPECT_EQ(fresh.check(asio::ip::make_address("203.0.113.9")), Refusal::ownAddress);
}

// The system's own list holds at least the loopback address on any machine with networking.
TEST(Destinations, SystemInterfaceListHoldsLoopback) {
  auto own = interfaceAddresses();
  EXPECT_NE(std::find(own.begin(), own.end(), asio::ip::make_address("127.0.0.1")), own.end());
}

}  // namespace
}  // namespace murkwire
