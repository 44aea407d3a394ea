// Error values: a shared, immutable message so that copying an error is cheap.
#include "murkwire/error.hpp"

namespace murkwire {

Error::Error(std::string message, Kind kind)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), kind})) {}

const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

const Error errEOF("EOF", Error::Kind::eof);
const Error errUnexpectedEOF("unexpected EOF", Error::Kind::unexpectedEof);

}  // namespace murkwire
