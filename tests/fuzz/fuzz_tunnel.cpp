// Fuzz target for the tunnel connection: enciphered bytes arrive in pieces, with time-outs between
// them, and are read back in calls of any size; the plaintext must equal a one-piece decipher.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/cutter.hpp"
#include "murkwire/tunnel/conn.hpp"
#include "support/fake_conn.hpp"

using namespace murkwire;
using murkwire::testing::runCo;

namespace {

asio::io_context io;

const Error timeoutErr("read tcp 127.0.0.1:8388->127.0.0.1:51234: i/o timeout",
                       Error::Kind::timeout);

using murkwire::fuzzing::Cutter;

// The peer as a list of pieces, each with its error, and a recorder of what is written. Its
// shortcuts answer at once when a piece is there, as a socket with data waiting would; WriteNow
// goes on later now and then, so that the tunnel's Write must collect what WriteNow began.
class PieceConn : public IoStream {
 public:
  PieceConn(asio::any_io_executor ex, Cutter& cut) : IoStream(std::move(ex)), cut_(cut) {}
  std::deque<std::pair<std::string, Error>> pieces;
  std::string written;

  void startRead(std::span<uint8_t> b, IoDone done) override {
    IoResult r;
    take(b, r);
    postDone(done, std::move(r));
  }
  bool ReadNow(std::span<uint8_t> b, IoResult& r) override {
    if (pieces.empty() || cut_.next() % 4 == 0) return false;
    take(b, r);
    return true;
  }
  void startWrite(std::span<const uint8_t> b, IoDone done) override {
    written.append(b.begin(), b.end());
    postDone(done, {b.size(), {}});
  }
  bool startWriteNow(std::span<const uint8_t> b, bool, IoResult& r, IoDone done) override {
    if (cut_.next() % 3 == 0) {
      startWrite(b, done);
      return false;
    }
    written.append(b.begin(), b.end());
    r = {b.size(), {}};
    return true;
  }
  Error Close() override { return {}; }
  Error Abort() override { return Close(); }
  std::string LocalAddr() const override { return "127.0.0.1:8388"; }
  std::string RemoteAddr() const override { return "127.0.0.1:51234"; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  void take(std::span<uint8_t> b, IoResult& r) {
    if (pieces.empty()) {
      r = {0, errEOF};
      return;
    }
    auto& [data, err] = pieces.front();
    size_t n = std::min(b.size(), data.size());
    std::copy_n(data.begin(), n, b.begin());
    if (n < data.size()) {
      data.erase(0, n);
      r = {n, {}};
      return;
    }
    r = {n, err};
    pieces.pop_front();
  }
  Cutter& cut_;
};

const Cipher* templateFor(uint8_t pick) {
  static std::map<std::string, std::unique_ptr<Cipher>> made;
  const auto& methods = cipherMethod();
  auto it = methods.begin();
  std::advance(it, pick % methods.size());
  auto& c = made[it->first];
  if (!c) {
    auto r = NewCipher(it->first, "fuzz password");
    if (r.err) return nullptr;  // a method this OpenSSL cannot build
    c = std::move(r.value);
  }
  return c.get();
}

std::string decipherWhole(const Cipher& tmpl, std::string_view iv, std::string_view data) {
  auto c = tmpl.Copy();
  if (c->initDecrypt({reinterpret_cast<const uint8_t*>(iv.data()), iv.size()})) abort();
  std::string out(data.size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  if (c->decrypt({p, out.size()}, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}))
    abort();
  return out;
}

// Reads through the tunnel until end of stream, in calls of the cutter's sizes, through the
// shortcut when it answers.
void checkRead(const Cipher& tmpl, std::string_view stream, Cutter& cut, bool timeouts) {
  auto peer = std::make_shared<PieceConn>(io.get_executor(), cut);
  for (size_t at = 0; at < stream.size();) {
    size_t n = std::min(cut.size(), stream.size() - at);
    peer->pieces.push_back({std::string(stream.substr(at, n)), {}});
    at += n;
    if (timeouts && cut.next() % 4 == 0) peer->pieces.push_back({"", timeoutErr});
  }
  auto conn = NewConn(peer, tmpl.Copy());
  std::string plain;
  std::vector<uint8_t> buf;
  Error end;
  for (int calls = 0;; calls++) {
    if (calls > 100000) abort();  // the stream must end
    buf.assign(cut.size(), 0);
    IoResult r;
    if (!conn->ReadNow(buf, r)) r = runCo(io, conn->Read(buf));
    if (r.n > buf.size()) abort();
    plain.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err == timeoutErr) continue;
    if (r.err) {
      end = r.err;
      break;
    }
  }
  const size_t ivLen = static_cast<size_t>(tmpl.info().ivLen);
  if (stream.size() < ivLen) {
    if (!plain.empty() || !(end == (stream.empty() ? errEOF : errUnexpectedEOF))) abort();
    return;
  }
  if (!(end == errEOF)) abort();
  if (plain != decipherWhole(tmpl, stream.substr(0, ivLen), stream.substr(ivLen))) abort();
}

// Writes the plaintext through the tunnel in pieces: what leaves is the IV, then what
// deciphers back to the whole plaintext.
void checkWrite(const Cipher& tmpl, std::string_view plain, Cutter& cut) {
  auto peer = std::make_shared<PieceConn>(io.get_executor(), cut);
  auto conn = NewConn(peer, tmpl.Copy());
  const size_t ivLen = static_cast<size_t>(tmpl.info().ivLen);
  for (size_t at = 0; at < plain.size();) {
    size_t n = std::min(cut.size(), plain.size() - at);
    std::span<const uint8_t> piece(reinterpret_cast<const uint8_t*>(plain.data()) + at, n);
    IoResult r;
    if (!conn->WriteNow(piece, r, cut.next() % 2 == 0)) r = runCo(io, conn->Write(piece));
    // The first write's count includes the IV that went with it.
    if (r.err || r.n != n + (at == 0 ? ivLen : 0)) abort();
    at += n;
  }
  if (plain.empty()) {
    if (!peer->written.empty()) abort();
    return;
  }
  std::string_view out = peer->written;
  if (out.size() != ivLen + plain.size()) abort();
  if (decipherWhole(tmpl, out.substr(0, ivLen), out.substr(ivLen)) != plain) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const Cipher* tmpl = templateFor(data[0]);
  if (!tmpl) return 0;
  Cutter cut{0x9e3779b9u ^ (uint32_t(data[1]) << 8 | data[2])};
  std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);
  checkRead(*tmpl, stream, cut, data[1] & 1);
  checkWrite(*tmpl, stream, cut);
  return 0;
}
