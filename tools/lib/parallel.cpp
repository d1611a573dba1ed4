/*
 * Spreads numbered jobs over threads that draw the next index from one shared atomic counter, so a
 * slow job does not hold up the rest. The calling thread works alongside the pool, and the page
 * release runs on the same loop with one slice of the block per job. Once a job has thrown,
 * workers stop drawing new indexes.
 */
#include "parallel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace pack {

void run_parallel(size_t count, unsigned threads, const std::function<void(size_t)>& job) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    if (threads > count) threads = static_cast<unsigned>(count);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first;
    std::mutex first_mutex;
    auto worker = [&] {
        for (size_t i; !failed && (i = next++) < count;) {
            try {
                job(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(first_mutex);
                if (!first) first = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the caller runs a worker itself; with one thread the pool stays empty.
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
    if (first) std::rethrow_exception(first);
}

void release_pages(void* p, size_t bytes, unsigned threads) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Start rounded up, end down, so pages shared with neighbouring data stay: with 4096-byte
    // pages, address 5000 and 10000 bytes give 8192 to 12288.
    uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
    uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) / page * page;
    if (threads <= 1 || to <= from) return;
    // Slices of at least 64 MiB: a small block is not split over threads.
    uintptr_t pages = (to - from) / page, step = std::max<uintptr_t>((pages + threads - 1) / threads, (64u << 20) / page);
    run_parallel((pages + step - 1) / step, threads, [&](size_t k) {
        uintptr_t a = from + k * step * page, b = std::min(to, a + step * page);
        ::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);  // advice: the free does it otherwise
    });
}

}  // namespace pack
