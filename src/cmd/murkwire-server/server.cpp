// The bundled tunnel server: reads each client's address header through the tunnel Conn, refuses
// destinations inside private or local networks, dials the rest and relays both ways.
#include "murkwire-server/server.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "murkwire-server/sourcelimit.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/net/destinations.hpp"
#include "murkwire/net/dial.hpp"
#include "murkwire/net/hostport.hpp"
#include "murkwire/net/listener.hpp"
#include "murkwire/net/resolver.hpp"
#include "murkwire/net/tcpconn.hpp"
#include "murkwire/tunnel/conn.hpp"
#include "murkwire/tunnel/leakybuf.hpp"
#include "murkwire/tunnel/pipe.hpp"

namespace murkwire::server {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

const Error errHeaderShort("address header cut short", Error::Kind::unexpectedEof);
const Error errEmptyName("empty domain name in address header");
const Error errZeroInName("domain name in address header holds a zero byte");

// What the metrics and the access log learn of one connection. The handler and both relay
// directions hold it, all on the connection's worker, and it tells what it learnt when the
// last of them lets go, so that the bytes of both directions are in.
struct ConnRecord {
  ConnRecord(std::shared_ptr<const Settings> s, std::string c)
      : settings(std::move(s)), client(std::move(c)) {
    metrics().total.accept();
    if (settings->portCounters) settings->portCounters->accept();
  }
  ~ConnRecord() {
    metrics().total.end(end, up, down);
    if (settings->portCounters) settings->portCounters->end(end, up, down);
    if (!settings->accessLog) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    char duration[32];
    snprintf(duration, sizeof duration, "%.3fs", seconds);
    LogPrintlnAt(Priority::info, "access client=" + client,
                 "port=" + std::to_string(settings->port), "dest=" + dest,
                 "up=" + std::to_string(up), "down=" + std::to_string(down),
                 "duration=" + std::string(duration), "end=" + std::string(endName(end)));
  }
  ConnRecord(const ConnRecord&) = delete;
  ConnRecord& operator=(const ConnRecord&) = delete;

  const std::shared_ptr<const Settings> settings;
  const std::string client;  // "127.0.0.1:5555"
  LiveConnections::Entry live;
  const TimePoint start = Clock::now();
  std::string dest = "-";  // the destination's text once the header named it
  End end = End::served;
  uint64_t up = 0, down = 0;
};

// How a failed read of the IV or the header counts.
End readFailure(const Error& err) { return err.isTimeout() ? End::timeout : End::badHeader; }

// Reads the client's IV from its socket, before the tunnel connection exists, so that a replayed
// one is known before a byte behind it is deciphered, and builds cipher's decrypt stream from
// it. The handshake's deadline, armed at the accept, covers the IV and the address header together.
asio::awaitable<Error> readIv(StreamConn& client, Cipher& cipher) {
  IvIntake iv(static_cast<size_t>(cipher.info().ivLen));
  while (!iv.complete()) {
    auto [n, err] = co_await client.Read(iv.room());
    iv.grew(n);
    if (err && !iv.complete()) co_return iv.cutShort(err);
  }
  co_return cipher.initDecrypt(iv.iv());
}

// Reads through conn until buf holds a whole address header. The bytes read past the header are
// payload and stay in buf behind it.
struct HeaderRead {
  ParsedAddr header;
  size_t have = 0;
  bool garbled = false;  // the bytes arrived but make no header: most likely the wrong key
};
asio::awaitable<HeaderRead> readHeader(StreamConn& conn, std::span<uint8_t> buf) {
  HeaderRead r;
  for (;;) {
    auto [n, err] = co_await conn.Read(buf.subspan(r.have));
    r.have += n;
    r.header = parseHeader(buf.first(r.have));
    r.garbled = bool(r.header.err);
    if (r.header.err || r.header.addr) co_return r;
    if (err) {
      r.header.err = r.have == 0 ? err : (err.isEOF() ? errHeaderShort : err);
      co_return r;
    }
  }
}

// The destination's addresses: the header's own, or the name resolved by a lookup of its own,
// which ends at deadline.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve(
    const Address& d, TimePoint deadline, const ResolverConfig& resolver,
    const asio::ip::address& source) {
  Result<std::vector<asio::ip::tcp::endpoint>> r;
  if (d.type != typeDm) {
    r.value.emplace_back(d.ip, d.port);
    co_return r;
  }
  auto found = co_await lookupHost(d.name, nameText(d.name), deadline, resolver, source);
  r.err = found.err;
  for (const auto& a : found.value) r.value.emplace_back(a, d.port);
  co_return r;
}

// The deadline of the IV and address header together, and of a refusal, from the accept.
TimePoint handshakeDeadline(const Settings& s) {
  const int64_t t = s.handshakeTimeout != 0 ? s.handshakeTimeout : s.relay->readTimeout.load();
  return t == 0 ? noDeadline : deadlineAfter(Clock::now(), t);
}

// What ends a connection whose place in the handshake budget a newer one took, run on its own
// worker while its handshake lasts: its deadline passes at once, and it meets the face of a
// refusal. A connection gone by then is left be.
HandshakeBudget::Evict evictionOf(const std::shared_ptr<StreamConn>& socket) {
  return [weak = std::weak_ptr<StreamConn>(socket)] {
    if (auto c = weak.lock()) c->SetReadDeadline(deadlineAfter(Clock::now(), -1));
  };
}

// The deadline of a destination's lookup and connects together, from the start of its dial.
TimePoint dialDeadline(int64_t connectTimeout) {
  return connectTimeout <= 0 ? noDeadline : deadlineAfter(Clock::now(), connectTimeout);
}

// Connects to exactly the address that was checked, so that no second name lookup can put
// another address in its place. Gives up at deadline, so that a destination that never
// accepts holds the client no longer than the connect time-out.
asio::awaitable<Result<std::shared_ptr<StreamConn>>> connectTo(asio::ip::tcp::endpoint ep,
                                                               TimePoint deadline) {
  using namespace asio::experimental::awaitable_operators;
  using R = Result<std::shared_ptr<StreamConn>>;
  // An IPv4-mapped address is reached over IPv4, which works where IPv6 sockets do not.
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
    ep = {asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port()};
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  asio::error_code ec = openStreamSocket(sock, ep.protocol());
  if (ec)
    co_return R{nullptr, Error("dial tcp " + endpointText(ep) + ": connect: " + sysErrorText(ec))};
  setTCPOptions(sock.native_handle());
  if (deadline == noDeadline) {
    std::tie(ec) = co_await sock.async_connect(ep, asTuple);
  } else {
    asio::steady_timer timer(ex, deadline);
    auto first = co_await (sock.async_connect(ep, asTuple) || timer.async_wait(asTuple));
    if (first.index() != 0)
      co_return R{nullptr, Error("dial tcp " + endpointText(ep) + ": i/o timeout")};
    std::tie(ec) = std::get<0>(first);
  }
  if (ec)
    co_return R{nullptr, Error("dial tcp " + endpointText(ep) + ": connect: " + sysErrorText(ec))};
  // The local address is the one thing connect does not say.
  asio::ip::tcp::endpoint local = sock.local_endpoint(ec);
  co_return R{NewTCPConn(AddressedSocket{std::move(sock), local, ep}), {}};
}

}  // namespace

ParsedAddr parseHeader(std::span<const uint8_t> b) {
  ParsedAddr p = parseAddr(b);
  if (!p.addr || p.addr->type != typeDm) return p;
  if (p.addr->name.empty())
    p = {{}, 0, errEmptyName};
  else if (p.addr->name.find('\0') != std::string::npos)
    p = {{}, 0, errZeroInName};
  return p;
}

namespace {

// A line a client not yet authenticated brought about: anyone can, so it goes through the
// per-source limiter when the server has one.
void logStranger(const Settings& settings, const std::string& remote, StrangerLines::Kind kind,
                 const std::string& line) {
  if (settings.strangers)
    settings.strangers->print(remote, kind, line);
  else
    LogPrintlnAt(Priority::notice, line);
}

// A client whose header deciphers to nonsense has nearly always the wrong password or method,
// and that is what the owner of the server needs to hear.
std::string garbledHeaderLine(const std::string& clientText, const Error& err) {
  return "bad address header " + clientText + ": " + err.message() +
         " (wrong password or method for this port?)";
}

// True once the coroutine has been asked to stop: its client is gone.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Resolves the destination and dials its permitted addresses in turn. The check runs on the
// resolved addresses, so a name that points into a private network is refused like the address
// itself. Every failure is logged here (a dial given up because its client left only in the
// debug log); the result is then empty.
asio::awaitable<std::shared_ptr<StreamConn>> dialDestination(
    const Address& dest, const std::string& destText, const std::string& clientText,
    const asio::ip::address& source, const Settings& settings, std::shared_ptr<ConnRecord> record) {
  // Cancelled, the operations end with an error as they do on a fault, rather than throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  // A dial given up because its client left counts as failed too.
  record->end = End::dialFailure;
  const TimePoint deadline = dialDeadline(settings.connectTimeout);
  auto endpoints = co_await resolve(dest, deadline, settings.resolver, source);
  if (co_await cancelled()) co_return nullptr;
  if (endpoints.err) {
    LogPrintlnAt(Priority::err, "error resolving " + destText, clientText + ":", endpoints.err);
    co_return nullptr;
  }
  Error lastErr;
  const DialPlan plan = planDial(endpoints.value, *settings.destinations);
  const std::string refused = plan.why == Refusal::none ? "" : ipText(plan.refused);
  const Refusal why = plan.why;
  for (const auto& ep : plan.tries) {
    auto d = co_await connectTo(ep, deadline);
    if (!d.err) {
      record->end = End::served;
      co_return std::move(d.value);
    }
    if (co_await cancelled()) co_return nullptr;
    lastErr = d.err;
    if (deadline != noDeadline && Clock::now() >= deadline) break;
  }
  if (lastErr) {
    LogPrintlnAt(Priority::err, "error connecting to " + destText, clientText + ":", lastErr);
  } else if (!refused.empty()) {
    record->end = End::refused;
    LogPrintlnAt(
        Priority::notice, "refused destination " + destText, clientText + ":", refused,
        why == Refusal::ownAddress ? "is an address of this host" : "is not a public address");
  } else {
    LogPrintlnAt(Priority::err, "error resolving " + destText, clientText + ":",
                 "no address found");
  }
  co_return nullptr;
}

// What reading the address header came to: a destination dialled, a refusal before the dial
// (which the caller answers with one face), or a failure after it (logged, closed at once).
struct Opened {
  std::shared_ptr<StreamConn> remote;
  bool refused = false;
  bool failed = false;  // the destination failed once dialled: the client is reset, not closed
};

// A dial raced against its client: what the dial's completion leaves for the waiting handler.
struct DialRace {
  explicit DialRace(const asio::any_io_executor& ex) : ended(ex, Clock::time_point::max()) {}
  asio::cancellation_signal cancel;
  std::shared_ptr<StreamConn> remote;
  bool done = false;
  bool watching = false;     // the handler waits on the client, and is woken by its deadline
  asio::steady_timer ended;  // cancelled when the dial ends, for a handler not watching
};

// Dials while watching the client: bytes it sends meanwhile are deciphered into buf behind the
// have bytes there, and when it closes or resets the dial is cancelled at once, its socket
// and lookup closed. Once buf is full the client is no longer watched and the connect time-out
// alone bounds the dial. Empty when the dial failed or the client left.
asio::awaitable<std::shared_ptr<StreamConn>> dialWatchingClient(
    StreamConn& conn, std::span<uint8_t> buf, size_t& have, const Address& dest,
    const std::string& destText, const std::string& clientText, const asio::ip::address& source,
    const Settings& settings, std::shared_ptr<ConnRecord> record) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<DialRace>(ex);
  // The handshake's read deadline is over; the dial has its own.
  conn.SetReadDeadline(noDeadline);
  asio::co_spawn(ex,
                 dialDestination(dest, destText, clientText, source, settings, std::move(record)),
                 asio::bind_cancellation_slot(
                     race->cancel.slot(),
                     [race, &conn](std::exception_ptr e, std::shared_ptr<StreamConn> remote) {
                       endOnFault(e);
                       race->done = true;
                       race->remote = std::move(remote);
                       // A passed deadline ends the wait on the client at once.
                       if (race->watching) conn.SetReadDeadline(deadlineAfter(Clock::now(), -1));
                       race->ended.cancel();
                     }));
  bool clientGone = false;
  while (!race->done) {
    if (clientGone || have == buf.size()) {
      co_await race->ended.async_wait(asTuple);
      continue;
    }
    race->watching = true;
    IoResult r = co_await conn.WaitReadable();
    race->watching = false;
    if (race->done) break;
    if (!r.err && !conn.ReadNow(buf.subspan(have), r)) continue;
    have += r.n;
    if (r.err) {
      settings.debug.Println("client left during the dial to", destText, clientText + ":", r.err);
      clientGone = true;
      race->cancel.emit(asio::cancellation_type::terminal);
    }
  }
  conn.SetReadDeadline(noDeadline);
  if (clientGone) {
    if (race->remote) race->remote->Close();
    co_return nullptr;
  }
  co_return std::move(race->remote);
}

// Asks the fleet's shared memory about a client the local memory admitted: one round trip on
// this worker's Redis connection, bounded by the shared memory's wait. Once it lets the client in
// (or says nothing, under the open policy), what the connection records later goes there too.
asio::awaitable<SharedVerdict> checkShared(RecordedClient& recorded, const Settings& settings) {
  SharedReplay::Worker* worker = settings.shared->here();
  SharedVerdict v = SharedVerdict::unavailable;
  const RecordedClient::Early& early = recorded.early();
  if (worker)
    v = co_await worker->check(settings.sharedPort, early.mustBeNew, early.served, early.blocks);
  if (worker && !settings.shared->refuses(v)) recorded.shareWith(worker, settings.sharedPort);
  co_return v;
}

// Reads the address header through conn, admits the client's IV to the replay memory, dials the
// destination and forwards the payload that came in behind the header. The header's pool buffer
// is back in the pool before the relays start, and before a refused client is answered. The
// client counts as in the handshake (its ticket) until the header is read and admitted, then as
// a pending dial of its source. How a connection that goes no further ended is in record.
asio::awaitable<Opened> openDestination(StreamConn& conn, RecordedClient* recorded,
                                        const std::string& clientText,
                                        const asio::ip::address& source,
                                        SourceLimits::Ticket& ticket, HandshakeBudget::Ticket& seat,
                                        const Settings& settings,
                                        std::shared_ptr<ConnRecord> record) {
  PoolBuffer buf(leakyBuf);
  HeaderRead hr = co_await readHeader(conn, buf.span());
  if (hr.header.err && hr.garbled) {
    logStranger(settings, conn.RemoteAddr(), StrangerLines::Kind::garbled,
                garbledHeaderLine(clientText, hr.header.err));
    record->end = End::badHeader;
    co_return Opened{nullptr, true};
  }
  if (hr.header.err) {
    logStranger(settings, conn.RemoteAddr(), StrangerLines::Kind::refused,
                "bad address header " + clientText + ": " + hr.header.err.message());
    record->end = readFailure(hr.header.err);
    co_return Opened{nullptr, true};
  }
  // Only an IV that opened a valid header is recorded; the check and the record are one step,
  // so that of two connections racing with one IV only one is dialled.
  if (recorded && !recorded->admit()) {
    logStranger(settings, conn.RemoteAddr(), StrangerLines::Kind::refused,
                "replayed IV " + clientText);
    record->end = End::replay;
    co_return Opened{nullptr, true};
  }
  // Then the fleet's memory, within its bound; a refusal there looks like one here.
  if (recorded && settings.shared) {
    const SharedVerdict v = co_await checkShared(*recorded, settings);
    if (settings.shared->refuses(v)) {
      const bool seen = v == SharedVerdict::seen;
      logStranger(settings, conn.RemoteAddr(), StrangerLines::Kind::refused,
                  seen
                      ? "replayed IV " + clientText
                      : "unchecked IV " + clientText + ": the shared replay memory is unavailable");
      record->end = seen ? End::replay : End::unchecked;
      co_return Opened{nullptr, true};
    }
  }
  record->dest = hr.header.addr->safeText();
  const std::string destText = record->dest;
  seat.release();
  Budget::Hold portDial, anyDial;
  if (settings.portDials) {
    bool first = false;
    portDial = settings.portDials->take(settings.portDialCap, &first);
    if (!portDial) {
      if (first)
        LogPrintln("port " + std::to_string(settings.port) + " holds " +
                   std::to_string(settings.portDialCap) +
                   " pending dials, its cap: further ones are closed at once");
      record->end = End::cap;
      co_return Opened{};
    }
  }
  if (settings.allDials) {
    bool first = false;
    anyDial = settings.allDials->take(settings.maxDials, &first);
    if (!anyDial) {
      if (first)
        LogPrintln("the server holds its cap of pending dials: further ones are closed at once");
      record->end = End::cap;
      co_return Opened{};
    }
  }
  if (settings.limits) {
    SourceLimits::Ticket dialing = settings.limits->take(source, Stage::dial, settings.caps.dials);
    if (!dialing) {
      record->end = End::cap;
      co_return Opened{};
    }
    ticket = std::move(dialing);
  }
  settings.debug.Println("dialing", destText, clientText);
  auto remote = co_await dialWatchingClient(conn, buf.span(), hr.have, *hr.header.addr, destText,
                                            clientText, source, settings, record);
  ticket = {};
  portDial = {};
  anyDial = {};
  if (!remote) co_return Opened{};
  settings.debug.Println("connected to", destText, clientText);

  size_t extra = hr.have - hr.header.len;
  if (extra > 0) {
    auto w = co_await remote->Write(buf.span().subspan(hr.header.len, extra));
    if (w.err) {
      // A failure whatever its errno (a reset, or the broken pipe a write meets after one):
      // it reaches the client as a reset, as it would from the relays.
      settings.debug.Println("write:", w.err);
      remote->Abort();
      co_return Opened{nullptr, false, true};
    }
    record->up += extra;
  }
  co_return Opened{std::move(remote)};
}

// Reads and drops, without waiting, whatever the client has sent that is not read yet.
void discardReady(StreamConn& client) {
  std::array<uint8_t, 1024> sink;
  client.SetReadDeadline(noDeadline);
  IoResult r;
  while (client.ReadNow(sink, r) && r.n > 0 && !r.err) {
  }
}

// The one face of a refusal: reads and discards into a few bytes of its own (no pool buffer,
// and none held while it waits) until the client closes or the deadline armed for the
// handshake passes; then reads what is left without waiting, so that closing sends FIN.
// g++ 12 with the address sanitizer sees this coroutine's frame come from the operator new
// inside Asio's frame allocator and go to the frame's own operator delete, and warns of a
// mismatch (-Wmismatched-new-delete); a false positive: that pair is Asio's, made to match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> refuse(StreamConn& client) {
  std::array<uint8_t, 1024> sink;
  for (;;) {
    IoResult r = co_await client.WaitReadable();
    if (r.err) break;
    if (!client.ReadNow(sink, r)) r = co_await client.Read(sink);
    if (r.err) break;
  }
  discardReady(client);
  client.Close();
}
#pragma GCC diagnostic pop

// What a client's handshake leaves for its relays: its tunnel connection and the destination's,
// both empty when it went no further (refused, failed or closed: dealt with there).
struct Admitted {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<StreamConn> remote;
};

// One client from its accept to its dialled destination: the caps on its source and the seat
// its accept took, its IV and address header, the replay memories, the dial. A coroutine of its
// own, so that what the handshake holds (tickets, seat, texts, the recorder's reference) is gone
// before the relays start, rather than kept in the handler's frame for the connection's life.
asio::awaitable<Admitted> admitClient(std::shared_ptr<IoStream> client, const Settings& settings,
                                      const asio::any_io_executor& ex, AcceptGate::Seat accepted,
                                      const std::shared_ptr<ConnRecord>& record) {
  const std::string clientText = "from " + record->client;
  const asio::ip::address source = addressOfText(client->RemoteAddr());
  SourceLimits::Ticket ticket;
  if (settings.limits) {
    ticket = settings.limits->take(source, Stage::handshake, settings.caps.handshakes);
    if (!ticket) {
      record->end = End::cap;
      client->Close();
      co_return Admitted{};
    }
  }
  client->SetReadDeadline(handshakeDeadline(settings));
  HandshakeBudget::Ticket seat;
  if (settings.handshakes) {
    bool evicted = false;
    seat = settings.handshakes->claim(std::move(accepted), evictionOf(client), &evicted);
    if (evicted)
      evictionOf(client)();
    else if (!seat)
      seat = settings.handshakes->admit(source, ex, evictionOf(client));
  }
  settings.debug.Println("client connected", clientText);
  std::unique_ptr<Cipher> cipher = settings.cipher->Copy();
  // Everything the client sends and is sent passes the replay memory's recorder; a refusal
  // reads past it, on the socket itself.
  const std::shared_ptr<StreamConn> socket = client;
  std::shared_ptr<RecordedClient> recorded;
  if (settings.replay) {
    recorded = std::make_shared<RecordedClient>(client, cipher->info(), *settings.replay);
    if (settings.shared) recorded->holdForShared();
    client = recorded;
  }
  // The decrypt stream is built from the IV read first, so the tunnel connection reads no IV of
  // its own.
  std::shared_ptr<Conn> conn;
  Opened opened;
  if (Error err = co_await readIv(*client, *cipher)) {
    logStranger(settings, record->client, StrangerLines::Kind::refused,
                "bad address header " + clientText + ": " + err.message());
    record->end = readFailure(err);
    opened.refused = true;
  } else {
    conn = NewConn(client, std::move(cipher));
    opened = co_await openDestination(*conn, recorded.get(), clientText, source, ticket, seat,
                                      settings, record);
  }
  if (opened.refused) {
    // Still under its handshake ticket: the caps on what one source holds bound these too.
    if (recorded) recorded->forget();
    co_await refuse(*socket);
    co_return Admitted{};
  }
  std::shared_ptr<StreamConn>& remote = opened.remote;
  record->live.setRemote(remote);
  if (!remote) {
    // A destination that failed once dialled reaches the client as a reset; otherwise what the
    // client sent while its dial failed is read first, so that the close is a FIN.
    if (opened.failed) {
      conn->Abort();
    } else {
      discardReady(*socket);
      conn->Close();
    }
    co_return Admitted{};
  }
  co_return Admitted{std::move(conn), std::move(remote)};
}

// Starts the upload direction and returns the download direction for the handler to await. One
// activity record for both directions: the connection ends on time-out only when neither
// direction has carried a byte for the whole time-out. Each direction counts its bytes into the
// record, which outlives both: the handler holds it for the direction it awaits, the spawned
// direction's completion for the other. Not a coroutine, so that what it makes is not kept in
// the handler's frame for the connection's life. The tunnel's executor is the handler's own
// worker.
asio::awaitable<void> relays(const Settings& settings, const std::shared_ptr<Conn>& conn,
                             const std::shared_ptr<StreamConn>& remote,
                             const std::shared_ptr<ConnRecord>& record) {
  auto activity = std::make_shared<RelayActivity>();
  asio::co_spawn(conn->executor(),
                 PipeThenClose(*settings.relay, conn, remote, activity, &record->up),
                 [record](std::exception_ptr e) { endOnFault(e); });
  return PipeThenClose(*settings.relay, remote, conn, std::move(activity), &record->down);
}

}  // namespace

asio::awaitable<void> handleClient(std::shared_ptr<IoStream> client,
                                   std::shared_ptr<const Settings> held,
                                   AcceptGate::Seat accepted) {
  const Settings& settings = *held;
  // Taken once: an executor awaited inside an argument list stays in the frame, which lives as
  // long as the connection.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto record = std::make_shared<ConnRecord>(std::move(held), client->RemoteAddr());
  if (settings.live) record->live = settings.live->enter(ex, client);
  Admitted a = co_await admitClient(std::move(client), settings, ex, std::move(accepted), record);
  if (!a.remote) co_return;
  co_await relays(settings, a.conn, a.remote, record);
  settings.debug.Println("closed connection to", record->dest);
}

}  // namespace murkwire::server
