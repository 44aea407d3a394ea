// Installs the build as a user would, with `cmake --install` into a DESTDIR and as the Debian
// package, and checks what lands: the files, the installed programs, a transfer, the units,
// the maintainer scripts; and the first try a user makes, scripts/run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/origin.hpp"
#include "support/programs.hpp"

using namespace murkwire::testing;
namespace fs = std::filesystem;

namespace {

const std::string version = MURKWIRE_VERSION;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs program with args to its end, bounded; env holds NAME=value settings for it.
Outcome run(const std::string& program, std::vector<std::string> args,
            const std::vector<std::string>& env = {}, Ms limit = 120s) {
  args.insert(args.begin(), env.begin(), env.end());
  args.insert(args.begin() + static_cast<long>(env.size()), program);
  Process p("/usr/bin/env", args);
  Outcome r;
  r.status = p.wait(limit);
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every file and symbolic link below root, as paths relative to it.
std::set<std::string> filesBelow(const std::string& root) {
  std::set<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) files.insert(fs::relative(e.path(), root).string());
  return files;
}

const std::set<std::string> expectedFiles = {
    "usr/bin/murkwire-local",
    "usr/bin/murkwire-server",
    "usr/share/man/man1/murkwire-local.1.gz",
    "usr/share/man/man1/murkwire-server.1.gz",
    "usr/share/doc/murkwire/copyright",
    "usr/share/doc/murkwire/changelog.Debian.gz",
    "usr/share/doc/murkwire/examples/single-server.json",
    "usr/share/doc/murkwire/examples/multi-server.json",
    "usr/share/doc/murkwire/examples/murkwire-server.json",
    "usr/lib/systemd/system/murkwire-local@.service",
    "usr/lib/systemd/system/murkwire-server@.service",
};

// A command line: the program, then its arguments.
using Command = std::vector<std::string>;

// The installed murkwire-server and murkwire-local from bin on free loopback ports, joined by
// one password, the server allowed to reach the test's loopback origin. wrap turns each
// program's command into the one that starts it (under strace, say).
struct InstalledPair {
  std::unique_ptr<Process> server, local;
  uint16_t localPort = 0;

  // Empty when both run, else what went wrong.
  std::string start(
      const std::string& bin, const TempDir& dir,
      const std::function<Command(Command)>& wrap = [](Command c) { return c; }) {
    const std::string password = randomPassword();
    auto launch = [&](const std::function<Command(uint16_t)>& command, const std::string& ready,
                      uint16_t* port) {
      std::string program = wrap(command(0))[0];
      auto args = [&](uint16_t p) {
        Command c = wrap(command(p));
        return Command(c.begin() + 1, c.end());
      };
      return startOnFreePort(program, args, ready, port, dir.path());
    };
    uint16_t serverPort = 0;
    server = launch(
        [&](uint16_t p) {
          return Command{bin + "/murkwire-server",
                         "-b",
                         "127.0.0.1",
                         "-p",
                         std::to_string(p),
                         "-k",
                         password,
                         "-t",
                         "30",
                         "-allow-private"};
        },
        serverReady, &serverPort);
    if (!server->running())
      return "murkwire-server did not start:\n" + server->out() + server->err();
    local = launch(
        [&](uint16_t p) {
          return Command{bin + "/murkwire-local",
                         "-s",
                         "127.0.0.1",
                         "-p",
                         std::to_string(serverPort),
                         "-b",
                         "127.0.0.1",
                         "-l",
                         std::to_string(p),
                         "-k",
                         password,
                         "-t",
                         "30"};
        },
        localReady, &localPort);
    if (!local->running()) return "murkwire-local did not start:\n" + local->out() + local->err();
    return "";
  }

  // One download of size bytes through the pair, checked by SHA-256; empty when it arrived
  // whole.
  std::string download(const TempDir& dir, size_t size) {
    HttpOrigin origin;
    std::string path = dir.file("down.bin");
    CurlResult r = curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(localPort), "-o", path,
                         "http://localhost:" + std::to_string(origin.port()) + "/bytes/" +
                             std::to_string(size) + "/5"},
                        60s);
    if (r.status != 0) return "curl failed: " + r.err + server->out() + local->out();
    if (fileSha256(path) != sha256OfPattern(5, size)) return "the download arrived altered";
    return "";
  }
};

// The two installed trees and the package, made once for all tests of this file.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work = new TempDir;
    destdir = work->file("destdir");
    unpacked = work->file("deb-root");
    Outcome install = run(CMAKE_COMMAND, {"--install", MURKWIRE_BUILD_DIR, "--prefix", "/usr"},
                          {"DESTDIR=" + destdir});
    problems += install.status == 0 ? "" : "cmake --install failed:\n" + install.out + install.err;

    Outcome pack =
        run(CPACK_COMMAND, {"-G", "DEB", "--config", MURKWIRE_BUILD_DIR "/CPackConfig.cmake", "-B",
                            work->file("package")});
    Outcome arch = run("dpkg", {"--print-architecture"});
    debName = "murkwire_" + version + "_" + arch.out.substr(0, arch.out.find('\n')) + ".deb";
    deb = work->file("package/" + debName);
    if (pack.status != 0 || !fs::exists(deb)) {
      problems += "cpack made no " + debName + ":\n" + pack.out + pack.err;
      return;
    }
    Outcome unpack = run("dpkg-deb", {"-x", deb, unpacked});
    problems += unpack.status == 0 ? "" : "dpkg-deb -x failed:\n" + unpack.err;
  }
  static void TearDownTestSuite() {
    delete work;
    work = nullptr;
  }
  void SetUp() override { ASSERT_EQ(problems, ""); }

  static inline TempDir* work = nullptr;
  static inline std::string destdir, unpacked, deb, debName, problems;
};

TEST_F(Installed, BothTreesHoldExactlyTheExpectedFiles) {
  EXPECT_EQ(filesBelow(destdir), expectedFiles);
  EXPECT_EQ(filesBelow(unpacked), expectedFiles);
  for (const std::string& root : {destdir, unpacked}) {
    for (const char* prog : {"murkwire-local", "murkwire-server"}) {
      std::string unit = readFile(root + "/usr/lib/systemd/system/" + prog + "@.service");
      EXPECT_NE(unit.find("\nExecStart=/usr/bin/" + std::string(prog) + " -c %d/"),
                std::string::npos)
          << root << ": " << prog << "'s unit does not start the installed program";
    }
    for (const std::string& f : expectedFiles) {
      if (f.starts_with("usr/bin/") || f.ends_with(".gz")) continue;
      EXPECT_FALSE(std::regex_search(readFile(root + "/" + f), std::regex("@[A-Z_]+@")))
          << root << "/" << f << " holds a placeholder that the build left unfilled";
    }
  }
}

// The compressed files are gzip -9n (no name, no time: the same bytes from the same text);
// the pages hold what the build made, and the changelog's first entry names project()'s
// version, so that a new version needs an entry.
TEST_F(Installed, CompressedPagesAndChangelog) {
  for (const std::string& f : expectedFiles) {
    if (!f.ends_with(".gz")) continue;
    SCOPED_TRACE(f);
    const std::string packed = readFile(unpacked + "/" + f);
    ASSERT_GE(packed.size(), 10u);
    EXPECT_EQ(packed.substr(0, 3), "\x1f\x8b\x08");
    EXPECT_EQ(packed[3] & 0x08, 0) << "the file name is stored";
    EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0')) << "a time is stored";
    Outcome text = run("gzip", {"-dc", unpacked + "/" + f});
    ASSERT_EQ(text.status, 0) << text.err;
    if (f.find("/man1/") != std::string::npos) {
      const std::string page = fs::path(f).stem().string();  // murkwire-local.1
      EXPECT_EQ(text.out, readFile(MURKWIRE_BUILD_DIR "/packaging/" + page));
    } else {
      EXPECT_EQ(text.out.substr(0, text.out.find('\n')),
                "murkwire (" + version + ") unstable; urgency=medium");
    }
  }
  const std::string copyright = readFile(unpacked + "/usr/share/doc/murkwire/copyright");
  EXPECT_NE(
      copyright.find("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"),
      std::string::npos);
  EXPECT_NE(copyright.find("\nLicense: Apache-2.0\n"), std::string::npos) << copyright;
}

// The maintainer scripts as dpkg runs them, with a systemctl of the test's own that records
// its arguments, under a running systemd (a /run/systemd/system of a mount namespace of their
// own) and under DPKG_ROOT, where they must leave systemd alone.
TEST_F(Installed, MaintainerScriptsStopOnRemoveAndCleanLinksOnPurge) {
  TempDir dir;
  Outcome control = run("dpkg-deb", {"-e", deb, dir.file("control")});
  ASSERT_EQ(control.status, 0) << control.err;
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.file("control/" + std::string(script)).c_str(), &st), 0) << script;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
  }
  fs::create_directories(dir.file("fake"));
  const std::string calls = dir.file("calls");
  dir.write("fake/systemctl", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n");
  chmod(dir.file("fake/systemctl").c_str(), 0755);
  const std::string path = "PATH=" + dir.file("fake") + ":/usr/sbin:/usr/bin:/sbin:/bin";

  // Purge under DPKG_ROOT: the enable links of both services' instances go, other links and
  // the configuration files stay, and systemctl is not called.
  TempDir root;
  const std::string wants = root.file("etc/systemd/system/multi-user.target.wants");
  fs::create_directories(wants);
  fs::create_directories(root.file("etc/murkwire"));
  root.write("etc/murkwire/home.json", "{}");
  for (const char* unit :
       {"murkwire-local@home.service", "murkwire-server@main.service", "ssh.service"})
    fs::create_symlink("/usr/lib/systemd/system/" + std::string(unit), wants + "/" + unit);
  fs::remove(calls);
  Outcome purge =
      run("sh", {dir.file("control/postrm"), "purge"}, {path, "DPKG_ROOT=" + root.path()});
  EXPECT_EQ(purge.status, 0) << purge.err;
  EXPECT_EQ(filesBelow(root.path()),
            (std::set<std::string>{"etc/murkwire/home.json",
                                   "etc/systemd/system/multi-user.target.wants/ssh.service"}));
  EXPECT_FALSE(fs::exists(calls));

  // Under a running systemd: the script's calls of systemctl, in order.
  if (run("unshare", {"-m", "true"}).status != 0)
    GTEST_SKIP() << "no mount namespace here (unshare -m), so no running systemd to stand in";
  const struct {
    const char* script;
    const char* args;
    std::string calls;
  } underSystemd[] = {
      {"prerm", "remove", "stop murkwire-local@*.service murkwire-server@*.service\n"},
      {"prerm", "upgrade 1.2.3", ""},
      {"postrm", "remove", "daemon-reload\n"},
      {"postinst", "configure", "daemon-reload\n"},
      {"postinst", "configure 1.2.1",
       "daemon-reload\ntry-restart murkwire-local@*.service murkwire-server@*.service\n"},
  };
  for (const auto& c : underSystemd) {
    SCOPED_TRACE(std::string(c.script) + " " + c.args);
    fs::remove(calls);
    Outcome r = run("unshare",
                    {"-m", "sh", "-c",
                     "mount -t tmpfs none /run && mkdir -p /run/systemd/system && "
                     "sh '" +
                         dir.file("control/" + std::string(c.script)) + "' " + c.args},
                    {path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fs::exists(calls) ? readFile(calls) : "", c.calls);
  }
}

// The dependencies come from the binaries, so the libraries they link must all be named; the
// version is project()'s, the maintainer the developers without an address.
TEST_F(Installed, PackageControlNamesVersionAndComputedDependencies) {
  Outcome control = run("dpkg-deb", {"-f", deb, "Package", "Version", "Maintainer", "Depends"});
  ASSERT_EQ(control.status, 0) << control.err;
  EXPECT_NE(control.out.find("Package: murkwire\n"), std::string::npos) << control.out;
  EXPECT_NE(control.out.find("Maintainer: murkwire developers\n"), std::string::npos)
      << control.out;
  EXPECT_NE(control.out.find("Version: " + version + "\n"), std::string::npos) << control.out;
  for (const char* lib : {"libc6", "libssl3", "libsodium23", "libstdc++6"})
    EXPECT_NE(control.out.find(lib), std::string::npos) << lib << " missing in " << control.out;
}

TEST_F(Installed, ProgramsRunFromBothTrees) {
  for (const std::string& root : {destdir, unpacked}) {
    for (const char* prog : {"murkwire-local", "murkwire-server"}) {
      Outcome r = run(root + "/usr/bin/" + prog, {"-version"});
      EXPECT_EQ(r.status, 0) << root << " " << prog << ": " << r.err;
      EXPECT_EQ(r.out, "murkwire version " + version + "\n") << root << " " << prog;
    }
  }
}

// One download through the packaged murkwire-local and murkwire-server, checked by SHA-256.
TEST_F(Installed, ProxiedTransferThroughThePackagedPrograms) {
  TempDir dir;
  InstalledPair pair;
  ASSERT_EQ(pair.start(unpacked + "/usr/bin", dir), "");
  EXPECT_EQ(pair.download(dir, (1u << 20) + 17), "");
}

// systemd's own reading of the units, with Documentation= resolved against the installed
// manual pages. Instances of the templates are verified, as systemd would load them.
TEST_F(Installed, UnitsPassSystemdVerify) {
  const std::string analyze = findProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  // ExecStart= must name a program that exists, so these units come from an install whose
  // prefix is a real directory, not a DESTDIR.
  TempDir prefixRoot;
  Outcome install =
      run(CMAKE_COMMAND, {"--install", MURKWIRE_BUILD_DIR, "--prefix", prefixRoot.path()});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  TempDir units;
  for (const char* prog : {"murkwire-local", "murkwire-server"}) {
    std::string instance = units.file(std::string(prog) + "@test.service");
    fs::copy_file(prefixRoot.path() + "/lib/systemd/system/" + prog + "@.service", instance);
    Outcome r = run(analyze, {"verify", instance}, {"MANPATH=" + prefixRoot.path() + "/share/man"});
    EXPECT_EQ(r.status, 0) << prog << ":\n" << r.out << r.err;
    // It only warns about settings it cannot parse, and ignores them: warnings count here.
    EXPECT_EQ(r.out + r.err, "") << prog;
  }
}

// The system calls a set such as @system-service stands for, as systemd expands it here.
std::set<std::string> syscallSet(const std::string& analyze, const std::string& name) {
  std::set<std::string> calls;
  Outcome r = run(analyze, {"syscall-filter", name});
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);  // the set's own name
  while (std::getline(lines, line)) {
    std::string item = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (item.empty() || item[0] == '#') continue;
    if (item[0] == '@') {
      auto sub = syscallSet(analyze, item);
      calls.insert(sub.begin(), sub.end());
    } else {
      calls.insert(item);
    }
  }
  return calls;
}

// Ends a program that strace started and traces into log: by the traced program's PID, which
// the log's lines begin with; strace then ends by itself.
void stopTraced(Process& tracer, const std::string& log) {
  std::ifstream f(log);
  pid_t pid = 0;
  if (f >> pid && pid > 0 && tracer.running()) ::kill(pid, SIGKILL);
  tracer.wait(10s);
}

// The units forbid, among other things, every system call outside their SystemCallFilter=,
// sockets of other families than RestrictAddressFamilies=, and memory both writable and
// executable (MemoryDenyWriteExecute=); systemd would kill or fail a service that tried. Both
// programs serve one transfer under strace, and the calls they made are held against the units.
TEST_F(Installed, ProgramsStayWithinTheUnitsSandbox) {
  const std::string analyze = findProgram("systemd-analyze"), strace = findProgram("strace");
  if (analyze.empty() || strace.empty()) GTEST_SKIP() << "needs systemd-analyze and strace";
  if (run(strace, {"-o", "/dev/null", "true"}).status != 0)
    GTEST_SKIP() << "strace cannot trace here (ptrace not allowed)";

  TempDir dir;
  auto traced = [&](Command c) {
    std::string name = fs::path(c[0]).filename();
    c.insert(c.begin(), {strace, "-f", "-qq", "-o", dir.file(name + ".trace")});
    return c;
  };
  InstalledPair pair;
  ASSERT_EQ(pair.start(unpacked + "/usr/bin", dir, traced), "");
  EXPECT_EQ(pair.download(dir, 100000), "");
  stopTraced(*pair.server, dir.file("murkwire-server.trace"));
  stopTraced(*pair.local, dir.file("murkwire-local.trace"));

  for (const char* prog : {"murkwire-local", "murkwire-server"}) {
    std::string unit = readFile(unpacked + "/usr/lib/systemd/system/" + prog + "@.service");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nSystemCallFilter=(\\S+)\n")));
    const std::set<std::string> allowed = syscallSet(analyze, m[1]);
    ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nRestrictAddressFamilies=(.*)\n")));
    const std::string families = " " + m[1].str() + " ";

    std::ifstream trace(dir.file(std::string(prog) + ".trace"));
    std::set<std::string> refused;
    size_t calls = 0;
    const std::regex call("^\\d+ +([a-z0-9_]+)\\(([^,)]*)");
    for (std::string line; std::getline(trace, line);) {
      if (!std::regex_search(line, m, call)) continue;
      calls++;
      if (!allowed.count(m[1])) refused.insert(m[1]);
      if (m[1] == "socket" && families.find(" " + m[2].str() + " ") == std::string::npos)
        refused.insert("socket(" + m[2].str() + ")");
      if (line.find("PROT_WRITE|PROT_EXEC") != std::string::npos) refused.insert(line);
    }
    EXPECT_GT(calls, 100u) << prog << ": the trace is nearly empty";
    std::string list;
    for (auto& r : refused) list += " " + r;
    EXPECT_TRUE(refused.empty()) << prog << " made calls its unit forbids:" << list;
  }
}

// The children of process pid whose name is comm.
std::vector<pid_t> childrenNamed(pid_t pid, const std::string& comm) {
  std::vector<pid_t> found;
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  for (pid_t child; children >> child;) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(child) + "/comm"), name);
    if (name == comm) found.push_back(child);
  }
  return found;
}

// scripts/run without arguments, as a first try: the pair on the port MURKWIRE_TRIAL_PORT
// names carries a download from a loopback origin when MURKWIRE_TRIAL_ALLOW_PRIVATE=1 (and the
// curl line it suggests names a local address), and without it the refusal looks as the README
// says (curl: "Empty reply from server"; the log: "refused destination"). A Ctrl-C (SIGINT to
// the terminal's whole process group) or a TERM stops both quietly, with the status shells
// expect; a program that dies by itself is reported and stops the other. It runs the programs
// of this build, so only from build/release.
TEST(Trial, ScriptsRunOnTheGivenPortAllowingPrivateOnRequest) {
  const fs::path source = MURKWIRE_SOURCE_DIR;
  if (fs::weakly_canonical(MURKWIRE_BUILD_DIR) != fs::weakly_canonical(source / "build/release"))
    GTEST_SKIP() << "scripts/run runs build/release, not this build";
  HttpOrigin origin;
  TempDir dir;
  enum class End { ctrlC, ctrlCUntrappable, term, serverDies };
  const struct {
    bool allowPrivate;
    End end;
    const char* name;
  } cases[] = {
      {true, End::ctrlC, "allowing private destinations, stopped by Ctrl-C"},
      // As when started in the background of another script: SIGINT ignored from the start,
      // which no trap of the script can change.
      {true, End::ctrlCUntrappable, "stopped by Ctrl-C, SIGINT ignored on entry"},
      {false, End::term, "refusing them, stopped by a TERM"},
      {false, End::serverDies, "refusing them, murkwire-server killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = freePort();
    // A session of its own, as a terminal gives: its process group is the script's pid.
    std::vector<std::string> args = {"/usr/bin/env", "MURKWIRE_TRIAL_PORT=" + std::to_string(port)};
    if (c.allowPrivate) args.push_back("MURKWIRE_TRIAL_ALLOW_PRIVATE=1");
    const std::string script = (source / "scripts/run").string();
    if (c.end == End::ctrlCUntrappable)
      args.insert(args.end(), {"bash", "-c", "trap '' INT; exec bash \"$0\"", script});
    else
      args.insert(args.end(), {"bash", script});
    Process trial("/usr/bin/setsid", args);
    ASSERT_TRUE(trial.waitForOutput("Press Ctrl-C to stop both.", 120s))
        << trial.out() << trial.err();
    EXPECT_NE(trial.out().find("murkwire-local on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << trial.out();
    const std::string suggested =
        "curl --socks5-hostname 127.0.0.1:" + std::to_string(port) +
        (c.allowPrivate ? " http://localhost:8000/\n" : " https://example.com\n");
    EXPECT_NE(trial.out().find(suggested), std::string::npos) << trial.out();
    CurlResult r =
        curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(port), "-o", dir.file("got.bin"),
              "http://localhost:" + std::to_string(origin.port()) + "/bytes/1000/5"},
             30s);
    if (c.allowPrivate) {
      EXPECT_EQ(r.status, 0) << r.err << trial.out();
      EXPECT_EQ(fileSha256(dir.file("got.bin")), sha256OfPattern(5, 1000));
    } else {
      EXPECT_EQ(r.status, 52) << r.err;
      EXPECT_NE(r.err.find("Empty reply from server"), std::string::npos) << r.err;
      EXPECT_TRUE(trial.waitForOutput("refused destination localhost:")) << trial.out();
    }
    switch (c.end) {
      case End::ctrlC:
      case End::ctrlCUntrappable:
        ::kill(-trial.pid(), SIGINT);
        EXPECT_EQ(trial.wait(20s), 130) << trial.err();
        break;
      case End::term:
        ::kill(trial.pid(), SIGTERM);
        EXPECT_EQ(trial.wait(20s), 143) << trial.err();
        break;
      case End::serverDies: {
        const std::vector<pid_t> servers = childrenNamed(trial.pid(), "murkwire-server");
        ASSERT_EQ(servers.size(), 1u);
        ::kill(servers[0], SIGKILL);
        EXPECT_EQ(trial.wait(20s), 1);
        EXPECT_NE(trial.err().find("a murkwire program ended (status 137); stopping"),
                  std::string::npos)
            << trial.err();
        break;
      }
    }
    if (c.end != End::serverDies) {
      EXPECT_EQ(trial.err().find("a murkwire program ended"), std::string::npos) << trial.err();
    }
    EXPECT_FALSE(Socket::connectTo(port).ok()) << "murkwire-local outlived scripts/run";
  }
}

}  // namespace
