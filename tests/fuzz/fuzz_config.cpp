// Fuzz target for the configuration file decoder (with the keys both programs read and with
// murkwire-server's own) and the merge of the command line over it: the input is the file's
// text, optionally followed by two NUL bytes and NUL-separated arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "murkwire/config/config.hpp"
#include "murkwire/config/flags.hpp"
#include "murkwire/tunnel/relaysettings.hpp"

using namespace murkwire;
using json = nlohmann::json;

namespace {

bool sameFields(const Config& a, const Config& b) {
  return a.Server == b.Server && a.ServerPort == b.ServerPort && a.LocalPort == b.LocalPort &&
         a.LocalAddress == b.LocalAddress && a.Password == b.Password && a.Method == b.Method &&
         a.PortPassword == b.PortPassword && a.Timeout == b.Timeout &&
         a.ServerPassword == b.ServerPassword && a.timeoutGiven == b.timeoutGiven;
}

// The decoded record written out as a file with the exact keys: it must decode to itself.
void checkRoundTrip(const Config& c) {
  json j = json::object();
  if (!c.Server.is_null()) j["server"] = c.Server;
  if (c.ServerPort) j["server_port"] = c.ServerPort;
  if (c.LocalPort) j["local_port"] = c.LocalPort;
  if (!c.LocalAddress.empty()) j["local_address"] = c.LocalAddress;
  if (!c.Password.empty()) j["password"] = c.Password;
  if (!c.Method.empty()) j["method"] = c.Method;
  if (!c.PortPassword.empty()) j["port_password"] = c.PortPassword;
  if (c.timeoutGiven) j["timeout"] = c.Timeout;
  if (!c.ServerPassword.empty()) j["server_password"] = c.ServerPassword;
  auto again = decodeConfig(j.dump());
  // A number beyond the range of a double is held as infinite, which JSON writes as null.
  Config expect = c;
  expect.Server = json::parse(c.Server.dump());
  if (again.err || !sameFields(expect, again.value)) abort();
}

// The same text read with murkwire-server's own keys: they add settings and faults of their own
// and change nothing else. Its record written out with those keys decodes to itself.
void checkServerKeys(std::string_view text, const Result<Config>& shared) {
  auto server = decodeConfig(text, ConfigKeys::server);
  if (server.err) {
    if (server.err.message().empty()) abort();
    return;
  }
  const Config& c = server.value;
  if (shared.err || !sameFields(shared.value, c) ||
      c.portPasswordNames != shared.value.portPasswordNames)
    abort();
  for (const auto& k : c.unknownKeys)
    if (std::find(shared.value.unknownKeys.begin(), shared.value.unknownKeys.end(), k) ==
        shared.value.unknownKeys.end())
      abort();
  json j = json::object();
  if (c.ConnectTimeout) j["connect_timeout"] = *c.ConnectTimeout;
  if (c.PerSourceHandshakes) j["per_source_handshakes"] = *c.PerSourceHandshakes;
  if (c.PerSourceDials) j["per_source_dials"] = *c.PerSourceDials;
  auto again = decodeConfig(j.dump(), ConfigKeys::server);
  if (again.err || again.value.ConnectTimeout != c.ConnectTimeout ||
      again.value.PerSourceHandshakes != c.PerSourceHandshakes ||
      again.value.PerSourceDials != c.PerSourceDials || !again.value.unknownKeys.empty())
    abort();
}

// GetServerArray: a text or a list of texts as a list, no list for no value, and the type error
// for any other kind.
void checkServerArray(const Config& c) {
  const json& s = c.Server;
  bool texts = s.is_null() || s.is_string();
  if (s.is_array()) {
    texts = true;
    for (const auto& item : s) texts = texts && item.is_string();
  }
  auto list = c.GetServerArray();
  if (!texts) {
    if (!list.err.message().starts_with("Config.Server type error ")) abort();
    return;
  }
  if (list.err || s.is_null() != !list.value.has_value()) abort();
  if (s.is_string() && (list.value->size() != 1 || (*list.value)[0] != s.get<std::string>()))
    abort();
  if (s.is_array() && list.value->size() != s.size()) abort();
}

int64_t expectedReadTimeout(int64_t seconds) {
  constexpr int64_t nanos = 1'000'000'000;
  constexpr int64_t hi = std::numeric_limits<int64_t>::max();
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  if (seconds > hi / nanos) return hi;
  if (seconds < lo / nanos) return lo;
  return seconds * nanos;
}

// The command line as murkwire-local reads it into its own record.
bool commandLine(const std::vector<std::string>& args, Config& cmd) {
  std::string configFile, server, uri;
  bool version = false, debugOn = false;
  FlagSet fs("murkwire-local");
  fs.Bool(&version, "version", false, "print version");
  fs.String(&configFile, "c", "config.json", "specify config file");
  fs.String(&server, "s", "", "server address");
  fs.String(&cmd.LocalAddress, "b", "", "local address");
  fs.String(&cmd.Password, "k", "", "password");
  fs.Int(&cmd.ServerPort, "p", 0, "server port");
  fs.Int(&cmd.Timeout, "t", 300, "timeout in seconds");
  fs.Int(&cmd.LocalPort, "l", 0, "local socks5 proxy port");
  fs.String(&cmd.Method, "m", "", "encryption method");
  fs.Bool(&debugOn, "d", false, "print debug message");
  fs.String(&uri, "u", "", "URI");
  if (fs.parse(args)) return false;
  cmd.timeoutGiven = fs.wasSet("t");
  cmd.Server = server;
  return true;
}

void checkMerge(const Config& file, const Config& cmd) {
  Config merged = file;
  UpdateConfig(merged, cmd);
  auto pick = [](const auto& newer, const auto& old, bool useNewer) {
    return useNewer ? newer : old;
  };
  const bool emptyServer =
      cmd.Server.is_string() && cmd.Server.get_ref<const std::string&>().empty();
  Config expect = file;
  expect.Server = pick(cmd.Server, file.Server, !emptyServer);
  expect.ServerPort = pick(cmd.ServerPort, file.ServerPort, cmd.ServerPort != 0);
  expect.LocalPort = pick(cmd.LocalPort, file.LocalPort, cmd.LocalPort != 0);
  expect.LocalAddress = pick(cmd.LocalAddress, file.LocalAddress, !cmd.LocalAddress.empty());
  expect.Password = pick(cmd.Password, file.Password, !cmd.Password.empty());
  expect.Method = pick(cmd.Method, file.Method, !cmd.Method.empty());
  expect.Timeout = pick(cmd.Timeout, file.Timeout, cmd.timeoutGiven || !file.timeoutGiven);
  expect.timeoutGiven = file.timeoutGiven || cmd.timeoutGiven;
  if (!sameFields(merged, expect)) abort();
  if (readTimeoutNanos(merged.Timeout) != expectedReadTimeout(merged.Timeout)) abort();
  checkServerArray(merged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view text = in, rest;
  bool hasArgs = false;
  if (size_t sep = in.find(std::string_view("\0\0", 2)); sep != std::string_view::npos) {
    text = in.substr(0, sep);
    rest = in.substr(sep + 2);
    hasArgs = true;
  }

  auto decoded = decodeConfig(text);
  checkServerKeys(text, decoded);
  if (decoded.err) {
    if (decoded.err.message().empty()) abort();
    return 0;
  }
  const Config& file = decoded.value;
  checkRoundTrip(file);
  checkServerArray(file);
  if (!hasArgs) return 0;

  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); i++) {
    if (i == rest.size() || rest[i] == '\0') {
      if (i > start) args.emplace_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  Config cmd;
  if (commandLine(args, cmd)) checkMerge(file, cmd);
  return 0;
}
