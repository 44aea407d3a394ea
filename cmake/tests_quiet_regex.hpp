// Included ahead of every test file in sanitizer builds (tests/CMakeLists.txt), where the tests
// are optimised at -O1: there g++ 12 warns that a state std::regex's compiler moves may be used
// uninitialised (-Wmaybe-uninitialized) inside libstdc++'s own <regex> and std::function, a
// false positive of its inlining. The warning is switched off for those headers alone; the
// tests' own code still gets it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <functional>
#include <regex>
#pragma GCC diagnostic pop
