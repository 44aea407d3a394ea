// The service manager's notices and the journal's stream: the socket NOTIFY_SOCKET names, as a
// path or an abstract name, and the descriptor JOURNAL_STREAM names.
#include "murkwire/base/notify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "murkwire/base/log.hpp"
#include "support/temp_dir.hpp"

namespace murkwire {
namespace {

// A datagram socket bound to name ('@' for an abstract one); what it received.
struct Receiver {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  explicit Receiver(const std::string& name) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    // The length tells the kernel where the name ends. An abstract name is counted byte by byte,
    // so "@ab" gives the offset plus 3, while the path "/ab" gives the offset plus 4 to take in
    // the zero byte left by a{}.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@')
      a.sun_path[0] = '\0';
    else
      len++;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << name;
  }
  ~Receiver() { ::close(fd); }
  std::string got() {
    pollfd p{fd, POLLIN, 0};
    // A zero wait is enough because a Unix datagram is already queued here once its send has
    // returned; with nothing queued this yields "" where recv would block.
    if (::poll(&p, 1, 0) <= 0) return "";
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
};

TEST(ServiceNotice, ReachesPathAndAbstractSocketsOnly) {
  testing::TempDir dir;
  // Abstract names live outside the temporary directory, so the process id keeps parallel runs
  // from binding the same one.
  for (const std::string& name :
       {dir.file("notify"), "@murkwire-notify-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(name);
    Receiver r(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(notifyServiceManager("READY=1"));
    EXPECT_EQ(r.got(), "READY=1");
  }
  for (const char* bad : {"relative/path", "@", ""}) {
    setenv("NOTIFY_SOCKET", bad, 1);
    EXPECT_FALSE(notifyServiceManager("READY=1")) << bad;
  }
  // Unset differs from the empty value above: getenv then returns null.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(notifyServiceManager("READY=1"));
}

TEST(JournalStream, NamesOneDescriptorByDeviceAndInode) {
  testing::TempDir dir;
  const int fd = ::open(dir.write("log", "").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  EXPECT_TRUE(isJournalStream(fd, (dev + ":" + ino).c_str()));
  // Each string spoils one part: a neighbouring inode, trailing text, no device, nothing at all,
  // no inode. A match on a prefix or on one number alone would fail here.
  for (const std::string& other : {dev + ":" + std::to_string(st.st_ino + 1), dev + ":" + ino + "x",
                                   ino, std::string(""), dev + ":"})
    EXPECT_FALSE(isJournalStream(fd, other.c_str())) << other;
  EXPECT_FALSE(isJournalStream(fd, nullptr));
  ::close(fd);
}

}  // namespace
}  // namespace murkwire
