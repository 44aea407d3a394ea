// The live connections a stop drains: counted while their entries live, and reset at both ends
// on their own worker, including a destination dialled only after the reset.
#include "murkwire-server/live.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_conn.hpp"

namespace murkwire::server {
namespace {

using murkwire::testing::FakeConn;

// A worker: an event loop on a thread of its own, and a way to run a step there and wait for it.
class Worker {
 public:
  Worker() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Worker() {
    guard_.reset();
    thread_.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }
  template <class F>
  void run(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

TEST(LiveConnections, CountedWhileTheirEntriesLiveAndResetAtBothEnds) {
  Worker worker;
  LiveConnections live;
  auto client = std::make_shared<FakeConn>(worker.ex());
  auto remote = std::make_shared<FakeConn>(worker.ex());
  auto late = std::make_shared<FakeConn>(worker.ex());
  LiveConnections::Entry dialled, dialling;
  worker.run([&] {
    dialled = live.enter(worker.ex(), client);
    dialled.setRemote(remote);
    dialling = live.enter(worker.ex(), std::make_shared<FakeConn>(worker.ex()));
  });
  EXPECT_EQ(live.count(), 2u);
  EXPECT_FALSE(live.waitEmpty(std::chrono::steady_clock::now()));

  // The test holds the ends, so the wait for them to go runs out; the resets are made anyway.
  EXPECT_EQ(live.abortAll(std::chrono::milliseconds(50)), 2u);
  worker.run([&] {
    EXPECT_EQ(client->aborts, 1);
    EXPECT_EQ(remote->aborts, 1);
    // A dial that ends after the stop's reset is reset at once.
    dialling.setRemote(late);
    EXPECT_EQ(late->aborts, 1);
  });

  worker.run([&] {
    dialled = {};
    dialling = {};
  });
  EXPECT_EQ(live.count(), 0u);
  EXPECT_TRUE(live.waitEmpty(std::chrono::steady_clock::now()));
  EXPECT_EQ(live.abortAll(std::chrono::milliseconds(50)), 0u);
  EXPECT_EQ(client->aborts, 1);
}

}  // namespace
}  // namespace murkwire::server
