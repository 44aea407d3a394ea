// murkwire-local: start-up, from the command line to the accept loop. Every faulty setting ends
// the process here, before anything listens.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "murkwire-local/debug.hpp"
#include "murkwire-local/local.hpp"
#include "murkwire-local/servers.hpp"
#include "murkwire-local/uri.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/base/notify.hpp"
#include "murkwire/base/util.hpp"
#include "murkwire/config/config.hpp"
#include "murkwire/config/flags.hpp"
#include "murkwire/config/paths.hpp"
#include "murkwire/net/listener.hpp"
#include "murkwire/platform/platform.hpp"
#include "murkwire/tunnel/relaysettings.hpp"

namespace murkwire::local {
namespace {

// A faulty setting: its line on standard error, exit status 1.
[[noreturn]] void failStartup(const std::string& line) { exitOnFault(FatalTo::console, line); }

// Single-server mode can run: a server address, both ports and a password.
bool enoughOptions(const Config& config) {
  const auto& s = config.Server;
  bool hasServer = !s.is_null() && !(s.is_string() && s.get_ref<const std::string&>().empty()) &&
                   !(s.is_array() && s.empty());
  return hasServer && config.ServerPort != 0 && config.LocalPort != 0 && !config.Password.empty();
}

// Whether the Server setting names a list of servers (possibly empty); fatal when it is of a
// wrong kind.
bool serverListed(const Config& config) {
  auto [list, err] = config.GetServerArray();
  if (err) LogFatal(err.message());
  return list.has_value();
}

}  // namespace
}  // namespace murkwire::local

int main(int argc, char** argv) {
  using namespace murkwire;
  using namespace murkwire::local;

  seedRand(static_cast<int64_t>(std::time(nullptr)));
  SetLogOutput(STDOUT_FILENO);

  // argv may be empty when the program is started without even argument zero.
  const std::string program = argc > 0 && argv[0] ? argv[0] : "";
  std::vector<std::string> args = platform::startProcess(argc, argv);

  std::string configFile, cmdServer, cmdURI;
  bool printVer = false;
  Config cmdConfig;

  FlagSet fs(program);
  fs.Bool(&printVer, "version", false, "print version");
  fs.String(&configFile, "c", "config.json", "specify config file");
  fs.String(&cmdServer, "s", "", "server address");
  fs.String(&cmdConfig.LocalAddress, "b", "",
            "local address, listen only to this address if specified");
  fs.String(&cmdConfig.Password, "k", "", "password");
  fs.Int(&cmdConfig.ServerPort, "p", 0, "server port");
  fs.Int(&cmdConfig.Timeout, "t", 300, "timeout in seconds");
  fs.Int(&cmdConfig.LocalPort, "l", 0, "local socks5 proxy port");
  fs.String(&cmdConfig.Method, "m", "", "encryption method, default: aes-256-cfb");
  fs.Bool(&debug.on, "d", false, "print debug message");
  fs.String(&cmdURI, "u", "", "murkwire URI");
  if (Error err = fs.parse(args)) exitOnFault(FatalTo::console, fs.faultText(err), usageExitStatus);
  // The password, alone or inside the URI, is not left readable by other users through ps.
  fs.hideValues(argc, argv, {"k", "u"});
  // A time-out given on the command line wins over the file's; the default 300 does not.
  cmdConfig.timeoutGiven = fs.wasSet("t");

  auto [uriHost, uriErr] = parseURI(cmdURI, cmdConfig);
  if (uriErr) {
    LogPrintf("invalid URI: " + uriErr.message() + "\n");
    exitOnFault(FatalTo::console, fs.usage());
  }
  if (!uriHost.empty()) cmdServer = uriHost;

  if (printVer) {
    PrintVersion();
    return 0;
  }

  cmdConfig.Server = cmdServer;
  SetDebug(debug);

  // A missing config file is looked for beside the program, unless the program was started
  // from the working directory (or by a bare name, through the search path).
  if (!IsFileExists(configFile).value) {
    if (auto beside = fallbackConfigPath(platform::programPath(program))) {
      const std::string oldConfig = configFile;
      configFile = *beside;
      LogPrintf(oldConfig + " not found, try config file " + configFile + "\n");
    }
  }

  Config fileConfig;
  Config* config = &cmdConfig;
  ParseConfigResult parsed = ParseConfig(configFile);
  if (parsed.config) {
    fileConfig = std::move(*parsed.config);
    UpdateConfig(fileConfig, cmdConfig);
    config = &fileConfig;
  } else if (!configFileMissing(parsed.err)) {
    failStartup("error reading " + configFile + ": " + parsed.err.message() + "\n");
  }
  // The relays' settings, from the merged record (the command line's when there is no file).
  RelaySettings relay;
  relay.readTimeout = readTimeoutNanos(config->Timeout);

  if (config->Method.empty()) config->Method = "aes-256-cfb";

  if (config->ServerPassword.empty()) {
    if (!enoughOptions(*config))
      failStartup("must specify server address, password and both server/local port\n");
  } else {
    // Only names what is ignored: the values, a password among them, are never shown.
    if (!config->Password.empty() || config->ServerPort != 0 || serverListed(*config))
      writeStderr("given server_password, ignore server, server_port and password option:\n");
    if (config->LocalPort == 0) failStartup("must specify local port\n");
  }

  ServerTable servers = parseServerConfig(*config);
  servers.debug = debug;
  raiseOpenFileLimit();
  // Sized by the raised limit; lives, as the server table, until the process ends.
  HandshakeBudget greetings(greetingLimits());
  gateAccepts(&greetings);  // counted from each accept
  // Under a service manager that asked for notices: "STOPPING=1" when told to stop.
  notifyStoppingOnSignal();
  run(config->LocalAddress + ":" + std::to_string(config->LocalPort),
      {servers, relay, &greetings, debug});
}
