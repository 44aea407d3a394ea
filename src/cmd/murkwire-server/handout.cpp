// The URI and client file of a port, and the host check both share. The file is written with
// nlohmann's writer, which escapes whatever a password holds.
#include "murkwire-server/handout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/ip/address.hpp>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "murkwire/base/quote.hpp"
#include "murkwire/config/base64.hpp"
#include "murkwire/net/hostport.hpp"

namespace murkwire::server {

namespace {

// host without the brackets of "[2001:db8::1]".
std::string unbracketed(const std::string& host) {
  // The size test leaves "[]" as it is, so an empty address never comes out of the brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

bool isIPv6(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address_v6(unbracketed(host), ec);
  return !ec;
}

}  // namespace

std::string hostFault(const std::string& option, const std::string& host) {
  const bool uri = option == "uri";
  const std::string what = uri ? "a host name or IPv4 address" : "a host name or IP address";
  const std::string invalid = "invalid -" + option + " host " + quote(host) + ": ";
  if (host.empty()) return "-" + option + " needs " + what + " that users connect to";
  if (host.find("://") != std::string::npos || host.starts_with("mw:"))
    return "-" + option + " takes " + what + " that users connect to, not a URI" +
           (uri ? " (it prints the URIs)" : "");
  // This comes before the port and character tests because an IPv6 address holds colons, and
  // perhaps brackets, which those would refuse.
  if (isIPv6(host))
    return uri ? invalid +
                     "murkwire-local's URI cannot carry an IPv6 address; give a host name or "
                     "IPv4 address, or hand out the files of -client-config, which can"
               : "";
  // "example.com:8388" gets this more helpful text. A host with an empty port, or one that does
  // not split, falls through to the loop below, which refuses any colon.
  if (auto hp = SplitHostPort(host); !hp.err && !hp.value.port.empty())
    return invalid +
           "give the host alone, without a port: each user's port comes from the "
           "configuration";
  for (unsigned char c : host)
    if (c == ':' || c == '@' || c == '[' || c == ']' || c == '/' || c <= ' ' || c >= 0x7f)
      return invalid + "give " + what;
  return "";
}

std::string uriOf(const UserPort& u) {
  // Only the credentials are encoded, and base64 has no '@', so parseURI finds the right separator
  // at the first one. It splits the decoded text at its first ':', so a password may hold both
  // characters.
  return "mw://" + base64Encode(u.method + ":" + u.password) + "@" + u.host + ":" +
         std::to_string(u.port);
}

Result<std::string> clientConfigText(const UserPort& u) {
  nlohmann::ordered_json j;
  j["server"] = unbracketed(u.host);
  j["server_port"] = u.port;
  j["password"] = u.password;
  j["method"] = u.method;
  j["local_address"] = "127.0.0.1";
  j["local_port"] = 1080;
  Result<std::string> r;
  try {
    // Storing a string does not check its encoding; dump does, and throws on bytes that are not
    // UTF-8.
    r.value = j.dump(2) + "\n";
  } catch (const nlohmann::json::type_error&) {
    r.err = Error("the password of port " + std::to_string(u.port) +
                  " is not UTF-8 text, which a configuration file cannot hold");
  }
  return r;
}

Error writePrivateFile(const std::string& path, const std::string& text) {
  // The mode given here counts only when the file is created. O_NOFOLLOW makes the open fail when
  // path itself is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("open " + path + ": " + sysErrorText(errno));
  Error err;
  // Narrows a file that already existed before any password goes in; if that fails, the loop
  // writes nothing.
  if (::fchmod(fd, 0600) != 0) err = Error("chmod " + path + ": " + sysErrorText(errno));
  // A write may take only part: after 120 of 200 bytes, the next starts at offset 120 with 80
  // left.
  for (size_t off = 0; !err && off < text.size();) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = Error("write " + path + ": " + sysErrorText(errno));
    else
      off += static_cast<size_t>(n);
  }
  // The descriptor is closed on failure too, but an earlier error is the one reported.
  if (::close(fd) != 0 && !err) err = Error("close " + path + ": " + sysErrorText(errno));
  return err;
}

Result<std::string> clientConfigs(const std::vector<UserPort>& ports, const std::string& dir) {
  using R = Result<std::string>;
  if (dir.empty() && ports.size() > 1)
    return R{"", Error(std::to_string(ports.size()) +
                       " ports: give -o DIR, where -client-config writes one file per port")};
  if (dir.empty()) return clientConfigText(ports[0]);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return R{"", Error("mkdir " + dir + ": " + sysErrorText(errno))};
  std::string written;
  for (const UserPort& u : ports) {
    auto text = clientConfigText(u);
    if (text.err) return R{"", text.err};
    const std::string path = dir + "/client-" + std::to_string(u.port) + ".json";
    if (Error err = writePrivateFile(path, text.value)) return R{"", err};
    written += path + "\n";
  }
  return R{std::move(written), Error()};
}

}  // namespace murkwire::server
