// The metrics endpoint: an accept loop on a strand of the main context, one short coroutine per
// client that holds a slot, reads one request head within a deadline, answers it, and closes.
#include "murkwire-server/scrape.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <list>
#include <map>

#include "murkwire-server/metrics.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/base/quote.hpp"
#include "murkwire/base/util.hpp"
#include "murkwire/net/hostport.hpp"
#include "murkwire/net/listener.hpp"

namespace murkwire::server {

namespace {

using tcp = asio::ip::tcp;
// Errors come back as values beside the result, so a failed read, write or accept throws nothing
// and the coroutine goes on to its own clean-up.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A request head longer than this, or slower than headTime, is not a scraper's; an answer gets
// answerTime to leave.
constexpr size_t maxRequestHead = 8192;
constexpr auto headTime = std::chrono::seconds(1);
constexpr auto answerTime = std::chrono::seconds(5);
// Clients held at once, and of them from one source, so that the endpoint holds little and no
// one source takes every slot.
constexpr size_t maxClients = 16;
constexpr int maxPerSource = 4;

// Each line in extra must bring its own CRLF, since it is pasted between the headers.
// Content-Length counts the body even when withBody is false, as a HEAD answer needs.
std::string answer(std::string_view status, std::string_view type, const std::string& body,
                   bool withBody, std::string_view extra = "") {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Type: ";
  r += type;
  r += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += extra;
  r += "Connection: close\r\n\r\n";
  if (withBody) r += body;
  return r;
}

// The status doubles as the body: "404 Not Found" gives 14 bytes with its newline.
std::string plain(std::string_view status, bool withBody = true, std::string_view extra = "") {
  return answer(status, "text/plain; charset=utf-8", std::string(status) + "\n", withBody, extra);
}

// Whom a client counts against: its IPv4 address, or the /64 of its IPv6 one.
std::string sourceOf(const tcp::socket& sock) {
  asio::error_code ec;
  const auto ep = sock.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// A client's slot: held from its accept until it closes, unless an arrival evicts it first.
struct Slot {
  std::string source;
  tcp::socket* sock;
  bool answering = false;  // its request head is in; it is no longer evicted
  bool evicted = false;
};

// The slots of the endpoint's clients, oldest first. Used on the endpoint's strand only.
class Slots {
 public:
  // A slot for a new client, making room by closing the oldest unfinished request of its source
  // when the source holds its share, or the oldest unfinished one of all when every slot is
  // held. Null when there is no unfinished request to close: every slot is being answered.
  std::shared_ptr<Slot> take(std::string source, tcp::socket* sock) {
    auto unfinished = [](const std::shared_ptr<Slot>& s) { return !s->answering; };
    if (perSource_[source] >= maxPerSource) {
      auto it = std::find_if(held_.begin(), held_.end(), [&](const std::shared_ptr<Slot>& s) {
        return s->source == source && unfinished(s);
      });
      if (it == held_.end()) return nullptr;
      evict(it);
    }
    if (held_.size() >= maxClients) {
      auto it = std::find_if(held_.begin(), held_.end(), unfinished);
      if (it == held_.end()) return nullptr;
      evict(it);
    }
    auto slot = std::make_shared<Slot>(Slot{std::move(source), sock});
    ++perSource_[slot->source];
    held_.push_back(slot);
    return slot;
  }

  void release(const std::shared_ptr<Slot>& slot) {
    if (slot->evicted) return;
    held_.remove(slot);
    forget(slot->source);
  }

 private:
  void evict(std::list<std::shared_ptr<Slot>>::iterator it) {
    const std::shared_ptr<Slot> slot = *it;
    held_.erase(it);
    forget(slot->source);
    slot->evicted = true;
    // Its pending read ends with an error, and its coroutine with it.
    asio::error_code ec;
    slot->sock->close(ec);
  }

  void forget(const std::string& source) {
    auto it = perSource_.find(source);
    if (it != perSource_.end() && --it->second == 0) perSource_.erase(it);
  }

  std::list<std::shared_ptr<Slot>> held_;
  std::map<std::string, int> perSource_;
};

asio::awaitable<void> serveClient(tcp::socket sock, std::shared_ptr<Slots> slots) {
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<Slot> slot = slots->take(sourceOf(sock), &sock);
  if (!slot) co_return;  // closed at once
  std::string head;
  char buf[1024];
  asio::steady_timer deadline(sock.get_executor(), headTime);
  bool complete = false;
  while (head.size() < maxRequestHead) {
    auto got =
        co_await (sock.async_read_some(asio::buffer(buf), asTuple) || deadline.async_wait(asTuple));
    if (got.index() != 0 || slot->evicted) break;
    auto [ec, n] = std::get<0>(got);
    head.append(buf, n);
    if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) {
      complete = true;
      break;
    }
    if (ec) break;
  }
  std::string response;
  if (slot->evicted)
    ;  // closed by the slot's new holder
  else if (complete)
    response = metricsResponse(head);
  else if (head.size() >= maxRequestHead)
    response = plain("431 Request Header Fields Too Large");
  if (!response.empty()) {
    slot->answering = true;
    deadline.expires_after(answerTime);
    auto sent = co_await (asio::async_write(sock, asio::buffer(response), asTuple) ||
                          deadline.async_wait(asTuple));
    (void)sent;
  }
  slots->release(slot);
  asio::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> ln) {
  auto slots = std::make_shared<Slots>();
  const auto strand = co_await asio::this_coro::executor;
  AcceptBackoff backoff;
  for (;;) {
    auto [ec, sock] = co_await ln->async_accept(asTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors: wait rather than spin; the endpoint matters less than the clients.
      asio::steady_timer pause(ln->get_executor(), backoff.failed());
      co_await pause.async_wait(asTuple);
      continue;
    }
    backoff.succeeded();
    asio::co_spawn(strand, serveClient(std::move(sock), slots), asio::detached);
  }
}

}  // namespace

Result<std::string> metricsListenAddr(const std::string& text) {
  auto bad = [&](const std::string& why) {
    return Result<std::string>{"", Error("invalid metrics address " + quote(text) + ": " + why)};
  };
  std::string addr = text.find(':') == std::string::npos ? ":" + text : text;
  auto [hp, err] = SplitHostPort(addr);
  if (err) return bad(err.message());
  const auto [port, fault] = parseDecimal(hp.port);
  if (fault != Decimal::Fault::none || port < 1 || port > 65535 || hp.port.starts_with('+') ||
      hp.port.starts_with('-'))
    return bad("give a port from 1 to 65535");
  return {JoinHostPort(hp.host.empty() ? "127.0.0.1" : hp.host, std::to_string(port)), Error()};
}

std::string metricsResponse(std::string_view request) {
  const size_t eol = request.find_first_of("\r\n");
  const std::string_view line = request.substr(0, eol);
  const size_t sp1 = line.find(' ');
  // For "GET /metrics?x=1 HTTP/1.1" sp1 is 3 and sp2 is 16, so target is first "/metrics?x=1",
  // then "/metrics".
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1."))
    return plain("400 Bad Request");
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  const bool head = method == "HEAD";
  if (method != "GET" && !head)
    return plain("405 Method Not Allowed", true, "Allow: GET, HEAD\r\n");
  if (target != "/metrics") return plain("404 Not Found", !head);
  // HEAD renders the metrics too, for the length.
  return answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", metrics().render(), !head);
}

std::string metricsExposureWarning(const asio::ip::tcp::endpoint& bound) {
  asio::ip::address a = bound.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_loopback()) return "";
  return "warning: metrics served on " + JoinHostPort(a.to_string(), std::to_string(bound.port())) +
         ", which is not a loopback address: anyone who can reach it can read them";
}

Error serveMetrics(asio::io_context& ctx, const std::string& addr) {
  auto [ln, err] = Listen(ctx, addr);
  if (err) return Error("metrics: " + err.message());
  asio::error_code ec;
  const tcp::endpoint bound = ln->local_endpoint(ec);
  if (!ec) {
    if (std::string w = metricsExposureWarning(bound); !w.empty())
      LogPrintlnAt(Priority::warning, w);
  }
  // One strand for the accept loop and every client: the slots are theirs alone.
  asio::co_spawn(asio::make_strand(ctx), acceptLoop(std::shared_ptr<tcp::acceptor>(std::move(ln))),
                 asio::detached);
  return {};
}

}  // namespace murkwire::server
