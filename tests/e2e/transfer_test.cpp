// Bulk transfers through the real murkwire-local and murkwire-server with curl as the SOCKS5
// client: every method both ways, and each address type of the request.
#include <gtest/gtest.h>

#include "support/origin.hpp"
#include "support/programs.hpp"

using namespace murkwire::testing;

namespace {

const char* const allMethods[] = {"aes-128-cfb",   "aes-192-cfb", "aes-256-cfb", "aes-128-ctr",
                                  "aes-192-ctr",   "aes-256-ctr", "des-cfb",     "bf-cfb",
                                  "cast5-cfb",     "rc4-md5",     "rc4-md5-6",   "chacha20",
                                  "chacha20-ietf", "salsa20"};

// Not a multiple of any block or read size, so that partial blocks and reads show.
constexpr size_t bulkSize = (16u << 20) + 4099;

std::string proxyAt(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

class Transfer : public ::testing::TestWithParam<const char*> {};

// 16 MiB down and 16 MiB up at the same time, both checked by SHA-256.
TEST_P(Transfer, BulkBothWays) {
  HttpOrigin origin;
  Tunnel t;
  ASSERT_EQ(t.start(GetParam()), "");
  const std::string base = "http://localhost:" + std::to_string(origin.port());

  Bytes upload = pattern(7, bulkSize);
  std::string upPath = t.dir.write("up.bin", upload);
  std::string downPath = t.dir.file("down.bin");

  auto down = startCurl({"--socks5-hostname", proxyAt(t.localPort), "-o", downPath,
                         base + "/bytes/" + std::to_string(bulkSize) + "/42"});
  auto up = startCurl({"--socks5-hostname", proxyAt(t.localPort), "--data-binary", "@" + upPath,
                       "-H", "Content-Type: application/octet-stream", base + "/upload"});
  CurlResult d = finish(*down), u = finish(*up);

  EXPECT_EQ(d.status, 0) << d.err << t.logs();
  EXPECT_EQ(fileSha256(downPath), sha256OfPattern(42, bulkSize));
  EXPECT_EQ(u.status, 0) << u.err << t.logs();
  EXPECT_EQ(u.out, sha256Hex(upload) + " " + std::to_string(bulkSize) + "\n");
}

INSTANTIATE_TEST_SUITE_P(AllMethods, Transfer, ::testing::ValuesIn(allMethods),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// curl sends a domain with --socks5-hostname and the address it resolved itself with
// --socks5; the server's debug line names the destination as the header gave it.
struct AddressCase {
  const char* name;
  const char* proxyFlag;
  bool v6;
  const char* urlHost;
  const char* destHost;  // as the server logs it
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class AddressTypes : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTypes, ReachesTheOrigin) {
  const AddressCase& c = GetParam();
  HttpOrigin origin;
  uint16_t port = c.v6 ? origin.port6() : origin.port();
  if (port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  Tunnel t;
  ASSERT_EQ(t.start("chacha20-ietf", 300, 300, /*serverDebug=*/true), "");

  const size_t n = (1u << 20) + 17;
  std::string path = t.dir.file("down.bin");
  CurlResult r = curl({c.proxyFlag, proxyAt(t.localPort), "-o", path,
                       std::string("http://") + c.urlHost + ":" + std::to_string(port) + "/bytes/" +
                           std::to_string(n) + "/5"});
  ASSERT_EQ(r.status, 0) << r.err << t.logs();
  EXPECT_EQ(fileSha256(path), sha256OfPattern(5, n));
  EXPECT_NE(
      t.server->out().find(std::string("connected to ") + c.destHost + ":" + std::to_string(port)),
      std::string::npos)
      << t.logs();
}

INSTANTIATE_TEST_SUITE_P(
    Request, AddressTypes,
    ::testing::Values(AddressCase{"Domain", "--socks5-hostname", false, "localhost", "localhost"},
                      AddressCase{"IPv4", "--socks5", false, "127.0.0.1", "127.0.0.1"},
                      AddressCase{"IPv6", "--socks5", true, "[::1]", "[::1]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
