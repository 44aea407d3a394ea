// SOCKS5 negotiation: each message is read until its fixed part has arrived, checked, and then
// completed with a read of exactly the missing bytes, so that nothing past it is consumed.
#include "murkwire-local/socks.hpp"

#include "murkwire/tunnel/pipe.hpp"

namespace murkwire::local {

const Error errVer("socks version not supported");
const Error errCmd("socks command not supported");
const Error errAddrType("socks addr type not supported");
const Error errAuthExtraData("socks authentication get extra data");
const Error errReqExtraData("socks request get extra data");

namespace {

// Reads into buf until at least min bytes have arrived and returns the count, which may exceed
// min. The stream's end before any byte is "EOF", after some bytes "unexpected EOF"; other
// errors come back unchanged.
asio::awaitable<Result<size_t>> readAtLeast(StreamConn& conn, std::span<uint8_t> buf, size_t min) {
  size_t n = 0;
  Error err;
  while (n < min && !err) {
    IoResult r = co_await ReadSoon(conn, buf.subspan(n));
    n += r.n;
    err = r.err;
  }
  if (n >= min) {
    err = {};
  } else if (n > 0 && err.isEOF()) {
    err = errUnexpectedEOF;
  }
  co_return Result<size_t>{n, err};
}

// Reads a message of at least min bytes whose full length msgLen(buf) tells once min bytes are
// in: the check's error, tooLong when more than the message arrived, or the missing rest read
// exactly. Returns the message's length.
template <class Check>
asio::awaitable<Result<size_t>> readMessage(StreamConn& conn, const RelaySettings& settings,
                                            std::span<uint8_t> buf, size_t min, Check check,
                                            const Error& tooLong) {
  SetReadTimeout(settings, conn);
  auto [n, err] = co_await readAtLeast(conn, buf, min);
  if (err) co_return Result<size_t>{0, err};
  auto [msgLen, checkErr] = check(buf);
  if (checkErr) co_return Result<size_t>{0, checkErr};
  if (n > msgLen) co_return Result<size_t>{0, tooLong};
  if (n < msgLen) {
    auto rest = co_await readAtLeast(conn, buf.subspan(n, msgLen - n), msgLen - n);
    if (rest.err) co_return Result<size_t>{0, rest.err};
  }
  co_return Result<size_t>{msgLen, {}};
}

// The destination as host:port, for log lines only: a name the client chose is quoted when it
// holds what could forge or break a line.
std::string hostText(const Request& req) { return parseAddr(req.rawaddr()).addr->safeText(); }

}  // namespace

asio::awaitable<Error> handShake(StreamConn& conn, const RelaySettings& settings) {
  std::array<uint8_t, handShakeBufSize> buf;
  auto check = [](std::span<const uint8_t> b) {
    if (b[0] != socksVer5) return Result<size_t>{0, errVer};
    return Result<size_t>{2 + size_t{b[1]}, {}};
  };
  auto msg = co_await readMessage(conn, settings, buf, 2, check, errAuthExtraData);
  if (msg.err) co_return msg.err;
  static constexpr std::array<uint8_t, 2> noAuth = {socksVer5, 0};
  IoResult w = co_await WriteSoon(conn, noAuth);
  co_return w.err;
}

asio::awaitable<Result<Request>> getRequest(StreamConn& conn, const RelaySettings& settings,
                                            DebugLog debug) {
  Result<Request> out;
  auto check = [](std::span<const uint8_t> b) {
    // In this order: version, command, address type.
    if (b[0] != socksVer5) return Result<size_t>{0, errVer};
    if (b[1] != socksCmdConnect) return Result<size_t>{0, errCmd};
    auto addr = addrLen(b.subspan(3));
    if (addr.err) return Result<size_t>{0, errAddrType};
    return Result<size_t>{3 + addr.value, {}};
  };
  auto msg = co_await readMessage(conn, settings, out.value.buf, 5, check, errReqExtraData);
  if (msg.err) co_return Result<Request>{{}, msg.err};
  out.value.reqLen = msg.value;
  if (debug) out.value.host = hostText(out.value);
  co_return out;
}

}  // namespace murkwire::local
