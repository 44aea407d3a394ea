// Fuzz target for the option parser: the input is an argument list (NUL between arguments),
// parsed with either program's options; the hiding of password values is checked by parsing again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "murkwire/base/quote.hpp"
#include "murkwire/config/flags.hpp"

using namespace murkwire;

namespace {

// The options of both programs, registered as their start-up does.
struct Options {
  std::string c, s, b, k, m, u;
  int64_t p = 0, t = 0, l = 0;
  bool version = false, d = false, allowPrivate = false;

  void registerOn(FlagSet& fs, bool server) {
    fs.Bool(&version, "version", false, "print version");
    fs.String(&b, "b", "", "local address");
    fs.String(&k, "k", "", "password");
    fs.Int(&p, "p", 0, "server port");
    fs.Int(&t, "t", 300, "timeout in seconds");
    fs.String(&m, "m", server ? "aes-256-cfb" : "", "encryption method");
    fs.Bool(&d, "d", false, "print debug message");
    if (server) {
      fs.Bool(&allowPrivate, "allow-private", false, "allow private destinations");
    } else {
      fs.String(&c, "c", "config.json", "specify config file");
      fs.String(&s, "s", "", "server address");
      fs.Int(&l, "l", 0, "local socks5 proxy port");
      fs.String(&u, "u", "", "URI");
    }
  }
  bool operator==(const Options&) const = default;
};

std::vector<std::string> splitArgs(std::string_view in) {
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); i++) {
    if (i == in.size() || in[i] == '\0') {
      if (i > start || i < in.size()) args.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

// quote's output is printable ASCII or valid UTF-8, with no control byte left raw.
void checkQuoted(std::string_view in) {
  std::string q = quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') abort();
  for (unsigned char ch : q)
    if (ch < 0x20 || ch == 0x7f) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool server = data[0] & 1;
  std::vector<std::string> args = splitArgs({reinterpret_cast<const char*>(data) + 1, size - 1});
  if (args.size() > 64) return 0;

  Options first;
  FlagSet fs("prog");
  first.registerOn(fs, server);
  Error err = fs.parse(args);
  for (const auto& a : args) checkQuoted(a);
  if (err) {
    if (err.message().empty()) abort();
    return 0;
  }

  // Hide the password values in an argv of our own, then parse what is left.
  std::vector<std::string> mem;
  mem.push_back("prog");
  mem.insert(mem.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : mem) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (server) {
    fs.hideValues(static_cast<int>(mem.size()), argv.data(), {"k"});
  } else {
    fs.hideValues(static_cast<int>(mem.size()), argv.data(), {"k", "u"});
  }
  std::vector<std::string> hidden;
  for (size_t i = 1; i < mem.size(); i++) {
    std::string now(argv[i]);  // hideValues keeps each argument's length
    if (now.size() != args[i - 1].size()) abort();
    // Only a value is overwritten: the whole argument, or what follows "name=".
    size_t diff = 0;
    while (diff < now.size() && now[diff] == args[i - 1][diff]) diff++;
    if (diff < now.size() && now.find_first_not_of('x', diff) != std::string::npos) abort();
    hidden.push_back(now);
  }
  Options second;
  FlagSet again("prog");
  second.registerOn(again, server);
  if (again.parse(hidden)) abort();
  Options expect = first;
  expect.k = std::string(first.k.size(), 'x');
  expect.u = std::string(first.u.size(), 'x');
  if (!(second == expect)) abort();
  for (const char* name : {"k", "p", "t", "d", "m"})
    if (fs.wasSet(name) != again.wasSet(name)) abort();
  return 0;
}
