// The table of sources behind PerSourceLimit (one entry per source seen within the window, swept
// when it fills) and the summary lines StrangerLines writes from it.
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
    Entry& e = it->second;
    if (now - e.start < window_) {
      if (e.shown < shown_) {
        e.shown++;
        return {true};
      }
      e.heldBack++;
      return {};
    }
    Verdict v{true, e.heldBack, e.heldBack > 0 ? now - e.start : Clock::duration{}};
    e = {now, 1, 0};
    return v;
  }
  if (entries_.size() >= maxSources_) {
    // Those swept with lines held back lose their count: a full table is a flood of sources,
    // each of which has had its lines.
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.start >= window_; });
    if (entries_.size() >= maxSources_) return {};
  }
  entries_.emplace(source, Entry{now, 1, 0});
  return {true};
}

std::vector<PerSourceLimit::Held> PerSourceLimit::takeHeld(Clock::time_point now, bool all) {
  std::vector<Held> held;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (!all && now - e.start < window_) {
      ++it;
      continue;
    }
    if (e.heldBack > 0) held.push_back({it->first, e.heldBack, now - e.start});
    it = entries_.erase(it);
  }
  return held;
}

std::string StrangerLines::summary(const std::string& source, Kind kind, uint64_t more,
                                   PerSourceLimit::Clock::duration over) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(over).count();
  return "source " + source + ": " + std::to_string(more) + " more line" + (more == 1 ? "" : "s") +
         " like these (" +
         (kind == Kind::garbled ? "garbled headers" : "refusals before the header") +
         ") in the last " + std::to_string(seconds) + " s";
}

void StrangerLines::print(const std::string& address, Kind kind, const std::string& line) {
  const PerSourceLimit::Verdict v = of(kind).admit(address, PerSourceLimit::Clock::now());
  if (v.heldBack > 0)
    LogPrintlnAt(Priority::notice,
                 summary(PerSourceLimit::sourceOf(address), kind, v.heldBack, v.over));
  if (v.show) LogPrintlnAt(Priority::notice, line);
}

void StrangerLines::flush(bool all) {
  const auto now = PerSourceLimit::Clock::now();
  for (Kind kind : {Kind::garbled, Kind::refused})
    for (const PerSourceLimit::Held& h : of(kind).takeHeld(now, all))
      LogPrintlnAt(Priority::notice, summary(h.source, kind, h.heldBack, h.over));
}

}  // namespace murkwire::server
