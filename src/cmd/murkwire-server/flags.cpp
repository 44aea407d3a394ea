// murkwire-server's options as the option parser takes them, with the defaults that show in the
// usage text; which ones were given decides what the file may still set.
#include "murkwire-server/flags.hpp"

#include <vector>

#include "murkwire/config/flags.hpp"

namespace murkwire::server {

Invocation parseFlags(int argc, char** argv) {
  Invocation inv;
  CommandLine& cmd = inv.cmd;
  std::string bindAddr, password, method;
  int64_t port = 0, timeout = 0;
  bool debug = false;
  FlagSet flags(argc > 0 ? argv[0] : "murkwire-server");
  flags.Bool(&inv.printVersion, "version", false, "print version");
  flags.String(&cmd.configFile, "c", "", "config file (JSON), the command line laid over it");
  flags.String(&bindAddr, "b", "", "bind address, listen only to this address if specified");
  flags.Int(&port, "p", 0, "server port");
  flags.String(&password, "k", "",
               "password (default: the environment variable MURKWIRE_PASSWORD)");
  flags.String(&method, "m", defaultMethod, "encryption method");
  flags.Int(&timeout, "t", 300, "timeout in seconds");
  flags.Int(&cmd.connectTimeout, "connect-timeout", 10,
            "seconds a destination's lookup and connect may take (0 = none)");
  flags.Int(&cmd.perSourceHandshakes, "per-source-handshakes", 256,
            "connections one source address may have before their dial (0 = no cap)");
  flags.Int(&cmd.perSourceDials, "per-source-dials", 0,
            "dials one source address may have pending (0 = no cap)");
  flags.Int(&cmd.handshakeTimeout, "handshake-timeout", 15,
            "seconds a client has to send its address header, and a refused one is held (0 = the "
            "-t timeout)");
  flags.Int(&cmd.maxHandshakes, "max-handshakes", 0,
            "connections before their dial on all ports together, the oldest closed when a new "
            "one comes (0 = half the open-file limit)");
  flags.Int(&cmd.perPortDials, "per-port-dials", 4096,
            "dials the clients of one port may have pending (0 = no cap)");
  flags.Int(&cmd.maxDials, "max-dials", 0,
            "dials pending on all ports together (0 = a quarter of the open-file limit)");
  flags.Int(&cmd.shutdownTimeout, "shutdown-timeout", 5,
            "seconds a stop gives open connections to end before it resets them (0 = reset at "
            "once)");
  flags.Bool(&debug, "d", false, "print debug message");
  flags.Bool(&cmd.allowPrivate, "allow-private", false,
             "allow destinations in loopback, private and link-local networks");
  flags.String(&cmd.metrics, "metrics", "",
               "serve metrics at http://ADDR:PORT/metrics (ADDR: 127.0.0.1 when left out)");
  flags.Bool(&cmd.accessLog, "access-log", false, "log a line for every connection when it ends");
  flags.String(&inv.uriHost, "uri", "",
               "print the mw:// URI of each port for users who reach this server at this host, "
               "then exit (chacha20-ietf recommended for new servers: -m chacha20-ietf)");
  flags.String(&inv.clientHost, "client-config", "",
               "write a murkwire-local configuration file for each port, for users who reach "
               "this server at this host, then exit");
  flags.String(&inv.clientDir, "o", "",
               "directory for the files of -client-config (default: standard output, one port)");
  flags.Bool(&inv.check, "check", false,
             "read and check the configuration, print \"configuration ok\" or the first fault, "
             "then exit");
  flags.String(&inv.replayState, "replay-state", "",
               "file that keeps the replay filter across restarts (written every minute and at "
               "exit)");
  flags.String(&cmd.shared, "replay-shared", "",
               "Redis URL of a replay memory shared with the other servers of one password "
               "(redis://127.0.0.1:6379/0, unix:///path)");
  flags.String(&cmd.sharedPolicy, "replay-shared-policy", "open",
               "while Redis is away: open (serve on the local replay memory) or closed (refuse "
               "new connections)");
  flags.Int(&cmd.sharedTimeout, "replay-shared-timeout", 0,
            "milliseconds a new connection waits for the shared replay memory (0 = its measured "
            "round trip plus 5)");
  flags.Int(&cmd.sharedMemory, "replay-shared-memory", 43,
            "MiB of Redis memory the shared replay memory takes for each port");
  flags.String(&cmd.sharedPasswordFile, "replay-shared-password-file", "",
               "file holding Redis's password (default: the environment variable "
               "MURKWIRE_REDIS_PASSWORD)");
  if (Error err = flags.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)))
    exitOnFault(FatalTo::console, flags.faultText(err), usageExitStatus);
  flags.hideValues(argc, argv, {"k"});

  cmd.config.Server = bindAddr;
  cmd.config.ServerPort = port;
  cmd.config.Password = password;
  // The defaults of -m and -t do not replace what the file says.
  cmd.config.Method = flags.wasSet("m") ? method : "";
  cmd.config.Timeout = timeout;
  cmd.config.timeoutGiven = flags.wasSet("t");
  cmd.debug = DebugLog{debug};
  cmd.connectTimeoutGiven = flags.wasSet("connect-timeout");
  cmd.handshakesGiven = flags.wasSet("per-source-handshakes");
  cmd.dialsGiven = flags.wasSet("per-source-dials");
  cmd.shutdownTimeoutGiven = flags.wasSet("shutdown-timeout");
  cmd.handshakeTimeoutGiven = flags.wasSet("handshake-timeout");
  cmd.maxHandshakesGiven = flags.wasSet("max-handshakes");
  cmd.perPortDialsGiven = flags.wasSet("per-port-dials");
  cmd.maxDialsGiven = flags.wasSet("max-dials");
  cmd.sharedGiven = flags.wasSet("replay-shared");
  cmd.sharedPolicyGiven = flags.wasSet("replay-shared-policy");
  cmd.sharedTimeoutGiven = flags.wasSet("replay-shared-timeout");
  cmd.sharedMemoryGiven = flags.wasSet("replay-shared-memory");
  cmd.sharedPasswordFileGiven = flags.wasSet("replay-shared-password-file");
  inv.uriGiven = flags.wasSet("uri");
  inv.clientConfigGiven = flags.wasSet("client-config");
  inv.dirGiven = flags.wasSet("o");
  inv.replayStateGiven = flags.wasSet("replay-state");
  return inv;
}

}  // namespace murkwire::server
