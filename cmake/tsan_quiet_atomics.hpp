// Included ahead of every file in thread-sanitizer builds (CMakeLists.txt): GCC warns that
// libstdc++'s atomic_thread_fence is not instrumented (-Wtsan) wherever Asio's fenced blocks
// inline it. Thread sanitizer sees the atomics around those fences, which is what it checks, so
// the warning is switched off for <atomic>'s own headers only; a fence written elsewhere still
// warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#include <atomic>
#pragma GCC diagnostic pop
