// Runs independent jobs on the machine's cores.
#pragma once

#include <cstddef>
#include <functional>

namespace pack {

// Calls job(i) for i in [0, count) on up to `threads` threads (0: one per
// core). Results go to slots the job owns, so the order of completion never
// shows in the output. The first exception is rethrown after all threads end.
void run_parallel(size_t count, unsigned threads, const std::function<void(size_t)>& job);

// Hands the whole pages inside [p, p + bytes) back to the kernel on up to
// `threads` threads, before the block is freed: one thread's free of a
// gigabyte takes a third of a second, and the pages of a block can be
// dropped side by side. The bytes read as zero afterwards.
void release_pages(void* p, size_t bytes, unsigned threads);

}  // namespace pack
