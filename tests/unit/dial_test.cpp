// Which addresses of an answer a destination's dial tries: those the rule permits, in the
// answer's order, never more than the cap, with the first refused one kept for the message.
#include "murkwire/net/dial.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murkwire/net/destinations.hpp"

namespace murkwire {
namespace {

using asio::ip::tcp;

std::vector<tcp::endpoint> answer(const std::vector<std::string>& ips) {
  std::vector<tcp::endpoint> out;
  for (const auto& a : ips) out.emplace_back(asio::ip::make_address(a), 443);
  return out;
}

// n distinct public addresses (the documentation ranges count as non-public, so these are not
// drawn from them; the test connects to none).
std::vector<std::string> publicIps(int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; i++)
    out.push_back("8.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  return out;
}

TEST(DialPlan, TriesPermittedAddressesInOrderUpToTheCap) {
  const auto many = publicIps(401);
  std::vector<std::string> mixed = {"127.0.0.1", "10.0.0.1"};
  for (const auto& a : publicIps(14)) mixed.push_back(a);
  mixed.push_back("::1");
  struct Case {
    const char* what;
    std::vector<std::string> ips;
    bool allowPrivate;
    size_t tries;
    std::string refused;  // empty: none
  } cases[] = {
      {"401 public addresses", many, false, maxAddressesPerDial, ""},
      {"a few", publicIps(3), false, 3, ""},
      {"refused ones cost no try", mixed, false, maxAddressesPerDial, "127.0.0.1"},
      {"all refused", {"127.0.0.1", "::1", "169.254.169.254"}, false, 0, "127.0.0.1"},
      {"private allowed, capped all the same", mixed, true, maxAddressesPerDial, ""},
  };
  for (const auto& c : cases) {
    DestinationRule rule(c.allowPrivate, [] { return std::vector<asio::ip::address>{}; });
    const auto all = answer(c.ips);
    const DialPlan plan = planDial(all, rule);
    ASSERT_EQ(plan.tries.size(), c.tries) << c.what;
    // In the answer's order, skipping only the refused.
    size_t at = 0;
    for (const auto& ep : plan.tries) {
      while (at < all.size() && !(all[at] == ep)) {
        EXPECT_NE(rule.check(all[at].address()), Refusal::none) << c.what << " skipped " << at;
        at++;
      }
      ASSERT_LT(at, all.size()) << c.what;
      at++;
    }
    EXPECT_EQ(plan.why == Refusal::none ? "" : plan.refused.to_string(), c.refused) << c.what;
  }
}

}  // namespace
}  // namespace murkwire
