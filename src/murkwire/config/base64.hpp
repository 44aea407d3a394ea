// Standard base64 (RFC 4648, section 4): a strict decoder whose errors name the byte offset of
// the fault, for texts that users paste, such as a server URI, and the padded encoder.
#pragma once

#include <string>
#include <string_view>

#include "murkwire/base/error.hpp"

namespace murkwire {

// Decodes text: alphabet A-Z a-z 0-9 + / only ('-' and '_' refused), '=' padding required,
// carriage returns and line feeds ignored wherever they stand, nothing else after the padding.
// Spare low bits before the padding need not be zero. On failure the error reads
// "illegal base64 data at input byte N", N counted from 0 in text: the offending character,
// or, when the text ends inside a group of four, the first character of that group.
Result<std::string> base64Decode(std::string_view text);

// Encodes bytes with '=' padding and no line breaks, as base64Decode reads them back.
std::string base64Encode(std::string_view bytes);

}  // namespace murkwire
