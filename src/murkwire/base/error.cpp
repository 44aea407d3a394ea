// Error values: a shared, immutable message so that copying an error is cheap.
#include "murkwire/base/error.hpp"

#include <asio/error.hpp>

namespace murkwire {

Error::Error(std::string message, Kind kind)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), kind, {}})) {}

namespace {
// An errno value in the standard library's system category, whichever category it came in (Asio
// has a system category of its own; std::errc values are in the generic one), so that one errno
// is one code.
std::error_code asErrno(std::error_code code) {
  if (code.category() == asio::system_category() || code.category() == std::generic_category())
    return std::error_code(code.value(), std::system_category());
  return code;
}
}  // namespace

Error::Error(std::string message, std::error_code code, Kind kind)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), kind, asErrno(code)})) {}

Error::Error(const Error& cause, std::error_code code)
    : Error(cause.message(), code, cause.kind()) {}

const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

std::string sysErrorText(const std::error_code& ec) {
  if (ec == asio::error::host_not_found) return "no such host";
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {  // keep acronyms as they are
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string sysErrorText(int errnum) {
  return sysErrorText(std::error_code(errnum, std::system_category()));
}

const Error errEOF("EOF", Error::Kind::eof);
const Error errUnexpectedEOF("unexpected EOF", Error::Kind::unexpectedEof);

}  // namespace murkwire
