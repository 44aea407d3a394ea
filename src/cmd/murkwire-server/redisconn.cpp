// RedisConn: hiredis's asynchronous context driven by Asio, which watches the context's socket
// for readiness and hands each event to the library; and the URL forms.
#include "murkwire-server/redisconn.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <charconv>
#include <cstring>
#include <utility>

#include "murkwire/base/check.hpp"

namespace murkwire::server {

namespace {

bool parseNumber(std::string_view s, long max, long* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && *out >= 0 && *out <= max;
}

bool isNumericAddress(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

RedisReply copyReply(const redisReply* r) {
  RedisReply out;
  if (!r) return out;
  switch (r->type) {
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::error;
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::status;
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::string;
      break;
    case REDIS_REPLY_NIL:
      out.type = RedisReply::Type::nil;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::array;
      break;
    default:
      out.type = RedisReply::Type::error;
      break;
  }
  out.integer = r->integer;
  if (r->str) out.str.assign(r->str, r->len);
  for (size_t i = 0; i < r->elements; i++) out.elements.push_back(copyReply(r->element[i]));
  return out;
}

void onReply(redisAsyncContext*, void* reply, void* privdata) {
  std::unique_ptr<RedisConn::Done> done(static_cast<RedisConn::Done*>(privdata));
  (*done)(copyReply(static_cast<redisReply*>(reply)));
}

// How long a connection may take to come up and answer its setup before it is dropped: a
// connect to an address that never answers would otherwise wait for the kernel's retries.
constexpr std::chrono::seconds setupLimit{2};

}  // namespace

std::string RedisTarget::text() const {
  if (!unixPath.empty()) return "unix://" + unixPath + (db ? "?db=" + std::to_string(db) : "");
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "redis://" + h + ":" + std::to_string(port) + "/" + std::to_string(db);
}

std::string parseRedisUrl(std::string_view url, RedisTarget* out) {
  RedisTarget t;
  long n = 0;
  if (url.starts_with("rediss://"))
    return "rediss:// is not supported: this build's Redis client has no TLS";
  if (url.starts_with("unix://")) {
    std::string_view rest = url.substr(7);
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
      std::string_view query = rest.substr(q + 1);
      rest = rest.substr(0, q);
      if (!query.starts_with("db=") || !parseNumber(query.substr(3), 1 << 20, &n))
        return "a unix:// URL takes only ?db=N after its path";
      t.db = static_cast<int>(n);
    }
    if (!rest.starts_with('/')) return "a unix:// URL needs an absolute path: unix:///path";
    t.unixPath = std::string(rest);
    *out = t;
    return "";
  }
  if (!url.starts_with("redis://")) return "the URL must start with redis:// or unix://";
  std::string_view rest = url.substr(8);
  std::string_view hostPort = rest, db;
  if (size_t s = rest.find('/'); s != std::string_view::npos) {
    hostPort = rest.substr(0, s);
    db = rest.substr(s + 1);
  }
  if (hostPort.find('@') != std::string_view::npos)
    return "the URL must not hold a password: give it from a file or the environment";
  std::string_view host = hostPort, port;
  if (hostPort.starts_with('[')) {
    size_t e = hostPort.find(']');
    if (e == std::string_view::npos) return "an IPv6 address must end with ]";
    host = hostPort.substr(1, e - 1);
    std::string_view after = hostPort.substr(e + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return "expected :port after ]";
      port = after.substr(1);
    }
  } else if (size_t c = hostPort.rfind(':'); c != std::string_view::npos) {
    host = hostPort.substr(0, c);
    port = hostPort.substr(c + 1);
  }
  if (host.empty()) return "the URL has no host";
  t.host = std::string(host);
  if (t.host == "localhost") t.host = "127.0.0.1";
  if (!isNumericAddress(t.host))
    return "the host must be an IP address or localhost, not " + std::string(host);
  if (!port.empty()) {
    if (!parseNumber(port, 65535, &n) || n == 0) return "bad port " + std::string(port);
    t.port = static_cast<uint16_t>(n);
  }
  if (!db.empty() && !parseNumber(db, 1 << 20, &n)) return "bad database " + std::string(db);
  t.db = db.empty() ? 0 : static_cast<int>(n);
  *out = t;
  return "";
}

// The library's context and Asio's watches on its socket. hiredis asks for read and write
// events as long as it wants them (addRead until delRead), so a watch fires, hands the event
// over and is armed again while it is still wanted. The context frees itself when its
// connection fails or is dropped; cleanup then tells the owner, and the watches that are
// still pending find the link gone.
struct RedisConn::Link : std::enable_shared_from_this<Link> {
  Link(asio::io_context& io, RedisConn* owner) : sd(io), owner(owner), setup(io) {}

  asio::posix::stream_descriptor sd;
  RedisConn* owner;
  redisAsyncContext* ac = nullptr;
  bool gone = false;
  bool reading = false, writing = false, readArmed = false, writeArmed = false;
  std::string why;  // set when this side drops the connection
  asio::steady_timer setup;
  std::shared_ptr<Link> keep;  // holds the link while the library's context uses it

  void arm(bool read) {
    bool& armed = read ? readArmed : writeArmed;
    if (armed || gone) return;
    armed = true;
    auto w = read ? asio::posix::stream_descriptor::wait_read
                  : asio::posix::stream_descriptor::wait_write;
    sd.async_wait(w, [self = shared_from_this(), read](asio::error_code ec) {
      (read ? self->readArmed : self->writeArmed) = false;
      if (self->gone || ec) return;
      bool& wanted = read ? self->reading : self->writing;
      if (!wanted) return;
      if (read)
        redisAsyncHandleRead(self->ac);
      else
        redisAsyncHandleWrite(self->ac);
      if (!self->gone && wanted) self->arm(read);
    });
  }
  static Link* of(void* p) { return static_cast<Link*>(p); }
  static void addRead(void* p) { of(p)->reading = true, of(p)->arm(true); }
  static void delRead(void* p) { of(p)->reading = false; }
  static void addWrite(void* p) { of(p)->writing = true, of(p)->arm(false); }
  static void delWrite(void* p) { of(p)->writing = false; }
  static void cleanup(void* p) {
    Link* l = of(p);
    if (l->gone) return;
    l->gone = true;
    std::string why = !l->why.empty() ? l->why
                      : l->ac->c.err  ? std::string(l->ac->c.errstr)
                                      : std::string("connection closed");
    l->ac = nullptr;
    asio::error_code ec;
    l->sd.cancel(ec);
    l->sd.release();  // the library closes the descriptor itself
    l->setup.cancel();
    // The library is still inside its free: the link goes once that is over.
    asio::post(l->sd.get_executor(), [k = std::move(l->keep)] {});
    if (l->owner) l->owner->lost(why);
  }
};

RedisConn::RedisConn(asio::io_context& io, RedisTarget target, std::string password, Hooks hooks)
    : io_(io),
      target_(std::move(target)),
      password_(std::move(password)),
      hooks_(std::move(hooks)),
      retry_(io) {}

RedisConn::~RedisConn() {
  stopping_ = true;
  *alive_ = false;
  retry_.cancel();
  if (link_ && link_->ac) {
    link_->owner = nullptr;
    redisAsyncFree(link_->ac);  // answers what is in flight as unavailable
  }
}

void RedisConn::checkThread() const {
  MURKWIRE_CHECK(io_.get_executor().running_in_this_thread(),
                 "RedisConn used off its io_context's thread");
}

void RedisConn::start() {
  asio::post(io_, [this, alive = alive_] {
    if (*alive && !link_) connect();
  });
}

void RedisConn::connect() {
  redisAsyncContext* ac = target_.unixPath.empty()
                              ? redisAsyncConnect(target_.host.c_str(), target_.port)
                              : redisAsyncConnectUnix(target_.unixPath.c_str());
  if (!ac || ac->err) {
    std::string why = ac ? ac->errstr : "out of memory";
    if (ac) redisAsyncFree(ac);
    lost(why);
    return;
  }
  auto link = std::make_shared<Link>(io_, this);
  link->ac = ac;
  link->keep = link;
  asio::error_code ec;
  link->sd.assign(ac->c.fd, ec);
  ac->ev.data = link.get();
  ac->ev.addRead = Link::addRead;
  ac->ev.delRead = Link::delRead;
  ac->ev.addWrite = Link::addWrite;
  ac->ev.delWrite = Link::delWrite;
  ac->ev.cleanup = Link::cleanup;
  link_ = link;
  link->setup.expires_after(setupLimit);
  link->setup.async_wait([this, alive = alive_, l = std::weak_ptr<Link>(link)](asio::error_code e) {
    auto link = l.lock();
    if (e || !*alive || !link || link->gone || ready_) return;
    link->why = "no answer within " + std::to_string(setupLimit.count()) + " s";
    redisAsyncFree(link->ac);
  });
  // Commands sent before the connection is up wait in the library's buffer until it is.
  auto step = [alive = alive_, l = std::weak_ptr<Link>(link)](const char* what) {
    return [alive, l, what](RedisReply r) {
      auto link = l.lock();
      if (!*alive || !link || link->gone) return;
      if (r.isError()) {
        link->why = std::string(what) + ": " + (r.str.empty() ? "no answer" : r.str);
        redisAsyncDisconnect(link->ac);
      }
    };
  };
  if (!password_.empty()) command({"AUTH", password_}, step("AUTH"));
  std::string db = std::to_string(target_.db);
  if (target_.db != 0) command({"SELECT", db}, step("SELECT"));
  command({"PING"}, [this, alive = alive_, l = std::weak_ptr<Link>(link)](RedisReply r) {
    auto link = l.lock();
    if (!*alive || !link || link->gone || r.isError()) return;
    authenticated();
  });
}

void RedisConn::authenticated() {
  auto finish = [this, alive = alive_, l = std::weak_ptr<Link>(link_)](bool ok) {
    auto link = l.lock();
    if (!*alive || !link || link->gone || link != link_) return;
    if (!ok) {
      if (link->why.empty()) link->why = "setup failed";
      redisAsyncDisconnect(link->ac);
      return;
    }
    link->setup.cancel();
    ready_ = true;
    backoff_ = firstBackoff;
    if (hooks_.state) hooks_.state(true, "");
  };
  if (hooks_.setup)
    hooks_.setup(finish);
  else
    finish(true);
}

void RedisConn::lost(const std::string& why) {
  ready_ = false;
  link_.reset();
  if (stopping_) return;
  if (hooks_.state) hooks_.state(false, why);
  retryLater();
}

void RedisConn::retryLater() {
  retry_.expires_after(backoff_);
  backoff_ = std::min(backoff_ * 2, lastBackoff);
  retry_.async_wait([this, alive = alive_](asio::error_code ec) {
    if (!ec && *alive && !link_) connect();
  });
}

void RedisConn::command(std::span<const std::string_view> args, Done done) {
  checkThread();
  if (!link_ || link_->gone || !link_->ac) {
    asio::post(io_, [d = std::move(done)] { d(RedisReply{}); });
    return;
  }
  // The request in Redis's protocol, written here: the library's own formatting costs a
  // connection's check more than the rest of its round trip.
  size_t size = 24;
  for (auto a : args) size += a.size() + 26;
  std::unique_ptr<char[]> wire(new char[size]);
  char* at = wire.get();
  auto count = [&at](char kind, size_t n) {
    *at++ = kind;
    at = std::to_chars(at, at + 20, n).ptr;
    *at++ = '\r', *at++ = '\n';
  };
  count('*', args.size());
  for (auto a : args) {
    count('$', a.size());
    if (!a.empty()) std::memcpy(at, a.data(), a.size());
    at += a.size();
    *at++ = '\r', *at++ = '\n';
  }
  auto* d = new Done(std::move(done));
  if (redisAsyncFormattedCommand(link_->ac, onReply, d, wire.get(),
                                 static_cast<size_t>(at - wire.get())) != REDIS_OK) {
    asio::post(io_, [d] {
      std::unique_ptr<Done> own(d);
      (*own)(RedisReply{});
    });
  }
}

}  // namespace murkwire::server
