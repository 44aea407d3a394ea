// What a server's owner hands to each user: the mw:// URI of a port (-uri) or a ready
// murkwire-local configuration file for it (-client-config), and the checks of the host they
// name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "murkwire/base/error.hpp"

namespace murkwire::server {

// One port of the server, as its user reaches it.
struct UserPort {
  std::string host;  // what users connect to: a host name or an IP address
  int64_t port = 0;
  std::string password;
  std::string method;
};

// What is wrong with host as the host of -uri (option "uri") or -client-config (option
// "client-config"), worded for what was given: nothing, a host with a port, a URI, an IPv6
// address (which murkwire-local's URI cannot carry, though its file can) or a text that is no
// host. Empty when host serves. The texts never repeat a URI, which holds a password.
std::string hostFault(const std::string& option, const std::string& host);

// "mw://BASE64(method:password)@host:port".
std::string uriOf(const UserPort& u);

// The murkwire-local configuration file of the user of one port: server, server_port,
// password and method, listening on 127.0.0.1:1080 (loopback: its SOCKS5 port asks for no
// authentication). A bracketed IPv6 host is written bare. Fails only for a password that is
// not UTF-8, which a JSON text cannot hold.
Result<std::string> clientConfigText(const UserPort& u);

// -client-config's output for ports: with no dir, the one port's file as the text to print;
// with a dir (made, mode 0700, when missing), one file per port there, "client-PORT.json",
// and their paths, one a line, as the text to print. The error names the first fault.
Result<std::string> clientConfigs(const std::vector<UserPort>& ports, const std::string& dir);

// Writes text to path, readable and writable by its owner only (mode 0600, also when the file
// was there before with another mode).
Error writePrivateFile(const std::string& path, const std::string& text);

}  // namespace murkwire::server
