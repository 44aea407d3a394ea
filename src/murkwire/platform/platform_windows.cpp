// The operating system's side of murkwire-local on Windows: Winsock calls made without
// waiting, socket options and adoption, files by wide-character paths, the console and the
// process.
// Windows' headers need one another in this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "murkwire/net/asiointernals.hpp"
#include "murkwire/platform/platform.hpp"

namespace murkwire {

using asio::ip::tcp;

namespace {

asio::error_code lastSocketError() {
  return asio::error_code(::WSAGetLastError(), asio::system_category());
}

// Non-blocking, and kept from child processes.
bool prepareSocket(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0 &&
         ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(const wchar_t* w, int len) {
  if (len == 0) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

// Ctrl-C, Ctrl-Break, a closed console window, a log-off or a shut-down: the process ends at
// once with the status Windows gives an interrupted console program, as a signal ends it on
// Linux. Every log line is written unbuffered, so nothing is lost.
BOOL WINAPI onConsoleControl(DWORD) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

}  // namespace

void setTCPOptions(NativeSocket fd) {
  // As the platform's own connections: no Nagle delay, and keep-alive probes after 15 s idle so
  // that a vanished peer is noticed even without a read time-out.
  BOOL on = TRUE;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive ka{1, 15'000, 15'000};
  DWORD returned = 0;
  ::WSAIoctl(fd, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
}

asio::error_code adoptStreamSocket(tcp::socket& s, const tcp& protocol, NativeSocket fd) {
  asio::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) {
    ::closesocket(fd);
    return ec;
  }
  markOwnedNonBlocking(s);
  return ec;
}

asio::error_code openStreamSocket(tcp::socket& s, const tcp& protocol) {
  SOCKET fd = ::WSASocketW(protocol.family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return lastSocketError();
  if (!prepareSocket(fd)) {
    asio::error_code ec = lastSocketError();
    ::closesocket(fd);
    return ec;
  }
  return adoptStreamSocket(s, protocol, fd);
}

void raiseOpenFileLimit() {}  // Windows sets no limit on sockets to raise

size_t openFileLimit() { return size_t{1} << 30; }

namespace platform {

std::thread startThreadWithoutSignals(std::function<void()> body) {
  return std::thread(std::move(body));
}

void atFork(void (*)(), void (*)(), void (*)()) {}

void closeSocket(NativeSocket fd) { ::closesocket(fd); }

std::string interfaceName(unsigned index) {
  char name[IF_NAMESIZE];
  return ::if_indextoname(index, name) ? std::string(name) : std::string();
}

// Winsock keeps the entry it returns per thread.
int servicePort(const std::string& name) {
  const servent* found = ::getservbyname(name.c_str(), "tcp");
  return found ? ntohs(static_cast<uint16_t>(found->s_port)) : -1;
}

size_t usableCpuCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

void allowRebind(tcp::acceptor& a, asio::error_code& ec) {
  // Windows lets a listener bind over TIME_WAIT without being asked; its SO_REUSEADDR would let
  // a second listener take the same port.
  BOOL on = TRUE;
  ec = ::setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                    reinterpret_cast<const char*>(&on), sizeof on) == 0
           ? asio::error_code()
           : lastSocketError();
}

asio::error_code moveListener(tcp::acceptor& from, tcp::acceptor& to, const tcp::endpoint& local) {
  asio::error_code ec;
  const NativeSocket fd = from.release(ec);
  if (!ec) {
    to.assign(local.protocol(), fd, ec);
    if (ec) closeSocket(fd);
    return ec;
  }
  // The same socket under a second handle, which the new completion port may take.
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(from.native_handle(), ::GetCurrentProcessId(), &info) == 0) {
    SOCKET dup = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (dup != INVALID_SOCKET) {
      to.assign(local.protocol(), dup, ec);
      if (!ec) {
        from.close(ec);
        return {};
      }
      ::closesocket(dup);
    }
  }
  bool v6only = false;
  if (local.protocol() == tcp::v6()) {
    asio::ip::v6_only opt;
    from.get_option(opt, ec);
    v6only = !ec && opt.value();
  }
  from.close(ec);
  const NativeSocket made = openListenSocket(local.protocol().family(), ec);
  if (ec) return ec;
  to.assign(local.protocol(), made, ec);
  if (ec) {
    closeSocket(made);
    return ec;
  }
  setTCPOptions(to.native_handle());
  allowRebind(to, ec);
  if (!ec && local.protocol() == tcp::v6()) to.set_option(asio::ip::v6_only(v6only), ec);
  if (!ec) to.bind(local, ec);
  if (!ec) to.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    to.close(ignored);
  }
  return ec;
}

namespace {

// The event each listening socket signals FD_ACCEPT with, and its waiter on the listener's
// executor; made on the first wait, kept while the process lives (a listener lives as long).
struct AcceptEvent {
  explicit AcceptEvent(const asio::any_io_executor& ex) : handle(ex) {}
  asio::windows::object_handle handle;
};

AcceptEvent* acceptEventOf(tcp::acceptor& ln, asio::error_code& ec) {
  static std::mutex mutex;
  static auto* events = new std::map<SOCKET, std::unique_ptr<AcceptEvent>>();
  std::lock_guard lock(mutex);
  auto& slot = (*events)[ln.native_handle()];
  if (slot) return slot.get();
  HANDLE event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) {
    ec = lastSocketError();
    return nullptr;
  }
  if (::WSAEventSelect(ln.native_handle(), event, FD_ACCEPT) != 0) {
    ec = lastSocketError();
    ::WSACloseEvent(event);
    return nullptr;
  }
  auto made = std::make_unique<AcceptEvent>(ln.get_executor());
  made->handle.assign(event, ec);
  if (ec) return nullptr;
  slot = std::move(made);
  return slot.get();
}

}  // namespace

void waitForClientEvent(tcp::acceptor& ln, std::function<void(const asio::error_code&)> handler) {
  asio::error_code ec;
  AcceptEvent* ev = acceptEventOf(ln, ec);
  if (!ev) return asio::post(ln.get_executor(), [handler, ec] { handler(ec); });
  // The event is reset here and set again by the next client; accept re-arms FD_ACCEPT while
  // clients remain queued.
  WSANETWORKEVENTS happened{};
  ::WSAEnumNetworkEvents(ln.native_handle(), ev->handle.native_handle(), &happened);
  if (happened.lNetworkEvents & FD_ACCEPT)
    return asio::post(ln.get_executor(), [handler] { handler({}); });
  ev->handle.async_wait(std::move(handler));
}

namespace {

NowResult outcome(int n) {
  if (n != SOCKET_ERROR) return {NowResult::Status::done, static_cast<size_t>(n), {}};
  const int e = ::WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return {NowResult::Status::wouldBlock, 0, {}};
  if (e == WSAEINTR) return {NowResult::Status::interrupted, 0, {}};
  return {NowResult::Status::failed, 0, asio::error_code(e, asio::system_category())};
}

int clampedSize(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

}  // namespace

NowResult receiveNow(NativeSocket fd, std::span<uint8_t> b, bool peek) {
  return outcome(
      ::recv(fd, reinterpret_cast<char*>(b.data()), clampedSize(b.size()), peek ? MSG_PEEK : 0));
}

NowResult sendNow(NativeSocket fd, std::span<const uint8_t> b, bool) {
  return outcome(::send(fd, reinterpret_cast<const char*>(b.data()), clampedSize(b.size()), 0));
}

bool bytesReady(NativeSocket fd) {
  u_long n = 0;
  return ::ioctlsocket(fd, FIONREAD, &n) == 0 && n > 0;
}

int unacknowledgedBytes(NativeSocket) { return 0; }

void resetOnClose(NativeSocket fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

NativeSocket openListenSocket(int family, asio::error_code& ec) {
  SOCKET fd = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  ec = fd == INVALID_SOCKET ? lastSocketError() : asio::error_code();
  return fd;
}

NowResult acceptNow(NativeSocket listener, NativeSocket& client, tcp::endpoint& remote) {
  int len = static_cast<int>(remote.capacity());
  SOCKET fd = ::accept(listener, remote.data(), &len);
  if (fd != INVALID_SOCKET) {
    remote.resize(static_cast<size_t>(len));
    // Accepted sockets may not carry the listener's TCP options on Windows: set them here.
    setTCPOptions(fd);
    if (!prepareSocket(fd)) {
      NowResult r{NowResult::Status::failed, 0, lastSocketError()};
      ::closesocket(fd);
      return r;
    }
    client = fd;
    return {NowResult::Status::done, 1, {}};
  }
  // A client that gave up while queued: nothing to report, go on.
  if (::WSAGetLastError() == WSAECONNRESET) return {NowResult::Status::interrupted, 0, {}};
  return outcome(SOCKET_ERROR);
}

bool localAddress(NativeSocket fd, tcp::endpoint& out) {
  int len = static_cast<int>(out.capacity());
  if (::getsockname(fd, out.data(), &len) != 0) return false;
  out.resize(static_cast<size_t>(len));
  return true;
}

// Asio's own connect (ConnectEx through the completion port): Windows reports a refused
// connect as an exception on the socket, which a wait for writability never sees.
asio::awaitable<asio::error_code> connectSocket(tcp::socket& sock, const tcp::endpoint& ep) {
  auto [ec] = co_await sock.async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

int openForReading(const std::string& path) {
  return ::_wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// A pipe opened by _wopen blocks in its reads, so none ever waits here.
int waitReadable(int, int) { return 1; }

int fileStatus(const std::string& path, bool& regular) {
  struct _stat64 st {};
  if (::_wstat64(wide(path).c_str(), &st) != 0) return errno;
  regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  return 0;
}

std::vector<std::string> startProcess(int argc, char** argv) {
  ::SetConsoleOutputCP(CP_UTF8);
  // Lines leave as written, '\n' and all, as on Linux.
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
  std::vector<std::string> args;
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!w) {
    for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < n; i++) args.push_back(utf8(w[i], static_cast<int>(wcslen(w[i]))));
  ::LocalFree(w);
  return args;
}

std::string programPath(const std::string& argv0) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return argv0;
    if (n < buf.size()) {
      std::string path = utf8(buf.data(), static_cast<int>(n));
      for (char& c : path)
        if (c == '\\') c = '/';
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

void sleepForever() {
  for (;;) ::Sleep(INFINITE);
}

}  // namespace platform

}  // namespace murkwire
