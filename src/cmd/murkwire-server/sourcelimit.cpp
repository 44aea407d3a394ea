// The table of sources behind PerSourceLimit: one entry per source seen within the window,
// swept when it fills.
#include "murkwire-server/sourcelimit.hpp"

#include <asio/ip/address.hpp>

#include "murkwire/net/hostport.hpp"

namespace murkwire::server {

// Text that SplitHostPort cannot split is looked at whole, and a host that is not an IP address
// becomes the key unchanged. Only a true IPv6 address is cut: bytes 8 to 15 are zeroed, so hosts
// of one /64 share a key.
std::string PerSourceLimit::sourceOf(const std::string& address) {
  auto hp = SplitHostPort(address);
  const std::string host = hp.err ? address : hp.value.host;
  asio::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec || !ip.is_v6() || ip.to_v6().is_v4_mapped()) return host;
  auto bytes = ip.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ipv6Text(bytes) + "/64";
}

PerSourceLimit::Verdict PerSourceLimit::admit(const std::string& address, Clock::time_point now) {
  const std::string source = sourceOf(address);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(source);
  if (it != entries_.end()) {
    if (now - it->second.shown < window_) {
      // The time stays that of the last line shown, so a steady stream of faults still gets one
      // line per window.
      it->second.heldBack++;
      return {};
    }
    Verdict v{true, it->second.heldBack};
    it->second = {now, 0};
    return v;
  }
  if (entries_.size() >= maxSources_) {
    // Expired entries go together with their counts of lines held back.
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.shown >= window_; });
    if (entries_.size() >= maxSources_) return {};
  }
  entries_.emplace(source, Entry{now, 0});
  return {true, 0};
}

}  // namespace murkwire::server
