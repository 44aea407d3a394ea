// The proxy side of SOCKS5 as this program speaks it: no authentication, one CONNECT request
// with an IPv4, domain or IPv6 destination, and the fixed success reply.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "murkwire/base/error.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/net/stream.hpp"
#include "murkwire/tunnel/address.hpp"
#include "murkwire/tunnel/relaysettings.hpp"

namespace murkwire::local {

inline constexpr uint8_t socksVer5 = 5;
inline constexpr uint8_t socksCmdConnect = 1;

// Buffer sizes: the longest greeting is 2 + 255 bytes, the longest request 7 + 255.
inline constexpr size_t handShakeBufSize = 258;
inline constexpr size_t requestBufSize = 263;

extern const Error errVer;            // "socks version not supported"
extern const Error errCmd;            // "socks command not supported"
extern const Error errAddrType;       // "socks addr type not supported"
extern const Error errAuthExtraData;  // "socks authentication get extra data"
extern const Error errReqExtraData;   // "socks request get extra data"

// Version 5, succeeded, bound address 0.0.0.0 port 2115: the same for every request.
inline constexpr std::array<uint8_t, 10> socksSuccessReply = {5, 0, 0, 1, 0, 0, 0, 0, 0x08, 0x43};

// Reads the greeting (arming settings' read time-out once first) and answers 05 00.
asio::awaitable<Error> handShake(StreamConn& conn, const RelaySettings& settings);

// A CONNECT request as read. It owns the request's bytes, so rawaddr() stays valid as long as
// the request lives (the handler keeps it until createServerConn has returned).
struct Request {
  std::array<uint8_t, requestBufSize> buf{};
  size_t reqLen = 0;
  // The destination as host:port for log lines, a name that holds blanks, control bytes or
  // non-ASCII in quotes with escapes; built only for a debug log that is on, empty otherwise.
  std::string host;

  // Address type, address and port, exactly as the client sent them.
  std::span<const uint8_t> rawaddr() const {
    return reqLen > 3 ? std::span<const uint8_t>(buf.data() + 3, reqLen - 3)
                      : std::span<const uint8_t>();
  }
};

// Reads the request (arming settings' read time-out once first), naming its host when debug is
// on. Writes nothing.
asio::awaitable<Result<Request>> getRequest(StreamConn& conn, const RelaySettings& settings,
                                            DebugLog debug);

}  // namespace murkwire::local
