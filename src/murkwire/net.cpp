// The TCP connection over an Asio socket, dialling, and the text forms of addresses and socket
// errors. A connection is used by the coroutines of one worker thread only, so it holds no lock.
#include "murkwire/net.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include <asio/experimental/as_tuple.hpp>

namespace murkwire {

namespace {

using asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The state of one direction's pending operation: its absolute deadline and the signal that
// cancels that operation alone, so that a read's time-out never disturbs a pending write.
struct OpState {
  TimePoint deadline = noDeadline;
  bool pending = false;
  bool timedOut = false;
  asio::cancellation_signal cancel;
};

// Deadlines are enforced by one watchdog timer per connection. Setting a deadline only stores
// it; the watchdog is armed when an operation starts waiting and, when it fires, re-checks the
// stored deadlines: a deadline that moved later (the relay pushes it before every read) just
// re-arms it, so a busy connection costs no timer work per read.
class TCPConn final : public StreamConn, public std::enable_shared_from_this<TCPConn> {
 public:
  explicit TCPConn(tcp::socket sock) : sock_(std::move(sock)), watchdog_(sock_.get_executor()) {
    asio::error_code ec;
    auto local = sock_.local_endpoint(ec);
    if (!ec) local_ = endpointText(local);
    auto remote = sock_.remote_endpoint(ec);
    if (!ec) remote_ = endpointText(remote);
  }

  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override {
    if (closed_) co_return IoResult{0, opError("read", *this, useOfClosedConn, Error::Kind::closed)};
    if (b.empty()) co_return IoResult{};
    if (passed(read_.deadline)) co_return IoResult{0, timeoutError("read")};
    begin(read_);
    auto [ec, n] = co_await sock_.async_read_some(
        asio::buffer(b.data(), b.size()), asio::bind_cancellation_slot(read_.cancel.slot(), asTuple));
    read_.pending = false;
    if (!ec) co_return IoResult{n, {}};
    if (ec == asio::error::eof && !closed_) co_return IoResult{n, errEOF};
    co_return IoResult{n, failure("read", ec, read_)};
  }

  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override {
    if (closed_) {
      co_return IoResult{0, opError("write", *this, useOfClosedConn, Error::Kind::closed)};
    }
    if (b.empty()) co_return IoResult{};
    if (passed(write_.deadline)) co_return IoResult{0, timeoutError("write")};
    begin(write_);
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(b.data(), b.size()),
                                              asio::bind_cancellation_slot(write_.cancel.slot(), asTuple));
    write_.pending = false;
    if (!ec) co_return IoResult{n, {}};
    co_return IoResult{n, failure("write", ec, write_)};
  }

  Error Close() override {
    if (closed_) return opError("close", *this, useOfClosedConn, Error::Kind::closed);
    closed_ = true;
    watchdog_.cancel();
    asio::error_code ec;
    sock_.close(ec);  // pending operations complete at once with operation_aborted
    if (ec) return opError("close", *this, "close: " + sysErrorText(ec), Error::Kind::other);
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  Error SetDeadline(TimePoint t) override {
    if (Error e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override { return setDeadline(read_, t); }
  Error SetWriteDeadline(TimePoint t) override { return setDeadline(write_, t); }

 private:
  static bool passed(TimePoint deadline) {
    return deadline != noDeadline && deadline <= Clock::now();
  }

  Error timeoutError(std::string_view op) const {
    return opError(op, *this, "i/o timeout", Error::Kind::timeout);
  }

  Error failure(std::string_view op, const asio::error_code& ec, const OpState& st) const {
    if (closed_) return opError(op, *this, useOfClosedConn, Error::Kind::closed);
    if (st.timedOut && ec == asio::error::operation_aborted) return timeoutError(op);
    std::string cause(op);
    cause += ": ";
    cause += sysErrorText(ec);
    return opError(op, *this, cause, Error::Kind::other);
  }

  void begin(OpState& st) {
    st.pending = true;
    st.timedOut = false;
    if (st.deadline != noDeadline) armWatchdog(st.deadline);
  }

  Error setDeadline(OpState& st, TimePoint t) {
    if (closed_) return opError("set", *this, useOfClosedConn, Error::Kind::closed);
    st.deadline = t;
    if (st.pending && t != noDeadline) armWatchdog(t);
    return {};
  }

  // Makes sure the watchdog fires no later than t. An earlier expiry already set will re-check
  // when it fires; a later one is replaced (its handler then sees a stale generation).
  void armWatchdog(TimePoint t) {
    if (closed_ || (watchdogAt_ != noDeadline && watchdogAt_ <= t)) return;
    watchdogAt_ = t;
    uint64_t gen = ++watchdogGen_;
    watchdog_.expires_at(t);
    watchdog_.async_wait([self = weak_from_this(), gen](const asio::error_code&) {
      if (auto c = self.lock()) c->onWatchdog(gen);
    });
  }

  void onWatchdog(uint64_t gen) {
    if (gen != watchdogGen_ || closed_) return;
    watchdogAt_ = noDeadline;
    TimePoint now = Clock::now();
    TimePoint next = noDeadline;
    for (OpState* st : {&read_, &write_}) {
      if (!st->pending || st->deadline == noDeadline || st->timedOut) continue;
      if (st->deadline <= now) {
        // Cancels this operation only; the reactor completes it with operation_aborted, or it
        // has already completed and the signal finds nothing to cancel.
        st->timedOut = true;
        st->cancel.emit(asio::cancellation_type::terminal);
      } else if (next == noDeadline || st->deadline < next) {
        next = st->deadline;
      }
    }
    if (next != noDeadline) armWatchdog(next);
  }

  tcp::socket sock_;
  asio::steady_timer watchdog_;
  TimePoint watchdogAt_ = noDeadline;  // expiry of the armed watchdog, noDeadline when idle
  uint64_t watchdogGen_ = 0;
  OpState read_;
  OpState write_;
  bool closed_ = false;
  std::string local_;
  std::string remote_;
};

bool allDigits(std::string_view s) {
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// The port of a dial address: a decimal number (sign allowed) or a service name to look up.
// An empty port is port 0, as the platform reads it.
struct PortText {
  bool numeric = true;
  long value = 0;
  bool valid = true;
};

PortText parsePort(std::string_view port) {
  PortText p;
  if (port.empty()) return p;
  std::string_view digits = port;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) {
    p.numeric = false;
    return p;
  }
  long v = 0;
  for (char ch : digits) {
    v = v * 10 + (ch - '0');
    if (v > 65535) break;
  }
  if (neg) v = -v;
  p.value = v;
  p.valid = v >= 0 && v <= 65535;
  return p;
}

void setTCPOptions(tcp::socket& s) {
  // As the platform's own connections: no Nagle delay, and keep-alive probes after 15 s idle so
  // that a vanished peer is noticed even without a read time-out.
  asio::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = 15;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

std::string sysErrorText(const std::error_code& ec) {
  if (ec == asio::error::host_not_found) return "no such host";
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error opError(std::string_view op, const StreamConn& c, std::string_view cause, Error::Kind kind) {
  std::string m(op);
  m += " tcp ";
  m += c.LocalAddr();
  m += "->";
  m += c.RemoteAddr();
  m += ": ";
  m += cause;
  return Error(std::move(m), kind);
}

std::string ipv6Text(const std::array<uint8_t, 16>& b) {
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[64];
  if (std::equal(b.begin(), b.begin() + 12, mapped)) {
    snprintf(out, sizeof out, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return out;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The leftmost longest run of at least two zero groups becomes "::".
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    snprintf(out, sizeof out, "%x", groups[i]);
    s += out;
  }
  return s;
}

std::string ipText(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_string();
  auto v6 = a.to_v6();
  std::string s = ipv6Text(v6.to_bytes());
  if (v6.scope_id() != 0 && !v6.is_v4_mapped()) {
    char name[IF_NAMESIZE];
    s += '%';
    s += if_indextoname(v6.scope_id(), name) ? std::string(name) : std::to_string(v6.scope_id());
  }
  return s;
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  return JoinHostPort(ipText(ep.address()), std::to_string(ep.port()));
}

Result<HostPort> SplitHostPort(const std::string& addr) {
  auto fail = [&](const char* why) {
    return Result<HostPort>{{}, Error("address " + addr + ": " + why)};
  };
  size_t i = addr.rfind(':');
  if (i == std::string::npos) return fail("missing port in address");
  std::string host;
  size_t j = 0, k = 0;  // no '[' may follow j, no ']' may follow k
  if (addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (end + 1 != i) {
      return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, i);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (addr.find('[', j) != std::string::npos) return fail("unexpected '[' in address");
  if (addr.find(']', k) != std::string::npos) return fail("unexpected ']' in address");
  return {{std::move(host), addr.substr(i + 1)}, {}};
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::shared_ptr<StreamConn> NewTCPConn(asio::ip::tcp::socket sock) {
  setTCPOptions(sock);
  return std::make_shared<TCPConn>(std::move(sock));
}

asio::awaitable<Result<std::shared_ptr<StreamConn>>> Dial(asio::any_io_executor ex,
                                                          const std::string& addr) {
  using R = Result<std::shared_ptr<StreamConn>>;
  auto hp = SplitHostPort(addr);
  if (hp.err) co_return R{nullptr, Error("dial tcp: " + hp.err.message())};
  const std::string& host = hp.value.host;
  const std::string& port = hp.value.port;
  PortText pt = parsePort(port);
  if (!pt.valid) co_return R{nullptr, Error("dial tcp: address " + port + ": invalid port")};

  std::vector<tcp::endpoint> endpoints;
  asio::error_code ec;
  // An empty host means the local system, as with the platform's dialler.
  auto ip = host.empty() ? asio::ip::address(asio::ip::address_v4::loopback())
                         : asio::ip::make_address(host, ec);
  if (!ec && pt.numeric) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(pt.value));
  } else {
    tcp::resolver resolver(ex);
    auto service = pt.numeric ? std::to_string(pt.value) : port;
    auto [rec, results] = co_await resolver.async_resolve(host, service, asTuple);
    if (rec) {
      std::string name = (rec == asio::error::service_not_found) ? "tcp/" + port : host;
      std::string why = (rec == asio::error::service_not_found) ? "unknown port" : sysErrorText(rec);
      co_return R{nullptr, Error("dial tcp: lookup " + name + ": " + why)};
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  // Each address in turn; the first failure is the one reported, as the platform does.
  Error first;
  for (const auto& ep : endpoints) {
    tcp::socket sock(ex);
    auto [cec] = co_await sock.async_connect(ep, asTuple);
    if (!cec) co_return R{NewTCPConn(std::move(sock)), {}};
    if (!first) first = Error("dial tcp " + endpointText(ep) + ": connect: " + sysErrorText(cec));
  }
  if (!first) first = Error("dial tcp " + addr + ": no suitable address found");
  co_return R{nullptr, first};
}

}  // namespace murkwire
