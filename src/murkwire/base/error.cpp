// Error values: a shared, immutable message so that copying an error is cheap.
#include "murkwire/base/error.hpp"

#include <asio/error.hpp>

namespace murkwire {

Error::Error(std::string message, Kind kind)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), kind})) {}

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
