// Fuzz target for the SOCKS5 greeting and request read over a scripted connection: the client's
// bytes arrive in pieces chosen by the input, once cut anywhere and once cut only inside messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/cutter.hpp"
#include "murkwire-local/socks.hpp"
#include "murkwire/tunnel/relaysettings.hpp"
#include "support/fake_conn.hpp"

using namespace murkwire;
using namespace murkwire::local;
using murkwire::testing::FakeConn;
using murkwire::testing::runCo;

namespace {

asio::io_context io;

using murkwire::fuzzing::Cutter;

const Error timeoutErr("read tcp 127.0.0.1:1080->127.0.0.1:51234: i/o timeout",
                       Error::Kind::timeout);

// Cuts s[from, to) into pieces.
void script(FakeConn& c, std::string_view s, size_t from, size_t to, Cutter& cut) {
  while (from < to) {
    size_t n = std::min(cut.small(), to - from);
    c.read(s.substr(from, n));
    from += n;
  }
}

struct Outcome {
  Error shakeErr, reqErr;
  Request req;
  std::string written;
};

Outcome run(std::shared_ptr<FakeConn> conn) {
  static const RelaySettings noTimeout;
  Outcome o;
  o.shakeErr = runCo(io, handShake(*conn, noTimeout));
  if (!o.shakeErr) {
    // With the debug log on, so that the request's host text is built too.
    auto r = runCo(io, getRequest(*conn, noTimeout, DebugLog{true}));
    o.req = r.value;
    o.reqErr = r.err;
  }
  o.written = conn->written;
  return o;
}

// What the two messages must give when no piece crosses from one into the next: the checks in
// their order, or end of stream before or inside a message. A message cut short after its fixed
// part ends in "EOF" or "unexpected EOF", as the pieces fall: whether any of its missing bytes
// came after the first reads.
struct Expect {
  Error shakeErr, reqErr;
  size_t greetLen = 0, reqLen = 0;
  bool eitherEOF = false;
};

Expect expect(std::string_view s, const Error& endErr) {
  Expect e;
  auto cutShort = [&](size_t have, size_t min) {
    if (!endErr && have >= min) e.eitherEOF = true;
    return endErr ? endErr : (have == 0 ? errEOF : errUnexpectedEOF);
  };
  if (s.size() < 2) {
    e.shakeErr = cutShort(s.size(), 2);
    return e;
  }
  if (uint8_t(s[0]) != socksVer5) return {errVer};
  e.greetLen = 2 + uint8_t(s[1]);
  if (s.size() < e.greetLen) {
    e.shakeErr = cutShort(s.size(), 2);
    return e;
  }
  std::string_view r = s.substr(e.greetLen);
  if (r.size() < 5) {
    e.reqErr = cutShort(r.size(), 5);
    return e;
  }
  if (uint8_t(r[0]) != socksVer5) {
    e.reqErr = errVer;
  } else if (uint8_t(r[1]) != socksCmdConnect) {
    e.reqErr = errCmd;
  } else if (uint8_t(r[3]) == typeIPv4) {
    e.reqLen = 3 + lenIPv4;
  } else if (uint8_t(r[3]) == typeDm) {
    e.reqLen = 3 + lenDmBase + uint8_t(r[4]);
  } else if (uint8_t(r[3]) == typeIPv6) {
    e.reqLen = 3 + lenIPv6;
  } else {
    e.reqErr = errAddrType;
  }
  if (!e.reqErr && r.size() < e.reqLen) e.reqErr = cutShort(r.size(), 5);
  return e;
}

// A request that was read holds exactly the client's bytes after the greeting.
void checkRequest(const Outcome& o, std::string_view s, size_t greetLen) {
  if (o.written != std::string("\x05\x00", 2)) abort();
  if (o.reqErr) return;
  const Request& q = o.req;
  if (q.reqLen < 3 + lenDmBase || greetLen + q.reqLen > s.size()) abort();
  if (std::string_view(reinterpret_cast<const char*>(q.buf.data()), q.reqLen) !=
      s.substr(greetLen, q.reqLen))
    abort();
  if (q.rawaddr().size() != q.reqLen - 3 || q.host.empty()) abort();
  unsigned port =
      unsigned(uint8_t(s[greetLen + q.reqLen - 2])) << 8 | uint8_t(s[greetLen + q.reqLen - 1]);
  if (!q.host.ends_with(":" + std::to_string(port))) abort();
}

bool known(const Error& e) {
  return !e || e == errVer || e == errCmd || e == errAddrType || e == errAuthExtraData ||
         e == errReqExtraData || e == errEOF || e == errUnexpectedEOF || e == timeoutErr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool endsInTimeout = data[0] & 0x80;
  Cutter cut{0x9e3779b9u ^ (uint32_t(data[0]) << 8 | data[1])};
  std::string_view s(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Error endErr = endsInTimeout ? timeoutErr : Error();

  // Cut anywhere: a piece may carry the end of one message and the start of the next.
  {
    auto conn = std::make_shared<FakeConn>(io.get_executor());
    script(*conn, s, 0, s.size(), cut);
    if (endsInTimeout) conn->read("", timeoutErr);
    Outcome o = run(conn);
    if (!known(o.shakeErr) || !known(o.reqErr)) abort();
    if (!o.shakeErr) checkRequest(o, s, 2 + uint8_t(s[1]));
  }

  // Cut only inside messages: the outcome is fixed by the bytes alone.
  Expect want = expect(s, endErr);
  auto conn = std::make_shared<FakeConn>(io.get_executor());
  size_t greetEnd = std::min(s.size(), want.greetLen ? want.greetLen : s.size());
  script(*conn, s, 0, greetEnd, cut);
  size_t reqEnd = std::min(s.size(), greetEnd + (want.reqLen ? want.reqLen : s.size()));
  script(*conn, s, greetEnd, reqEnd, cut);
  script(*conn, s, reqEnd, s.size(), cut);
  if (endsInTimeout) conn->read("", timeoutErr);
  Outcome o = run(conn);
  auto same = [&](const Error& got, const Error& exp) {
    if (want.eitherEOF && exp == errUnexpectedEOF) return got == errEOF || got == errUnexpectedEOF;
    return got == exp;
  };
  if (!same(o.shakeErr, want.shakeErr)) abort();
  if (!want.shakeErr) {
    if (!same(o.reqErr, want.reqErr)) abort();
    checkRequest(o, s, want.greetLen);
    if (!o.reqErr && o.req.reqLen != want.reqLen) abort();
  }
  return 0;
}
