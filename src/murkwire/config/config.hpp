// The configuration record, the configuration file reader and the merge of the command line
// over the file. Reading and merging only fill records: nothing here sets a process-wide value.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murkwire/base/error.hpp"

namespace murkwire {

// The keys a file is read with: those both programs share, or with murkwire-server's own.
enum class ConfigKeys { shared, server };

struct Config {
  nlohmann::json Server;  // any JSON value; null means no value
  int64_t ServerPort = 0;
  int64_t LocalPort = 0;
  std::string LocalAddress;
  std::string Password;
  std::string Method;
  std::map<std::string, std::string> PortPassword;
  int64_t Timeout = 0;
  std::vector<std::vector<std::string>> ServerPassword;
  // murkwire-server's own keys "metrics" and "access_log", as the file writes them (null when
  // absent; a list or an object empty); the server checks their kind, murkwire-local ignores
  // them.
  nlohmann::json Metrics;
  nlohmann::json AccessLog;

  // Not a file key: true when the record's source named a time-out (-t on the command line, or
  // "timeout" in the file), so that the merge keeps a time-out the user wrote.
  bool timeoutGiven = false;
  // Not a file key: the keys of the file that name no setting, as written, each once, in the
  // order of the file. murkwire-local passes over them; murkwire-server warns.
  std::vector<std::string> unknownKeys;

  // Not a file key: the names of "port_password" in the order of the file, a name given twice
  // listed twice (PortPassword keeps the last of them).
  std::vector<std::string> portPasswordNames;

  // murkwire-server's own keys, read only when ConfigKeys::server is asked for (murkwire-local
  // passes over them as over any unknown key); absent when the file does not name them.
  std::optional<int64_t> ConnectTimeout;       // "connect_timeout", seconds
  std::optional<int64_t> PerSourceHandshakes;  // "per_source_handshakes"
  std::optional<int64_t> PerSourceDials;       // "per_source_dials"
  std::optional<int64_t> ShutdownTimeout;      // "shutdown_timeout", seconds
  std::optional<int64_t> HandshakeTimeout;     // "handshake_timeout", seconds
  std::optional<int64_t> MaxHandshakes;        // "max_handshakes"
  std::optional<int64_t> PerPortDials;         // "per_port_dials"
  std::optional<int64_t> MaxDials;             // "max_dials"

  // The Server setting as a list of address texts: no list when it holds no value. A value of
  // any other kind than a text or a list of texts is the error "Config.Server type error %v",
  // %v naming the kind of the whole value; start-up makes it a fatal line.
  struct ServerArray;
  ServerArray GetServerArray() const;
};

// GetServerArray's result. As a truth value: whether it holds a list.
struct Config::ServerArray : Result<std::optional<std::vector<std::string>>> {
  explicit operator bool() const { return value.has_value(); }
  friend bool operator==(const ServerArray& a, const std::vector<std::string>& b) {
    return a.value == b;
  }
};

// Reads and decodes a configuration file (see decodeConfig). Only regular files and pipes are
// read, up to maxConfigFileSize bytes. A file that does not exist gives an error of kind
// notFound, which configFileMissing recognises: "open <path>: no such file or directory". The
// error texts are the ones "error reading <path>: %v" shows.
Result<Config> loadConfig(const std::string& path, ConfigKeys keys = ConfigKeys::shared);

// loadConfig, in the shape start-up tests: exactly one of the two results is present.
struct ParseConfigResult {
  std::optional<Config> config;
  Error err;
};
ParseConfigResult ParseConfig(const std::string& path, ConfigKeys keys = ConfigKeys::shared);

// True when a loadConfig or ParseConfig error means the file (or a directory on its path)
// does not exist.
bool configFileMissing(const Error& err);

// Lays the values of newer (the command line) over old (the file's record), in place: a
// non-zero integer or non-empty text of newer replaces old's; Server unless newer's is the empty
// text; PortPassword and ServerPassword never. Timeout: newer's when newer.timeoutGiven, else
// old's when old.timeoutGiven, else newer's (the -t default).
void UpdateConfig(Config& old, const Config& newer);

// Decodes the text of a configuration file into a fresh Config (ParseConfig without the file).
// The rules: keys match exactly, else regardless of letter case; unknown keys are ignored (and
// listed in unknownKeys); null leaves a field as it is; the last of duplicate keys wins
// ("port_password" gathers the names of all); integer fields take JSON integers within the signed
// 64-bit range only; only the four JSON white-space bytes; no byte-order mark and nothing after the
// object; the text null alone is an empty object. Nesting deeper than maxConfigDepth is refused.
// Error texts name the fault and its place and never a value; a syntax fault anywhere in the text
// is reported before a value of the wrong kind.
Result<Config> decodeConfig(std::string_view text, ConfigKeys keys = ConfigKeys::shared);

// Limits that keep a hostile file from exhausting memory or stack. Real files are far smaller.
inline constexpr size_t maxConfigFileSize = 256u << 20;
inline constexpr size_t maxConfigDepth = 1000;

}  // namespace murkwire
