// The metrics endpoint: an accept loop on the main context, one short coroutine per client
// that reads one request head within a deadline, answers it, and closes.
#include "murkwire-server/scrape.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>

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

// A request head longer than this, or slower than requestTime, is not a scraper's.
constexpr size_t maxRequestHead = 8192;
constexpr auto requestTime = std::chrono::seconds(5);
// Clients served at once; more are closed at once, so that the endpoint holds little.
constexpr int maxClients = 16;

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

// The caller has already counted this client; the last line here gives the place back.
asio::awaitable<void> serveClient(tcp::socket sock, std::shared_ptr<std::atomic<int>> clients) {
  using namespace asio::experimental::awaitable_operators;
  std::string head;
  char buf[1024];
  // Armed once and never reset, so reading the head and sending the answer share the same five
  // seconds, and a client trickling bytes gains no time.
  asio::steady_timer deadline(sock.get_executor(), requestTime);
  bool complete = false;
  // The limit is tested before each read, so head can reach 8191 + 1024 = 9215 bytes, and a blank
  // line found in that last read still counts.
  while (head.size() < maxRequestHead) {
    auto got =
        co_await (sock.async_read_some(asio::buffer(buf), asTuple) || deadline.async_wait(asTuple));
    // Index 1 means the timer finished first; the pending read has then been cancelled.
    if (got.index() != 0) break;
    auto [ec, n] = std::get<0>(got);
    head.append(buf, n);
    // The whole head is searched again because the blank line may be split between two reads.
    if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) {
      complete = true;
      break;
    }
    if (ec) break;
  }
  std::string response;
  if (complete)
    response = metricsResponse(head);
  else if (head.size() >= maxRequestHead)
    response = plain("431 Request Header Fields Too Large");
  // A client that timed out or closed early leaves response empty and is closed without an answer.
  if (!response.empty()) {
    auto sent = co_await (asio::async_write(sock, asio::buffer(response), asTuple) ||
                          deadline.async_wait(asTuple));
    (void)sent;
  }
  asio::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  clients->fetch_sub(1, std::memory_order_relaxed);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> ln) {
  // Shared with each client coroutine, so the count outlives this loop if clients are still being
  // served when it ends.
  auto clients = std::make_shared<std::atomic<int>>(0);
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
    // The unserved socket closes as it goes out of scope.
    if (clients->load(std::memory_order_relaxed) >= maxClients) continue;  // closed at once
    // Counted before the spawn, so the next accept already sees this client.
    clients->fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(ln->get_executor(), serveClient(std::move(sock), clients), asio::detached);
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

Error serveMetrics(asio::io_context& ctx, const std::string& addr) {
  auto [ln, err] = Listen(ctx, addr);
  if (err) return Error("metrics: " + err.message());
  // The coroutine's frame owns the acceptor, which stays open until the loop returns.
  asio::co_spawn(ctx, acceptLoop(std::shared_ptr<tcp::acceptor>(std::move(ln))), asio::detached);
  return {};
}

}  // namespace murkwire::server
