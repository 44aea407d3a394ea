// jemalloc's settings for both programs, read by the allocator as the process starts (linked
// only into programs built with jemalloc).
//
// Memory that ended connections freed goes back to the system from jemalloc's own background
// thread, one for the whole process: dirty pages within about a second of being freed, straight
// to the system rather than through the lazily purged state. No worker ever purges, so none
// stalls for it, and a load that rises and falls pays nothing per swing.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,"
    "muzzy_decay_ms:0";
}
