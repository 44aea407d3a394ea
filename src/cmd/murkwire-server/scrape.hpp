// The metrics endpoint: a small HTTP/1.1 responder that answers GET /metrics with the
// registry's Prometheus text and closes each connection after one answer.
#pragma once

#include <memory>
#include <string>

#include "murkwire/base/error.hpp"
#include "murkwire/net/stream.hpp"  // Asio, after the standard headers

namespace murkwire::server {

// The address the endpoint listens on for the text of -metrics: "HOST:PORT", ":PORT" or "PORT",
// the last two on 127.0.0.1. Errors name the text: "invalid metrics address \"x\": ...".
Result<std::string> metricsListenAddr(const std::string& text);

// Listens on addr ("host:port") in ctx and serves the endpoint there for as long as ctx runs:
// 16 clients at a time, at most 4 from one source (an IPv4 address, an IPv6 /64), each given
// one second for its request head; a new client takes the slot of the oldest request still
// unfinished (its source's own when the source holds 4), so idle connections cannot shut
// scrapers out. Anything but GET or HEAD of /metrics gets an error status. It logs
// metricsExposureWarning's line when the address is not a loopback one. An error when it cannot
// listen.
Error serveMetrics(asio::io_context& ctx, const std::string& addr);

// The warning line for an endpoint bound at bound, empty when bound is a loopback address
// (127.0.0.0/8, ::1, or IPv4 loopback mapped into IPv6).
std::string metricsExposureWarning(const asio::ip::tcp::endpoint& bound);

// The answer to one request, status line to body, for the request's bytes up to the blank
// line that ends its header.
std::string metricsResponse(std::string_view request);

}  // namespace murkwire::server
