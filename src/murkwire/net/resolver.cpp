// c-ares behind a small RAII wrapper: one channel per lookup, its sockets watched by the
// worker's reactor and its time-outs by a timer, torn down when the lookup ends in any way.
#include "murkwire/net/resolver.hpp"

#include <ares.h>
#include <netinet/in.h>

#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace murkwire {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// c-ares's own retries: a server that does not answer is asked again after these, which the
// caller's deadline bounds in any case.
constexpr int queryTimeoutMs = 2000;
constexpr int queryTries = 2;

Error initLibrary() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  return status == ARES_SUCCESS ? Error() : Error(ares_strerror(status));
}

// One lookup: its channel, the sockets c-ares opened for it and the timer of c-ares's own
// time-outs. Lives on one executor; held by the awaiting coroutine and by the handlers of its
// pending waits.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  explicit Lookup(const asio::any_io_executor& ex) : ex_(ex), retry_(ex), event_(ex) {}
  ~Lookup() { destroy(); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  Error start(const std::string& host, const ResolverConfig& config) {
    ares_options opts{};
    opts.sock_state_cb = &Lookup::sockState;
    opts.sock_state_cb_data = this;
    opts.timeout = queryTimeoutMs;
    opts.tries = queryTries;
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    int status = ares_init_options(&channel_, &opts, mask);
    if (status != ARES_SUCCESS) {
      channel_ = nullptr;
      return Error(ares_strerror(status));
    }
    if (!config.servers.empty()) {
      status = ares_set_servers_ports_csv(channel_, config.servers.c_str());
      if (status != ARES_SUCCESS) return Error(ares_strerror(status));
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No sorting: c-ares sorts by connecting a socket towards every address found.
    hints.ai_flags = ARES_AI_NOSORT;
    event_.expires_at(Clock::time_point::max());
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookup::answered, this);
    rearmRetry();
    return {};
  }

  // Waits for the answer, the deadline or the caller's cancellation; the channel and its
  // sockets are gone when it returns.
  asio::awaitable<Result<std::vector<asio::ip::address>>> finish(const std::string& nameText,
                                                                 TimePoint deadline) {
    using R = Result<std::vector<asio::ip::address>>;
    asio::error_code ec;
    if (!done_) {
      if (deadline != noDeadline) event_.expires_at(deadline);
      std::tie(ec) = co_await event_.async_wait(asTuple);
    }
    const bool answered = done_;
    destroy();
    if (!answered)
      co_return R{{},
                  Error("lookup " + nameText + ": " + (ec ? "operation canceled" : "i/o timeout"),
                        ec ? Error::Kind::other : Error::Kind::timeout)};
    if (status_ != ARES_SUCCESS) {
      const bool notFound =
          status_ == ARES_ENOTFOUND || status_ == ARES_ENODATA || status_ == ARES_ENONAME;
      co_return R{{},
                  Error("lookup " + nameText + ": " +
                        (notFound ? std::string("no such host") : ares_strerror(status_)))};
    }
    co_return R{std::move(addrs_), {}};
  }

 private:
  // Ends the channel: c-ares calls the answer callback with ARES_EDESTRUCTION and tells of every
  // socket it closes, whose watch then ends.
  void destroy() {
    if (!channel_) return;
    ares_channel ch = channel_;
    ares_destroy(ch);
    channel_ = nullptr;
    retry_.cancel();
    socks_.clear();
  }

  static void answered(void* arg, int status, int, ares_addrinfo* ai) {
    auto* self = static_cast<Lookup*>(arg);
    std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> hold(ai, ares_freeaddrinfo);
    if (self->done_) return;
    self->done_ = true;
    self->status_ = status;
    if (status == ARES_SUCCESS && ai) {
      for (auto* n = ai->nodes; n; n = n->ai_next) {
        if (n->ai_family == AF_INET) {
          const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
          self->addrs_.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (n->ai_family == AF_INET6) {
          const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), sin6->sin6_addr.s6_addr, b.size());
          self->addrs_.push_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
        }
      }
    }
    self->event_.cancel();
  }

  // A socket of the channel to watch for reading and writing; neither: c-ares closes it now.
  struct Watch {
    asio::posix::stream_descriptor desc;
    bool read = false, write = false;
    bool readPending = false, writePending = false;
    uint64_t id;  // a descriptor number is used again once closed; this is not
    Watch(const asio::any_io_executor& ex, int fd, uint64_t serial) : desc(ex, fd), id(serial) {}
    ~Watch() {
      // The descriptor is c-ares's to close.
      asio::error_code ec;
      desc.cancel(ec);
      (void)desc.release();
    }
  };

  static void sockState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Lookup*>(data);
    if (!readable && !writable) {
      self->socks_.erase(fd);
      return;
    }
    auto it = self->socks_.find(fd);
    if (it == self->socks_.end())
      it = self->socks_.emplace(fd, std::make_unique<Watch>(self->ex_, fd, ++self->serial_)).first;
    it->second->read = readable;
    it->second->write = writable;
    self->arm(fd);
  }

  void arm(int fd) {
    auto it = socks_.find(fd);
    if (it == socks_.end()) return;
    Watch& w = *it->second;
    if (w.read && !w.readPending) {
      w.readPending = true;
      w.desc.async_wait(asio::posix::stream_descriptor::wait_read,
                        [self = shared_from_this(), fd, id = w.id](const asio::error_code& ec) {
                          self->ready(fd, id, ec, true);
                        });
    }
    if (w.write && !w.writePending) {
      w.writePending = true;
      w.desc.async_wait(asio::posix::stream_descriptor::wait_write,
                        [self = shared_from_this(), fd, id = w.id](const asio::error_code& ec) {
                          self->ready(fd, id, ec, false);
                        });
    }
  }

  void ready(int fd, uint64_t id, const asio::error_code& ec, bool reading) {
    auto it = socks_.find(fd);
    if (it == socks_.end() || it->second->id != id) return;  // closed meanwhile
    (reading ? it->second->readPending : it->second->writePending) = false;
    if (ec || !channel_) return;
    ares_process_fd(channel_, reading ? fd : ARES_SOCKET_BAD, reading ? ARES_SOCKET_BAD : fd);
    arm(fd);
    rearmRetry();
  }

  // c-ares's next own time-out: a query to send again or to give up.
  void rearmRetry() {
    if (!channel_ || done_) return;
    timeval tv{};
    if (!ares_timeout(channel_, nullptr, &tv)) return;
    retry_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    retry_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || !self->channel_) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->rearmRetry();
    });
  }

  asio::any_io_executor ex_;
  ares_channel channel_ = nullptr;
  std::map<int, std::unique_ptr<Watch>> socks_;
  uint64_t serial_ = 0;
  asio::steady_timer retry_;
  asio::steady_timer event_;  // cancelled by the answer; expires at the caller's deadline
  bool done_ = false;
  int status_ = ARES_SUCCESS;
  std::vector<asio::ip::address> addrs_;
};

std::atomic<int64_t> lookupsNow{0};

// Counts a lookup as under way for as long as it lives.
struct Pending {
  Pending() { lookupsNow.fetch_add(1, std::memory_order_relaxed); }
  ~Pending() { lookupsNow.fetch_sub(1, std::memory_order_relaxed); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
};

}  // namespace

int64_t pendingLookups() { return lookupsNow.load(std::memory_order_relaxed); }

asio::awaitable<Result<std::vector<asio::ip::address>>> lookupHost(std::string host,
                                                                   std::string nameText,
                                                                   TimePoint deadline,
                                                                   ResolverConfig config) {
  using R = Result<std::vector<asio::ip::address>>;
  Pending pending;
  if (Error e = initLibrary()) co_return R{{}, Error("lookup " + nameText + ": " + e.message())};
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  if (Error e = lookup->start(host, config))
    co_return R{{}, Error("lookup " + nameText + ": " + e.message())};
  co_return co_await lookup->finish(nameText, deadline);
}

}  // namespace murkwire
