// Resets travel as resets: when the far end of a proxied connection resets it while the near
// end is uploading, the two relays reset the near end too, on real loopback sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "murkwire/net/tcpconn.hpp"
#include "murkwire/tunnel/conn.hpp"
#include "murkwire/tunnel/pipe.hpp"
#include "support/fake_conn.hpp"
#include "support/net_helpers.hpp"

namespace murkwire {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::loopbackPair;

// Where the relays stand: murkwire-server's (a tunnel from the client in front, the origin
// behind) or murkwire-local's (the application in front, a tunnel to the server behind). What
// the far end does: resets while the upload is still being written (its receive buffer full),
// or once the whole upload has left, having read a part of it.
enum class Side { server, local };
enum class Far { resetsMidUpload, resetsAfterUpload, resetsAtOnce };
struct ResetCase {
  Side side;
  Far far;
};
void PrintTo(const ResetCase& c, std::ostream* os) {
  *os << (c.side == Side::server ? "server" : "local")
      << (c.far == Far::resetsMidUpload     ? " mid-upload"
          : c.far == Far::resetsAfterUpload ? " after the upload"
                                            : " at once");
}

// A blocking call on s that waits longer than 10 s fails instead of hanging the test.
void bound(tcp::socket& s) {
  timeval limit{10, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

struct RelayReset : ::testing::TestWithParam<ResetCase> {
  asio::io_context io;
  RelaySettings settings;
  tcp::socket nearPeer{io}, farPeer{io};  // the test's ends: the uploader and the far end
  std::atomic<int> relaysDone{0};

  void SetUp() override {
    auto [np, nc] = loopbackPair(io);
    auto [fc, fp] = loopbackPair(io);
    nearPeer = std::move(np);
    farPeer = std::move(fp);
    bound(nearPeer);
    bound(farPeer);
    std::shared_ptr<IoStream> nearConn = NewTCPConn(std::move(nc));
    std::shared_ptr<IoStream> farConn = NewTCPConn(std::move(fc));
    // The tunnel's bytes are read as ciphertext whatever they are: the test's peer needs no
    // cipher of its own, since only how the connections end is checked.
    auto cipher = NewCipher("aes-128-cfb", "pw").value;
    if (GetParam().side == Side::server) {
      nearConn = NewConn(nearConn, cipher->Copy());
    } else {
      farConn = NewConn(farConn, cipher->Copy());
    }
    auto activity = std::make_shared<RelayActivity>();
    auto done = [this](std::exception_ptr) { ++relaysDone; };
    asio::co_spawn(io, PipeThenClose(settings, nearConn, farConn, activity), done);
    asio::co_spawn(io, PipeThenClose(settings, farConn, nearConn, activity), done);
  }

  // The far end resets its connection: a close with SO_LINGER 0.
  void resetFar() {
    linger l{1, 0};
    setsockopt(farPeer.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    farPeer.close();
  }
};

TEST_P(RelayReset, TheFarEndsResetReachesTheNearEndAsAReset) {
  std::thread run([&] { io.run(); });
  // The near end uploads and then only reads, so that the first thing its socket reports is
  // how the relays ended it (a writer of its own would take a reset's error first).
  std::vector<uint8_t> chunk(1 << 16, 'u');
  asio::error_code ec;
  if (GetParam().far == Far::resetsMidUpload) {
    // Until every buffer on the way is full and the relay's write towards the far end waits.
    nearPeer.non_blocking(true);
    for (int idle = 0; idle < 5;) {
      size_t n = nearPeer.write_some(asio::buffer(chunk), ec);
      if (ec == asio::error::would_block) {
        ++idle;
        std::this_thread::sleep_for(20ms);
      } else {
        ASSERT_FALSE(ec) << ec.message();
        if (n > 0) idle = 0;
      }
    }
    nearPeer.non_blocking(false);
  } else {
    for (int i = 0; i < 4; ++i) asio::write(nearPeer, asio::buffer(chunk));
  }
  // The far end takes a part of the upload, then resets with the rest unread.
  std::vector<uint8_t> buf(1 << 16);
  if (GetParam().far != Far::resetsAtOnce) {
    asio::read(farPeer, asio::buffer(buf.data(), 4096), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  if (GetParam().far == Far::resetsAfterUpload) std::this_thread::sleep_for(20ms);
  resetFar();
  size_t got = 0;
  do {
    got += nearPeer.read_some(asio::buffer(buf), ec);
  } while (!ec);
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message() << " after " << got << " bytes";
  nearPeer.close();
  run.join();
  EXPECT_EQ(relaysDone, 2);
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, RelayReset,
                         ::testing::Values(ResetCase{Side::server, Far::resetsMidUpload},
                                           ResetCase{Side::server, Far::resetsAfterUpload},
                                           ResetCase{Side::local, Far::resetsMidUpload},
                                           ResetCase{Side::local, Far::resetsAfterUpload},
                                           ResetCase{Side::server, Far::resetsAtOnce},
                                           ResetCase{Side::local, Far::resetsAtOnce}));

}  // namespace
}  // namespace murkwire
