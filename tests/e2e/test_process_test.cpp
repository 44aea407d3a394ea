// The tests' own process starter: a program that cannot be started is an error the test sees at
// once, never a wait without end, and a started program holds none of the test's sockets.
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "support/origin.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace murkwire::testing;

TEST(TestProcess, StartFailureThrowsOnBothWaysOfStarting) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string program, cwd;
  };
  const Case cases[] = {
      // A relative path is looked up from the working directory the child moved to.
      {"relative program in a cwd", "./no-such-program", dir.path()},
      {"missing program", dir.file("none"), ""},
      {"missing cwd", "/bin/true", dir.file("none")},
  };
  for (const auto& c : cases)
    for (rlim_t fileLimit : {rlim_t(0), rlim_t(256)}) {
      SCOPED_TRACE(std::string(c.what) + (fileLimit ? ", with a descriptor limit" : ""));
      try {
        Process p(c.program, {}, c.cwd, "", fileLimit);
        ADD_FAILURE() << "started, pid " << p.pid();
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.program), std::string::npos) << e.what();
      }
    }
  // A start that succeeds is told apart on both ways as well.
  for (rlim_t fileLimit : {rlim_t(0), rlim_t(256)}) {
    Process p("/bin/sh", {"-c", "exit 3"}, dir.path(), "", fileLimit);
    EXPECT_EQ(p.wait(), 3) << fileLimit;
  }
}

TEST(TestProcess, ProgramHoldsNoneOfTheOriginsSockets) {
  EchoOrigin origin;
  Socket c = Socket::connectTo(origin.port());
  ASSERT_TRUE(c.sendAll("x"));
  ASSERT_EQ(c.recvExact(1), Bytes{'x'});  // the origin has accepted and serves the connection
  // Every descriptor above standard error that the started shell holds and that is a socket.
  Process p("/bin/sh", {"-c",
                        "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] || continue; "
                        "case $(readlink \"$f\") in socket:*) echo \"$n\";; esac; done"});
  ASSERT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.out(), "");
}

}  // namespace
