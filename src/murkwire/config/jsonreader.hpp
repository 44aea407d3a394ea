// A strict reader of one JSON text that hands its values to a handler in the order of the text
// and words every fault itself, from the kind of fault and its byte position.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "murkwire/base/error.hpp"

namespace murkwire {

// What the reader hands over, value by value. A string arrives decoded, as UTF-8; a number as
// its literal text, already checked against the grammar, for the handler to convert as it
// needs. An object's members arrive as key() followed by the member's value.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void number(std::string_view literal) = 0;
  virtual void string(std::string&& v) = 0;
  virtual void key(std::string&& k) = 0;
  virtual void startObject() = 0;
  virtual void endObject() = 0;
  virtual void startArray() = 0;
  virtual void endArray() = 0;
};

// Reads text as exactly one JSON value (RFC 8259): only space, tab, CR and LF count as white
// space, a byte-order mark is refused, and nothing but white space may follow the value. Stops
// at the first fault and returns it; the handler has seen every value before the fault. Nothing
// recurses, and more than maxDepth open arrays and objects is the fault "nesting deeper than N
// levels". A syntax fault names the offending byte and its place, never the text around it
// (it may be a password):
//   invalid character '}' at byte offset 7 (line 1, column 8)
//   invalid character 'x' after top-level value at ...      (past the end of the value)
//   invalid character 'e' in number at ...
//   invalid string: ill-formed UTF-8 byte at ...            (and the other faults of a string)
//   unexpected end of JSON input at ...                     (" in a string" inside one)
// A NUL byte inside a token is named as the invalid character '\x00', whatever the token.
Error readJson(std::string_view text, JsonHandler& handler, size_t maxDepth);

}  // namespace murkwire
