// The %q form of a text in messages: in double quotes, with escapes for whatever is not
// printable, so that a name from outside can neither forge nor break a line.
#pragma once

#include <string>
#include <string_view>

namespace murkwire {

// s in double quotes with escapes, as the %q verb shows a text: '"' and '\' backslashed,
// \a \b \f \n \r \t \v, other control bytes and each byte of invalid UTF-8 as \xhh, and code
// points that are not printable as \uhhhh or \Uhhhhhhhh. Printable code points (the general
// categories L, M, N, P and S of Unicode 14.0.0, and the ASCII blank) stay as they are.
std::string quote(std::string_view s);

}  // namespace murkwire
