// murkwire-server run from a configuration file: one listener and password per port, the
// command line over the file, the warning about a file others can read, -uri, and the refusal
// of a connection played back byte for byte.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/never_accepts.hpp"
#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire::testing;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// True when a client with method and password reaches the echo origin through port.
bool echoesThrough(uint16_t port, const std::string& method, const std::string& password,
                   const EchoOrigin& echo) {
  TunnelPeer p(Socket::connectTo(port), method, password);
  return p.ok() && p.send(headerToLoopback(echo.port(), "ping")) && p.recvPlain(4) == text("ping");
}

std::string writeConfig(const TempDir& dir, const std::string& json, mode_t mode = 0600) {
  std::string path = dir.write("server.json", json);
  chmod(path.c_str(), mode);
  return path;
}

// murkwire-server with -c path and extra arguments; the file names the first port that
// ports() gives, the others come from freePorts.
struct FileServer {
  std::unique_ptr<Process> proc;
  std::vector<uint16_t> ports;
};
FileServer startFromFile(const TempDir& dir, size_t portCount,
                         const std::function<std::string(const std::vector<uint16_t>&)>& json,
                         std::vector<std::string> extra = {}, mode_t mode = 0600) {
  FileServer s;
  uint16_t first = 0;
  s.proc = startOnFreePort(
      MURKWIRE_SERVER_BIN,
      [&](uint16_t p) {
        s.ports = {p};
        for (uint16_t q : freePorts(portCount - 1)) s.ports.push_back(q);
        std::vector<std::string> v = {"-c", writeConfig(dir, json(s.ports), mode)};
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
      },
      serverReady, &first);
  for (uint16_t p : s.ports)
    s.proc->waitForOutput("starting murkwire server at 127.0.0.1:" + std::to_string(p) + " ...");
  return s;
}

std::string twoUsers(const std::vector<uint16_t>& p) {
  return R"({"server": "127.0.0.1", "method": "aes-128-cfb", "port_password": {")" +
         std::to_string(p[0]) + R"(": "alice-secret", ")" + std::to_string(p[1]) +
         R"(": "bob-secret"}})";
}

// Each port serves its own user; alice's bytes on bob's port decipher to a header of an
// unknown type and the connection closes undialled. (Her IV is drawn until that is so, so that
// the server never dials what her header deciphers to under bob's key.)
TEST(ServerFile, EachPortServesItsOwnPassword) {
  TempDir dir;
  EchoOrigin echo;
  FileServer s = startFromFile(dir, 2, twoUsers, {"-allow-private"});
  ASSERT_TRUE(s.proc->running()) << s.proc->out() << s.proc->err();
  const std::string& out = s.proc->out();
  EXPECT_EQ(countOf(out, "starting murkwire server at 127.0.0.1:"), 2u) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_EQ(s.proc->err(), "");  // a file of mode 0600 gets no warning

  EXPECT_TRUE(echoesThrough(s.ports[0], "aes-128-cfb", "alice-secret", echo)) << out;
  EXPECT_TRUE(echoesThrough(s.ports[1], "aes-128-cfb", "bob-secret", echo)) << out;
  ASSERT_EQ(echo.accepted(), 2);

  for (int tries = 0;; tries++) {
    ASSERT_LT(tries, 1000);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket capture(pair[1]);
    TunnelPeer alice(Socket(pair[0]), "aes-128-cfb", "alice-secret");
    Bytes header = headerToLoopback(echo.port());
    ASSERT_TRUE(alice.send(header));
    Bytes wire = capture.recvExact(alice.ivLen() + header.size());
    TunnelPeer asBob(Socket(), "aes-128-cfb", "bob-secret");  // deciphers only
    const uint8_t type = asBob.decipher(wire).at(0);
    if (type == 1 || type == 3 || type == 4) continue;

    Socket c = Socket::connectTo(s.ports[1]);
    ASSERT_TRUE(c.sendAll(wire));
    shutdown(c.fd(), SHUT_WR);  // a refused client is held until it closes
    EXPECT_TRUE(c.waitClosed(10s));
    EXPECT_TRUE(s.proc->waitForOutput("unsupported address type " + std::to_string(type) +
                                      " (wrong password or method for this port?)"))
        << s.proc->out();
    break;
  }
  EXPECT_EQ(echo.accepted(), 2);
}

// -p, -k and -m over the file's server_port, password and method; the file's time-out holds
// while -t is not given.
TEST(ServerFile, CommandLineOverTheFile) {
  TempDir dir;
  EchoOrigin echo;
  uint16_t port = 0;
  auto server = startOnFreePort(
      MURKWIRE_SERVER_BIN,
      [&](uint16_t p) {
        std::string path = writeConfig(
            dir, R"({"server": "127.0.0.1", "server_port": )" + std::to_string(freePort()) +
                     R"(, "password": "from-file", "method": "rc4-md5", "timeout": 1})");
        return std::vector<std::string>{
            "-c", path, "-p", std::to_string(p), "-k", "from-command-line", "-allow-private"};
      },
      serverReady, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  EXPECT_NE(server->out().find("at 127.0.0.1:" + std::to_string(port) + " ..."), std::string::npos);
  EXPECT_EQ(countOf(server->out(), "starting murkwire server"), 1u);
  EXPECT_TRUE(echoesThrough(port, "rc4-md5", "from-command-line", echo)) << server->out();

  // A client silent after its header is cut by the file's time-out of one second.
  TunnelPeer silent(Socket::connectTo(port), "rc4-md5", "from-command-line");
  ASSERT_TRUE(silent.send(headerToLoopback(echo.port())));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.socket().waitClosed(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(ServerFile, WarnsWhenOthersCanReadOrWriteIt) {
  TempDir dir;
  struct Case {
    mode_t mode;
    const char* can;
  } cases[] = {{0644, "can be read"},    {0640, "can be read"},
               {0604, "can be read"},    {0602, "can be written"},
               {0620, "can be written"}, {0666, "can be read and written"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FileServer s = startFromFile(dir, 2, twoUsers, {}, c.mode);
    ASSERT_TRUE(s.proc->running()) << s.proc->out() << s.proc->err();
    EXPECT_NE(s.proc->err().find("warning: " + dir.file("server.json") + " holds passwords and " +
                                 c.can + " by other users"),
              std::string::npos)
        << s.proc->err();
    EXPECT_EQ((s.proc->out() + s.proc->err()).find("secret"), std::string::npos);
  }
}

TEST(ServerFile, FaultsEndTheStartWithALine) {
  TempDir dir;
  struct Case {
    const char* json;
    const char* line;  // the start of the first line on standard error
  } cases[] = {
      {R"({"port_password": {"0": "x"}})", "invalid port in entry 1 of port_password: a port is"},
      {R"({"port_password": {"65536": "x"}})", "invalid port in entry 1 of port_password"},
      {R"({"port_password": {"+80": "x"}})", "invalid port in entry 1 of port_password"},
      {R"({"port_password": {"http": "x"}})", "invalid port in entry 1 of port_password"},
      // Port and password swapped: the key is a password and is not shown.
      {R"({"port_password": {"8381": "x", "secret-pass": "8382"}})",
       "invalid port in entry 2 of port_password"},
      {R"({"port_password": {"8388": ""}})", "empty password for port 8388"},
      {R"({"port_password": {"8388": "x", "08388": "y"}})",
       "port 8388 given twice in port_password"},
      {R"({"port_password": {"8381": "secret-a", "8381": "secret-b"}})",
       "port 8381 given twice in port_password"},
      {R"({"port_password": {"8381": "secret-a"}, "port_password": {"8381": "secret-b"}})",
       "port 8381 given twice in port_password"},
      {R"({"server_port": 8388, "password": "x", "connect_timeout": -1})",
       "invalid connect timeout -1"},
      {R"({"server_port": 8388, "password": "x", "connect_timeout": "10"})", "error reading "},
      {R"({"server_port": 8388, "password": "x", "per_source_handshakes": -1})",
       "invalid per-source handshakes -1"},
      {R"({"server_port": 8388, "password": "x", "per_source_dials": -2})",
       "invalid per-source dials -2"},
      {R"({"server_port": 8388, "password": "x", "handshake_timeout": -1})",
       "invalid handshake timeout -1"},
      {R"({"server_port": 8388, "password": "x", "handshake_timeout": 1.5})", "error reading "},
      {R"({"server_port": 8388, "password": "x", "max_handshakes": -1})",
       "invalid max handshakes -1"},
      {R"({"server_port": 8388, "password": "x", "per_port_dials": -3})",
       "invalid per-port dials -3"},
      {R"({"server_port": 8388, "password": "x", "max_dials": -4})", "invalid max dials -4"},
      {R"({"server": ["a", "b"], "server_port": 8388, "password": "x"})", "server must be a text"},
      {R"({"server_port": 8388})", "must specify server port and password"},
      {R"({"server_port": 8388, "password": "x", "method": "aes-512-cfb"})",
       "Failed generating ciphers:Unsupported encryption method: aes-512-cfb"},
      {R"({"server_port": 8388, "password": "x", "timeout": -5})", "invalid timeout -5"},
      {R"({"server_port": 8388, "password": "x",})", "error reading "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Process p(MURKWIRE_SERVER_BIN, {"-c", writeConfig(dir, c.json)});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err().rfind(c.line, 0), 0u) << p.err();
    EXPECT_EQ(p.err().find("secret"), std::string::npos) << p.err();
    EXPECT_EQ(p.out().find("starting"), std::string::npos);
  }
  Process missing(MURKWIRE_SERVER_BIN, {"-c", dir.file("none.json")});
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(missing.err(), "error reading " + dir.file("none.json") + ": open " +
                               dir.file("none.json") + ": no such file or directory\n");
}

// The URIs that -uri prints, one per port, each start a murkwire-local through -u that
// carries curl's request to the origin.
TEST(ServerFile, UriStartsAWorkingLocal) {
  TempDir dir;
  HttpOrigin origin;
  FileServer s = startFromFile(dir, 2, twoUsers, {"-allow-private"});
  ASSERT_TRUE(s.proc->running()) << s.proc->out() << s.proc->err();
  const std::string path = dir.file("server.json");
  Process again(MURKWIRE_SERVER_BIN, {"-c", path, "-uri", "127.0.0.1"});
  ASSERT_EQ(again.wait(), 0) << again.err();
  EXPECT_EQ(countOf(again.out(), "\n"), 2u) << again.out();
  EXPECT_EQ(again.out().find("secret"), std::string::npos);
  std::vector<uint16_t> sorted = s.ports;  // the URIs come in the order of their ports
  std::sort(sorted.begin(), sorted.end());
  size_t i = 0;
  std::stringstream ss2(again.out());
  for (std::string line; std::getline(ss2, line);) {
    SCOPED_TRACE(line);
    ASSERT_LT(i, sorted.size());
    EXPECT_TRUE(std::regex_match(
        line, std::regex("mw://[A-Za-z0-9+/]+=*@127\\.0\\.0\\.1:" + std::to_string(sorted[i++]))));
    uint16_t localPort = 0;
    auto local = startOnFreePort(
        MURKWIRE_LOCAL_BIN,
        [&](uint16_t p) {
          return std::vector<std::string>{"-u", line, "-b", "127.0.0.1", "-l", std::to_string(p)};
        },
        localReady, &localPort, dir.path());
    ASSERT_TRUE(local->running()) << local->out() << local->err();
    CurlResult r = curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(localPort),
                         "http://localhost:" + std::to_string(origin.port()) + "/bytes/1000/5",
                         "-o", dir.file("got.bin")});
    EXPECT_EQ(r.status, 0) << r.err << local->out() << s.proc->out();
    EXPECT_EQ(fileSha256(dir.file("got.bin")), sha256OfPattern(5, 1000));
  }

  Process v6(MURKWIRE_SERVER_BIN, {"-c", path, "-uri", "::1"});
  EXPECT_EQ(v6.wait(), 1);
  EXPECT_EQ(v6.err().rfind("invalid -uri host \"::1\"", 0), 0u) << v6.err();
}

// -client-config writes, for each port, a file of mode 0600 from which murkwire-local starts
// as it is (its -l only moves it off 1080) and fetches through its port; for one port the file
// goes to standard output.
TEST(ServerFile, ClientConfigFilesStartWorkingLocals) {
  TempDir dir;
  HttpOrigin origin;
  FileServer s = startFromFile(dir, 2, twoUsers, {"-allow-private"});
  ASSERT_TRUE(s.proc->running()) << s.proc->out() << s.proc->err();
  const std::string path = dir.file("server.json");
  Process written(MURKWIRE_SERVER_BIN,
                  {"-c", path, "-client-config", "127.0.0.1", "-o", dir.file("clients")});
  ASSERT_EQ(written.wait(), 0) << written.err();
  EXPECT_EQ(written.err(), "");
  std::vector<std::string> files;
  std::stringstream lines(written.out());
  for (std::string line; std::getline(lines, line);) files.push_back(line);
  ASSERT_EQ(files.size(), 2u) << written.out();
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    uint16_t localPort = 0;
    auto local = startOnFreePort(
        MURKWIRE_LOCAL_BIN,
        [&](uint16_t p) {
          return std::vector<std::string>{"-c", file, "-l", std::to_string(p)};
        },
        localReady, &localPort, dir.path());
    ASSERT_TRUE(local->running()) << local->out() << local->err();
    EXPECT_TRUE(local->waitForOutput("starting local socks5 server at 127.0.0.1:")) << local->out();
    CurlResult r = curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(localPort),
                         "http://localhost:" + std::to_string(origin.port()) + "/bytes/1000/5",
                         "-o", dir.file("got.bin")});
    EXPECT_EQ(r.status, 0) << r.err << local->out() << s.proc->out();
    EXPECT_EQ(fileSha256(dir.file("got.bin")), sha256OfPattern(5, 1000));
  }

  Process several(MURKWIRE_SERVER_BIN, {"-c", path, "-client-config", "127.0.0.1"});
  EXPECT_EQ(several.wait(), 1);
  EXPECT_EQ(several.err(), "2 ports: give -o DIR, where -client-config writes one file per port\n");
  Process one(MURKWIRE_SERVER_BIN, {"-p", "8381", "-k", "solo-secret", "-m", "chacha20-ietf",
                                    "-client-config", "vpn.example.net"});
  EXPECT_EQ(one.wait(), 0) << one.err();
  EXPECT_EQ(one.out(), R"({
  "server": "vpn.example.net",
  "server_port": 8381,
  "password": "solo-secret",
  "method": "chacha20-ietf",
  "local_address": "127.0.0.1",
  "local_port": 1080
}
)");
}

// A replay state the server could never keep ends the start with a line that says why, at once:
// a FIFO at its path is never opened to wait for a writer, and a folder not there shows now rather
// than at the first save.
TEST(ServerFile, AStateItCannotKeepEndsTheStart) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.state");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir.file("none") + "/x.state";
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "replay state " + fifo + ": not a regular file\n"},
      {missing, "replay state " + missing + ": its folder " + dir.file("none") +
                    ": no such file or directory\n"},
  };
  for (const auto& [state, line] : cases) {
    SCOPED_TRACE(state);
    Process p(MURKWIRE_SERVER_BIN, {"-b", "127.0.0.1", "-p", std::to_string(freePort()), "-k", "x",
                                    "-replay-state", state});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(), line);
    EXPECT_EQ(p.out().find("starting"), std::string::npos);
  }
}

// -check reads what a start would (the replay state and its folder too) and binds and releases
// every address a start listens at, then says "configuration ok" or the first fault; a key that
// names no setting is named in a warning, ok or not, and so is an address in use already.
TEST(ServerFile, CheckSaysOkOrTheFirstFault) {
  TempDir dir;
  const uint16_t port = freePort();
  const std::string ports = std::to_string(port);
  NeverAccepts taken;
  ASSERT_GE(taken.fd, 0);
  const std::string takenAddr = "127.0.0.1:" + std::to_string(taken.port);
  const std::string open = dir.file("open");
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string fifo = dir.file("fifo.state");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto withState = [&](const std::string& state) {
    return R"({"server": "127.0.0.1", "server_port": )" + ports +
           R"(, "password": "x", "replay_state": ")" + state + R"("})";
  };
  const struct {
    std::string json;
    int status;
    std::string out, err;
  } cases[] = {
      {R"({"server": "127.0.0.1", "port_password": {")" + ports + R"(": "x"}})", 0,
       "configuration ok\n", ""},
      {R"({"server_port": )" + ports + R"(, "password": "x", "metod": "rc4-md5", "Timeout": 5})", 0,
       "configuration ok\n", "warning: FILE: unknown key \"metod\" ignored\n"},
      {R"({"port_pasword": {"8381": "x"}, "comment": "two keys"})", 1, "",
       "warning: FILE: unknown keys \"port_pasword\", \"comment\" ignored\n"
       "must specify server port and password\n"},
      {R"({"server_port": 8381, "password": "x", "method": "aes-512-cfb"})", 1, "",
       "Failed generating ciphers:Unsupported encryption method: aes-512-cfb\n"},
      {R"({"port_password": {"http": "x"}})", 1, "",
       "invalid port in entry 1 of port_password: a port is a number from 1 to 65535\n"},
      {R"({"server_port": 8381, "password": "x", "timeout": "300"})", 1, "",
       "error reading FILE: wrong kind of value for key \"timeout\": found string, expected "
       "integer\n"},
      // A damaged replay state never stops a start, so -check warns and is content.
      {R"({"server_port": 8381, "password": "x", "replay_state": ")" + dir.file("bad.state") +
           R"("})",
       0, "configuration ok\n",
       "warning: replay state " + dir.file("bad.state") +
           " not a replay state file of murkwire-server: starting with an empty replay filter\n"},
      // What a start could not use: a folder that is not there, a FIFO, an address not here.
      {withState(dir.file("none") + "/x.state"), 1, "",
       "replay state " + dir.file("none") + "/x.state: its folder " + dir.file("none") +
           ": no such file or directory\n"},
      {withState(fifo), 1, "", "replay state " + fifo + ": not a regular file\n"},
      {R"({"server": "192.0.2.10", "server_port": 8381, "password": "x"})", 1, "",
       "listen tcp 192.0.2.10:8381: bind: cannot assign requested address\n"},
      // What it could, with a warning.
      {withState(open + "/x.state"), 0, "configuration ok\n",
       "warning: replay state " + open + "/x.state: other users can write in its folder " + open +
           " (mode 0777), and so put a replay state of their own in\n"},
      {R"({"server": "127.0.0.1", "server_port": )" + ports + R"(, "password": "x", "metrics": ")" +
           takenAddr + R"("})",
       0, "configuration ok\n",
       "warning: " + takenAddr +
           " is in use already: a start fails while it is, unless it is this server's own, which "
           "a reload keeps\n"},
  };
  dir.write("bad.state", "not a state file\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string path = writeConfig(dir, c.json);
    Process p(MURKWIRE_SERVER_BIN, {"-check", "-c", path});
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.out(), c.out);
    EXPECT_EQ(p.err(), std::regex_replace(c.err, std::regex("FILE"), path));
  }
  // Nothing listened on the port the good file names.
  EXPECT_FALSE(Socket::connectTo(port).ok());
  Process none(MURKWIRE_SERVER_BIN, {"-check", "-c", dir.file("none.json")});
  EXPECT_EQ(none.wait(), 1);
  EXPECT_EQ(none.err().rfind("error reading " + dir.file("none.json") + ": open ", 0), 0u);
}

// The shipped example of a server file, copied and made private as the README says, is one
// that -check passes without a word of warning (no key that names no setting).
TEST(ServerFile, ShippedExampleChecksClean) {
  TempDir dir;
  std::ifstream example(std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                        "examples/murkwire-server.json");
  ASSERT_TRUE(example.is_open());
  std::stringstream json;
  json << example.rdbuf();
  Process p(MURKWIRE_SERVER_BIN, {"-check", "-c", writeConfig(dir, json.str())});
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.out(), "configuration ok\n");
  EXPECT_EQ(p.err(), "");
}

// A connection recorded on the wire and sent again is closed before any dial; fresh ones are
// all served.
TEST(ServerReplay, RecordedConnectionReplayedIsRefused) {
  EchoOrigin echo;
  ServerArgs a;
  a.password = randomPassword();
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Socket capture(pair[1]);
  TunnelPeer recorder(Socket(pair[0]), a.method, a.password);
  const Bytes plain = headerToLoopback(echo.port(), "buy one");
  ASSERT_TRUE(recorder.send(plain));
  const Bytes wire = capture.recvExact(recorder.ivLen() + plain.size());

  Socket original = Socket::connectTo(port);
  ASSERT_TRUE(original.sendAll(wire));
  EXPECT_EQ(original.recvExact(recorder.ivLen() + 7).size(), recorder.ivLen() + 7);
  original.close();
  ASSERT_EQ(echo.accepted(), 1);

  for (int i = 0; i < 3; i++) {
    Socket replay = Socket::connectTo(port);
    ASSERT_TRUE(replay.sendAll(wire));
    shutdown(replay.fd(), SHUT_WR);  // a refused client is held until it closes
    Bytes got;
    EXPECT_TRUE(replay.waitClosed(10s, &got));
    EXPECT_TRUE(got.empty());
  }
  EXPECT_TRUE(server->waitForOutput("replayed IV from 127.0.0.1:", 3, 5s));
  EXPECT_EQ(countOf(server->out(), "replayed IV from 127.0.0.1:"), 3u) << server->out();
  EXPECT_EQ(echo.accepted(), 1);
}

TEST(ServerReplay, AThousandFreshConnectionsAreAllServed) {
  EchoOrigin echo;
  ServerArgs a;
  a.password = randomPassword();
  a.method = "chacha20";  // the shortest IV, 8 bytes
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  for (int i = 0; i < 1000; i++)
    ASSERT_TRUE(echoesThrough(port, a.method, a.password, echo)) << i << server->out();
  EXPECT_EQ(echo.accepted(), 1000);
  EXPECT_EQ(server->out().find("replayed"), std::string::npos);
}

}  // namespace
