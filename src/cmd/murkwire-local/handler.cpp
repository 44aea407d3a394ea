// The per-client connection handler. For now an accepted client is simply closed.
#include "murkwire-local/local.hpp"

namespace murkwire::local {

asio::awaitable<void> handleConnection(asio::ip::tcp::socket sock) {
  asio::error_code ignored;
  sock.close(ignored);
  co_return;
}

}  // namespace murkwire::local
