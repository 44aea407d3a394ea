// The plan from the file and the command line: the users and their ports, the layered settings
// in seconds and counts, and the keys of the server alone, each checked with the line it fails
// with.
#include "murkwire-server/plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

#include "murkwire-server/scrape.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/base/quote.hpp"
#include "murkwire/base/util.hpp"
#include "murkwire/config/jsonreader.hpp"

namespace murkwire::server {

namespace {

// Where the password comes from when neither -k nor the file gives one: the environment,
// which other users of the machine cannot read, unlike the command line.
constexpr const char* passwordEnv = "MURKWIRE_PASSWORD";
// And Redis's, for the shared replay memory, when no file names it.
constexpr const char* redisPasswordEnv = "MURKWIRE_REDIS_PASSWORD";

constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

// The port of a port_password key: decimal digits only, 1 to 65535. The key is not shown: in
// a file whose entries have port and password swapped it is a password.
Result<int64_t> portOfKey(const std::string& key, size_t entry) {
  const auto [port, fault] = parseDecimal(key);
  if (key.starts_with('+') || key.starts_with('-') || fault != Decimal::Fault::none || port < 1 ||
      port > 65535)
    return {0, Error("invalid port in entry " + std::to_string(entry) +
                     " of port_password: a port is a number from 1 to 65535")};
  return {port, Error()};
}

// The users as configured: every port of port_password, or the one server_port and password.
Result<std::vector<PortUser>> portUsers(const Config& config) {
  using R = Result<std::vector<PortUser>>;
  std::vector<PortUser> users;
  if (config.PortPassword.empty()) {
    if (config.ServerPort == 0 || config.Password.empty())
      return R{{}, Error("must specify server port and password")};
    if (config.ServerPort < 0 || config.ServerPort > 65535)
      return R{{}, Error("invalid server port " + std::to_string(config.ServerPort))};
    users.push_back({config.ServerPort, config.Password});
    return R{std::move(users), Error()};
  }
  // Only names what is ignored: the values, a password among them, are never shown.
  if (config.ServerPort != 0 || !config.Password.empty())
    writeStderr(Priority::warning, "given port_password, ignore server_port and password option\n");
  // In the file's order, repeats included: the reader keeps only the last of a name given twice,
  // which would lock the first user out without a word.
  for (size_t i = 0; i < config.portPasswordNames.size(); i++) {
    const std::string& key = config.portPasswordNames[i];
    auto [port, err] = portOfKey(key, i + 1);
    if (err) return R{{}, err};
    for (const PortUser& u : users)
      if (u.port == port)
        return R{{}, Error("port " + std::to_string(port) + " given twice in port_password")};
    const std::string& password = config.PortPassword.at(key);
    if (password.empty()) return R{{}, Error("empty password for port " + std::to_string(port))};
    users.push_back({port, password});
  }
  std::sort(users.begin(), users.end(),
            [](const PortUser& a, const PortUser& b) { return a.port < b.port; });
  return R{std::move(users), Error()};
}

// The address to listen on: the file's "server" text, or -b laid over it.
Result<std::string> listenHost(const Config& config) {
  if (config.Server.is_null()) return {"", Error()};
  if (!config.Server.is_string())
    return {"", Error("server must be a text: the address to listen on")};
  return {config.Server.get<std::string>(), Error()};
}

// Warns, as ssh does about key files, when users other than its owner can read the
// configuration file (it holds passwords) or write it (and so put passwords of their own in).
void warnIfOthersCanUse(const std::string& path, bool holdsPasswords) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const bool readable = holdsPasswords && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!readable && !writable) return;
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const char* can = readable && writable ? "can be read and written"
                    : readable           ? "can be read"
                                         : "can be written";
  writeStderr(Priority::warning,
              "warning: " + path + " holds passwords and " + can + " by other users (mode " + mode +
                  "); make it readable by its owner only: chmod 600 " + path + "\n");
}

// Names the keys of the file that no setting takes, such as a misspelt one, which would
// otherwise pass unseen or surface as a missing setting.
void warnUnknownKeys(const std::string& path, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::string names;
  for (const std::string& k : keys) names += (names.empty() ? "" : ", ") + quote(k);
  writeStderr(Priority::warning, "warning: " + path + ": unknown key" +
                                     (keys.size() > 1 ? "s " : " ") + names + " ignored\n");
}

// A server key of the wrong kind, worded as the file reader words the others.
Error wrongKind(const std::string& file, const char* key, const nlohmann::json& v,
                const char* expected) {
  return Error("error reading " + file + ": wrong kind of value for key \"" + key + "\": found " +
               v.type_name() + ", expected " + expected);
}

// A setting in seconds or a count: the command line's when given, else the file's, else def.
int64_t layer(bool given, int64_t cmdValue, const std::optional<int64_t>& file, int64_t def) {
  return given ? cmdValue : file ? *file : def;
}

// The keys of the server alone as the project's event reader meets them: a handler of a few
// dozen lines keeps the matching of the record's keys (any letter case, the last one winning,
// the top level only), which a document model would lose by folding keys into a map.
class ServerKeys : public JsonHandler {
 public:
  // By the key's name in lower case: a text's or a number's text, and whether it was a text.
  struct Value {
    std::string text;
    bool isText = false;
    bool wrongKind = false;  // a boolean, an object or an array
  };
  std::map<std::string, Value> values;

  void null() override { take(nullptr, false, true); }
  void boolean(bool) override { take(nullptr, false, false); }
  void number(std::string_view n) override {
    std::string t(n);
    take(&t, false, false);
  }
  void string(std::string&& v) override { take(&v, true, false); }
  void key(std::string&& k) override {
    if (depth_ == 1 && isServerKey(k)) {
      for (char& c : k) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      mine_ = std::move(k);
    } else {
      mine_.clear();
    }
  }
  void startObject() override { open(); }
  void endObject() override { depth_--; }
  void startArray() override { open(); }
  void endArray() override { depth_--; }

 private:
  void open() {
    if (depth_ == 1 && !mine_.empty()) values[mine_] = Value{"", false, true};
    mine_.clear();
    depth_++;
  }
  // A scalar: the key's value when it stands in the top-level object under the key.
  void take(std::string* text, bool isText, bool isNull) {
    if (depth_ != 1 || mine_.empty()) return;
    std::string k = std::move(mine_);
    mine_.clear();
    if (isNull) {
      values.erase(k);
      return;
    }
    values[k] = text ? Value{std::move(*text), isText, false} : Value{"", false, true};
  }

  int depth_ = 0;
  std::string mine_;
};

// The file's server keys; none when it cannot be read (it was read and checked once already).
ServerKeys serverKeysOf(const std::string& path) {
  ServerKeys k;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return k;
  std::string text;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  readJson(text, k, maxConfigDepth);
  return k;
}

constexpr std::string_view serverKeyNames[] = {
    "replay_state",          "replay_shared",        "replay_shared_policy",
    "replay_shared_timeout", "replay_shared_memory", "replay_shared_password_file"};

}  // namespace

bool isServerKey(std::string_view k) {
  for (std::string_view name : serverKeyNames)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        }))
      return true;
  return false;
}

Result<std::string> fileReplayState(const std::string& path) {
  ServerKeys k = serverKeysOf(path);
  auto it = k.values.find("replay_state");
  if (it == k.values.end()) return {"", Error()};
  if (!it->second.isText)
    return {"", Error("error reading " + path + ": replay_state must be a text: a file name")};
  return {it->second.text, Error()};
}

namespace {

// The fleet's shared replay memory: the command line's settings laid over the file's, the URL
// read, the password taken from its file or the environment, never from the command line.
Error sharedPlan(const CommandLine& cmd, Plan& plan) {
  ServerKeys file;
  if (!cmd.configFile.empty()) file = serverKeysOf(cmd.configFile);
  auto text = [&](const char* key, bool given, const std::string& value,
                  std::string* out) -> Error {
    if (given) {
      *out = value;
      return {};
    }
    auto it = file.values.find(key);
    if (it == file.values.end()) return {};
    if (!it->second.isText)
      return Error("error reading " + cmd.configFile + ": " + key + " must be a text");
    *out = it->second.text;
    return {};
  };
  auto number = [&](const char* key, bool given, int64_t value, int64_t* out) -> Error {
    if (given) {
      *out = value;
      return {};
    }
    auto it = file.values.find(key);
    if (it == file.values.end()) return {};
    const auto [n, fault] = parseDecimal(it->second.text);
    if (it->second.isText || it->second.wrongKind || fault != Decimal::Fault::none)
      return Error("error reading " + cmd.configFile + ": " + key + " must be a whole number");
    *out = n;
    return {};
  };
  std::string policy = "open", passwordFile;
  if (Error e = text("replay_shared", cmd.sharedGiven, cmd.shared, &plan.sharedUrl)) return e;
  if (Error e = text("replay_shared_policy", cmd.sharedPolicyGiven, cmd.sharedPolicy, &policy))
    return e;
  if (Error e = text("replay_shared_password_file", cmd.sharedPasswordFileGiven,
                     cmd.sharedPasswordFile, &passwordFile))
    return e;
  if (Error e = number("replay_shared_timeout", cmd.sharedTimeoutGiven, cmd.sharedTimeout,
                       &plan.sharedTimeoutMs))
    return e;
  if (Error e =
          number("replay_shared_memory", cmd.sharedMemoryGiven, cmd.sharedMemory, &plan.sharedMiB))
    return e;
  if (policy != "open" && policy != "closed")
    return Error("invalid replay_shared_policy " + quote(policy) + ": open or closed");
  plan.sharedClosed = policy == "closed";
  if (plan.sharedTimeoutMs < 0 || plan.sharedTimeoutMs > 60000)
    return Error("invalid replay_shared_timeout " + std::to_string(plan.sharedTimeoutMs) +
                 ": milliseconds from 0 (automatic) to 60000");
  if (plan.sharedMiB < 1 || plan.sharedMiB > 65536)
    return Error("invalid replay_shared_memory " + std::to_string(plan.sharedMiB) +
                 ": MiB a port, from 1 to 65536");
  if (plan.sharedUrl.empty()) return {};
  if (std::string why = parseRedisUrl(plan.sharedUrl, &plan.sharedTarget); !why.empty())
    return Error("invalid replay_shared URL: " + why);
  if (!passwordFile.empty()) {
    std::FILE* f = std::fopen(passwordFile.c_str(), "rb");
    if (!f)
      return Error("replay_shared_password_file " + passwordFile + ": " +
                   sysErrorText(std::error_code(errno, std::generic_category())));
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    plan.sharedPassword.assign(buf, n);
    while (!plan.sharedPassword.empty() &&
           (plan.sharedPassword.back() == '\n' || plan.sharedPassword.back() == '\r'))
      plan.sharedPassword.pop_back();
    warnIfOthersCanUse(passwordFile, true);
  } else if (const char* env = std::getenv(redisPasswordEnv)) {
    plan.sharedPassword = env;
  }
  return {};
}

}  // namespace

Result<Plan> loadPlan(const CommandLine& cmd) {
  using R = Result<Plan>;
  Config config = cmd.config;
  if (!cmd.configFile.empty()) {
    auto [loaded, err] = loadConfig(cmd.configFile, ConfigKeys::server);
    if (err) return R{{}, Error("error reading " + cmd.configFile + ": " + err.message())};
    std::erase_if(loaded.unknownKeys, isServerKey);
    warnUnknownKeys(cmd.configFile, loaded.unknownKeys);
    warnIfOthersCanUse(cmd.configFile, !loaded.Password.empty() || !loaded.PortPassword.empty());
    config = std::move(loaded);
    UpdateConfig(config, cmd.config);
  }
  if (const char* env = std::getenv(passwordEnv);
      config.Password.empty() && config.PortPassword.empty() && env)
    config.Password = env;
  if (config.Method.empty()) config.Method = defaultMethod;

  Plan plan;
  plan.perPort = !config.PortPassword.empty();
  auto [users, usersErr] = portUsers(config);
  if (usersErr) return R{{}, usersErr};
  plan.users = std::move(users);
  if (config.Timeout < 0 || config.Timeout > maxSeconds)
    return R{{}, Error("invalid timeout " + std::to_string(config.Timeout))};
  plan.timeout = config.Timeout;
  auto [host, hostErr] = listenHost(config);
  if (hostErr) return R{{}, hostErr};
  plan.host = std::move(host);
  plan.method = config.Method;
  plan.connectSeconds =
      layer(cmd.connectTimeoutGiven, cmd.connectTimeout, config.ConnectTimeout, 10);
  if (plan.connectSeconds < 0 || plan.connectSeconds > maxSeconds)
    return R{{}, Error("invalid connect timeout " + std::to_string(plan.connectSeconds))};
  plan.handshakeCap =
      layer(cmd.handshakesGiven, cmd.perSourceHandshakes, config.PerSourceHandshakes, 256);
  plan.dialCap = layer(cmd.dialsGiven, cmd.perSourceDials, config.PerSourceDials, 0);
  if (plan.handshakeCap < 0)
    return R{{}, Error("invalid per-source handshakes " + std::to_string(plan.handshakeCap))};
  if (plan.dialCap < 0)
    return R{{}, Error("invalid per-source dials " + std::to_string(plan.dialCap))};
  plan.shutdownSeconds =
      layer(cmd.shutdownTimeoutGiven, cmd.shutdownTimeout, config.ShutdownTimeout, 5);
  if (plan.shutdownSeconds < 0 || plan.shutdownSeconds > maxSeconds)
    return R{{}, Error("invalid shutdown timeout " + std::to_string(plan.shutdownSeconds))};
  plan.handshakeSeconds =
      layer(cmd.handshakeTimeoutGiven, cmd.handshakeTimeout, config.HandshakeTimeout, 15);
  if (plan.handshakeSeconds < 0 || plan.handshakeSeconds > maxSeconds)
    return R{{}, Error("invalid handshake timeout " + std::to_string(plan.handshakeSeconds))};
  plan.maxHandshakes = layer(cmd.maxHandshakesGiven, cmd.maxHandshakes, config.MaxHandshakes, 0);
  if (plan.maxHandshakes < 0)
    return R{{}, Error("invalid max handshakes " + std::to_string(plan.maxHandshakes))};
  plan.portDialCap = layer(cmd.perPortDialsGiven, cmd.perPortDials, config.PerPortDials, 4096);
  if (plan.portDialCap < 0)
    return R{{}, Error("invalid per-port dials " + std::to_string(plan.portDialCap))};
  plan.maxDials = layer(cmd.maxDialsGiven, cmd.maxDials, config.MaxDials, 0);
  if (plan.maxDials < 0) return R{{}, Error("invalid max dials " + std::to_string(plan.maxDials))};
  plan.allowPrivate = cmd.allowPrivate;

  std::string metricsText = cmd.metrics;
  if (metricsText.empty() && !config.Metrics.is_null()) {
    if (!config.Metrics.is_string())
      return R{{}, wrongKind(cmd.configFile, "metrics", config.Metrics, "string")};
    metricsText = config.Metrics.get<std::string>();
  }
  if (!metricsText.empty()) {
    auto [addr, err] = metricsListenAddr(metricsText);
    if (err) return R{{}, err};
    plan.metrics = std::move(addr);
  }
  plan.accessLog = cmd.accessLog;
  if (!cmd.accessLog && !config.AccessLog.is_null()) {
    if (!config.AccessLog.is_boolean())
      return R{{}, wrongKind(cmd.configFile, "access_log", config.AccessLog, "boolean")};
    plan.accessLog = config.AccessLog.get<bool>();
  }
  if (Error e = sharedPlan(cmd, plan)) return R{{}, e};
  return R{std::move(plan), Error()};
}

}  // namespace murkwire::server
