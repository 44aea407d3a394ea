// Objects of static storage that must be ready before any other initialisation runs, on every
// system: the one platform difference that headers without the rest of the platform need.
#pragma once

#include <type_traits>

// Made at compile time where the system's mutex can be (glibc); else first of all dynamic
// initialisation (mingw's winpthreads, whose mutex initialiser is no constant expression), and
// the constructors of such objects cannot be constexpr there.
#ifdef _WIN32
#define MURKWIRE_FIRST_INIT __attribute__((init_priority(101)))
#define MURKWIRE_CONSTEXPR_WITH_MUTEX
#else
#define MURKWIRE_FIRST_INIT constinit
#define MURKWIRE_CONSTEXPR_WITH_MUTEX constexpr
#endif

namespace murkwire {

// Whether the object is being made at compile time: std::is_constant_evaluated for constructors
// marked MURKWIRE_CONSTEXPR_WITH_MUTEX, which are not constexpr on every system (where they are
// not, this is false).
constexpr bool constantInit() { return std::is_constant_evaluated(); }

}  // namespace murkwire
