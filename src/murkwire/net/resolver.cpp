// c-ares behind a small RAII wrapper: channels per event loop (an Asio service of its context),
// each shared by many lookups there, their sockets watched by the reactor; and the budget.
#include "murkwire/net/resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "murkwire/net/hostport.hpp"

namespace murkwire {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// c-ares's own retries: a server that does not answer is asked again after these. The caller's
// deadline bounds the wait; these bound how long a query whose caller left can stay in a channel
// that other lookups still use (2 s, then 4 s, per name server).
constexpr int queryTimeoutMs = 2000;
constexpr int queryTries = 2;

const char* const systemResolvConf = "/etc/resolv.conf";

// Lookups sent through one channel before new ones go to a fresh one. A channel keeps its
// sockets while it has queries, and one source port for every query of a busy worker would
// leave only the query's id for an off-path forger to guess; a fresh channel opens sockets on
// new random ports. The old one lives while its queries do.
constexpr size_t lookupsPerChannel = 128;

Error initLibrary() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  return status == ARES_SUCCESS ? Error() : Error(ares_strerror(status));
}

// The budget of the process: lookups counted by source while c-ares holds their queries. An
// IPv4 source (or IPv4-mapped) is one address; an IPv6 source is its /64.
class Budget {
 public:
  using Key = std::array<uint8_t, 16>;

  static Key keyOf(const asio::ip::address& a) {
    if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
    Key k = a.to_v6().to_bytes();
    if (!a.to_v6().is_v4_mapped()) std::memset(k.data() + 8, 0, 8);
    return k;
  }
  static std::string keyText(const Key& k) {
    const asio::ip::address_v6 v6(k);
    if (v6.is_v4_mapped()) return ipText(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return ipv6Text(k) + "/64";
  }

  // Empty when counted; otherwise why not.
  std::string take(const Key& k, const LookupCaps& caps) {
    std::lock_guard lock(mu_);
    if (caps.total && total_ >= caps.total)
      return "too many pending lookups (" + std::to_string(caps.total) + " for all sources)";
    size_t& n = bySource_[k];
    if (caps.perSource && n >= caps.perSource) {
      return "too many pending lookups (" + std::to_string(caps.perSource) + " for " + keyText(k) +
             ")";
    }
    n++;
    total_++;
    return {};
  }
  void give(const Key& k) {
    std::lock_guard lock(mu_);
    total_--;
    auto it = bySource_.find(k);
    if (--it->second == 0) bySource_.erase(it);
  }
  size_t total() {
    std::lock_guard lock(mu_);
    return total_;
  }
  size_t of(const Key& k) {
    std::lock_guard lock(mu_);
    auto it = bySource_.find(k);
    return it == bySource_.end() ? 0 : it->second;
  }

 private:
  std::mutex mu_;
  size_t total_ = 0;
  std::map<Key, size_t> bySource_;  // ordered: no source can aim at one hash bucket
};

// Never destroyed: workers may still end lookups while the process exits.
Budget& budget() {
  static Budget& b = *new Budget();
  return b;
}

// One lookup counted in the budget while it lives. Move-only.
class Ticket {
 public:
  Ticket() = default;
  explicit Ticket(const Budget::Key& k) : key_(k), held_(true) {}
  Ticket(Ticket&& o) noexcept : key_(o.key_), held_(std::exchange(o.held_, false)) {}
  Ticket& operator=(Ticket&&) = delete;
  ~Ticket() {
    if (held_) budget().give(key_);
  }

 private:
  Budget::Key key_{};
  bool held_ = false;
};

// What the awaiting coroutine learns of its query: the answer, or nothing when it left first.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : event(ex, Clock::time_point::max()) {}
  asio::steady_timer event;  // cancelled by the answer; expires at the caller's deadline
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<asio::ip::address> addrs;
};

class Channel;

// One query of a channel, owned by c-ares from its start until its callback. Holds its channel,
// so that a channel left by its service lives while its queries do.
struct Query {
  std::shared_ptr<Channel> channel;
  std::shared_ptr<Waiter> waiter;  // empty once the caller left
  Ticket ticket;
};

// One c-ares channel, the sockets it opened and the timer of its own time-outs. Lives on one
// single-threaded context; held by its service, its queries, the handlers of its pending waits
// and the lookups under way. A query whose caller left is ignored when it ends; once no lookup
// on the channel is still waited for, the c-ares channel is ended (taking such queries with it)
// and made again at the next lookup.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(const asio::any_io_executor& ex, std::string servers, std::string resolvConf)
      : ex_(ex), servers_(std::move(servers)), resolvConf_(std::move(resolvConf)), retry_(ex) {}
  ~Channel() { destroy(); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Starts q's lookup of host; the answer may have come (from /etc/hosts) when it returns.
  Error start(const std::string& host, std::unique_ptr<Query> q) {
    if (Error e = open()) return e;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No sorting: c-ares sorts by connecting a socket towards every address found.
    hints.ai_flags = ARES_AI_NOSORT;
    pending_++;
    live_++;
    started_++;
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Channel::answered, q.release());
    rearmRetry();
    sweep();
    return {};
  }

  // Enough lookups have gone through this channel: new ones go to another.
  bool spent() const { return started_ >= lookupsPerChannel; }

  // The caller of a query that has not ended left: its answer is no longer wanted.
  void abandon(Query& q) {
    q.waiter.reset();
    live_--;
    sweep();
  }

  // Ends the c-ares channel: c-ares calls every query back with ARES_EDESTRUCTION and tells of
  // every socket it closes, whose watch then ends. The caller holds the channel.
  void destroy() {
    if (!channel_) return;
    ares_channel ch = channel_;
    ares_destroy(ch);
    channel_ = nullptr;
    retry_.cancel();
    socks_.clear();
  }

 private:
  Error open() {
    if (channel_) return {};
    ares_options opts{};
    opts.sock_state_cb = &Channel::sockState;
    opts.sock_state_cb_data = this;
    opts.timeout = queryTimeoutMs;
    opts.tries = queryTries;
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    if (servers_.empty() && !resolvConf_.empty()) {
      opts.resolvconf_path = const_cast<char*>(resolvConf_.c_str());  // copied by c-ares
      mask |= ARES_OPT_RESOLVCONF;
    }
    int status = ares_init_options(&channel_, &opts, mask);
    if (status != ARES_SUCCESS) {
      channel_ = nullptr;
      return Error(ares_strerror(status));
    }
    if (!servers_.empty()) {
      status = ares_set_servers_ports_csv(channel_, servers_.c_str());
      if (status != ARES_SUCCESS) {
        destroy();
        return Error(ares_strerror(status));
      }
    }
    return {};
  }

  // Called outside c-ares's own calls: with no lookup waited for, queries left behind by their
  // callers go now rather than at their time-outs.
  void sweep() {
    if (live_ == 0 && pending_ > 0) destroy();
    if (pending_ == 0) retry_.cancel();
  }

  static void answered(void* arg, int status, int, ares_addrinfo* ai) {
    std::unique_ptr<Query> q(static_cast<Query*>(arg));
    std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> hold(ai, ares_freeaddrinfo);
    Channel& self = *q->channel;
    self.pending_--;
    if (!q->waiter) return;
    self.live_--;
    Waiter& w = *q->waiter;
    w.done = true;
    w.status = status;
    if (status == ARES_SUCCESS && ai) {
      for (auto* n = ai->nodes; n; n = n->ai_next) {
        if (n->ai_family == AF_INET) {
          const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
          w.addrs.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (n->ai_family == AF_INET6) {
          const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), sin6->sin6_addr.s6_addr, b.size());
          w.addrs.push_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
        }
      }
    }
    w.event.cancel();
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
    auto* self = static_cast<Channel*>(data);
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
    sweep();
  }

  // c-ares's next own time-out: a query to send again or to give up.
  void rearmRetry() {
    if (!channel_ || pending_ == 0) return;
    timeval tv{};
    if (!ares_timeout(channel_, nullptr, &tv)) return;
    retry_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    retry_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || !self->channel_) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->rearmRetry();
      self->sweep();
    });
  }

  asio::any_io_executor ex_;
  const std::string servers_;
  const std::string resolvConf_;  // read when servers_ is empty; empty: the system's
  ares_channel channel_ = nullptr;
  std::map<int, std::unique_ptr<Watch>> socks_;
  uint64_t serial_ = 0;
  asio::steady_timer retry_;
  size_t pending_ = 0;  // queries c-ares holds, whether still waited for or not
  size_t live_ = 0;     // queries still waited for
  size_t started_ = 0;  // lookups ever started here
};

// What identifies one version of resolv.conf.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
FileStamp stampOf(const char* path) {
  struct stat st {};
  FileStamp s;
  if (::stat(path, &st) != 0) return s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  return s;
}

// The channels of one context: for each configuration of name servers (in practice one) the
// channel new lookups go to, made again when it is spent or when the resolv.conf it was made
// from has changed; an old one lives while its queries do.
class Channels : public asio::execution_context::service {
 public:
  using key_type = Channels;
  static inline asio::execution_context::id id;

  explicit Channels(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), owner_(std::this_thread::get_id()) {}

  bool onOwnThread() const { return std::this_thread::get_id() == owner_; }

  std::shared_ptr<Channel> channelFor(const asio::any_io_executor& ex, const ResolverConfig& c) {
    const std::string resolvConf = c.servers.empty() ? c.resolvConf : "";
    Current& current = current_[{c.servers, resolvConf}];
    if (c.servers.empty()) {
      FileStamp now = stampOf(resolvConf.empty() ? systemResolvConf : resolvConf.c_str());
      if (!(now == current.stamp)) {
        current.stamp = now;
        current.channel.reset();
      }
    }
    if (current.channel && current.channel->spent()) current.channel.reset();
    if (!current.channel) {
      current.channel = std::make_shared<Channel>(ex, c.servers, resolvConf);
      std::erase_if(all_, [](const std::weak_ptr<Channel>& w) { return w.expired(); });
      all_.push_back(current.channel);
    }
    return current.channel;
  }

 private:
  // The context is going: every channel ends now, while the reactor its sockets use is there.
  void shutdown() override {
    for (auto& w : all_)
      if (auto c = w.lock()) c->destroy();
    current_.clear();
    all_.clear();
  }

  // The channel new lookups of one configuration go to, and the resolv.conf it was made from.
  struct Current {
    std::shared_ptr<Channel> channel;
    FileStamp stamp;
  };
  const std::thread::id owner_;
  std::map<std::pair<std::string, std::string>, Current> current_;  // by servers and resolvConf
  std::vector<std::weak_ptr<Channel>> all_;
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

size_t budgetedLookups() { return budget().total(); }
size_t budgetedLookups(const asio::ip::address& source) {
  return budget().of(Budget::keyOf(source));
}

asio::awaitable<Result<std::vector<asio::ip::address>>> lookupHost(std::string host,
                                                                   std::string nameText,
                                                                   TimePoint deadline,
                                                                   ResolverConfig config,
                                                                   asio::ip::address source) {
  using R = Result<std::vector<asio::ip::address>>;
  Pending pending;
  auto fail = [&nameText](const std::string& why) {
    return R{{}, Error("lookup " + nameText + ": " + why)};
  };
  if (Error e = initLibrary()) co_return fail(e.message());
  const auto ex = co_await asio::this_coro::executor;
  Channels& channels = asio::use_service<Channels>(asio::query(ex, asio::execution::context));
  if (!channels.onOwnThread()) co_return fail("resolver used from a second thread of its loop");
  const Budget::Key key = Budget::keyOf(source);
  if (std::string why = budget().take(key, config.caps); !why.empty()) co_return fail(why);

  auto q = std::make_unique<Query>(Query{{}, std::make_shared<Waiter>(ex), Ticket(key)});
  std::shared_ptr<Channel> channel = channels.channelFor(ex, config);
  q->channel = channel;
  const std::shared_ptr<Waiter> waiter = q->waiter;
  Query* const query = q.get();  // c-ares's until its callback, which marks waiter done
  if (Error e = channel->start(host, std::move(q))) co_return fail(e.message());

  asio::error_code ec;
  if (!waiter->done) {
    if (deadline != noDeadline) waiter->event.expires_at(deadline);
    std::tie(ec) = co_await waiter->event.async_wait(asTuple);
  }
  if (!waiter->done) {
    channel->abandon(*query);
    co_return R{{},
                Error("lookup " + nameText + ": " + (ec ? "operation canceled" : "i/o timeout"),
                      ec ? Error::Kind::other : Error::Kind::timeout)};
  }
  const int status = waiter->status;
  if (status != ARES_SUCCESS) {
    const bool notFound =
        status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_ENONAME;
    co_return fail(notFound ? std::string("no such host") : ares_strerror(status));
  }
  co_return R{std::move(waiter->addrs), {}};
}

}  // namespace murkwire
