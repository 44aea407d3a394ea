// Included ahead of every file in thread-sanitizer builds (CMakeLists.txt): g++ warns that
// libstdc++'s atomic_thread_fence is not instrumented (-Wtsan) wherever Asio's fenced blocks
// inline it. Thread sanitizer still sees the atomics around those fences, which is what it
// checks. The warning is switched off for <atomic>'s own headers only, so it keeps speaking for
// a fence builtin written anywhere else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#include <atomic>
#pragma GCC diagnostic pop
