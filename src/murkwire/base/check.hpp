// The one way the library stops on a broken invariant: a programming fault, never input.
// MURKWIRE_CHECK(cond, "what broke") writes "murkwire: invariant broken at FILE:LINE: what broke"
// to standard error with one write and aborts, in every build (not only with assertions on).
#pragma once

#include <string_view>

namespace murkwire {

[[noreturn]] void invariantBroken(std::string_view what, const char* file, int line);

}  // namespace murkwire

#define MURKWIRE_CHECK(cond, what)                             \
  do {                                                         \
    if (!(cond)) [[unlikely]]                                  \
      ::murkwire::invariantBroken((what), __FILE__, __LINE__); \
  } while (false)
