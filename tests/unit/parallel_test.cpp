// Released pages: only whole pages inside the block read as zero afterwards;
// the bytes around them, in the block's partial pages and outside it, keep
// their values, for blocks of one slice and of several.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "parallel.h"

namespace {

struct Case {
    size_t offset;  // where the block starts past a page boundary
    size_t pages;   // its length in pages, plus `extra` bytes
    size_t extra;
    unsigned threads;
};

TEST(ReleasePages, ZeroesOnlyTheWholePagesInsideTheBlock) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const Case cases[] = {
        {0, 3, 0, 4},         // page-aligned at both ends
        {1, 3, 7, 4},         // partial pages at both ends
        {page - 1, 1, 2, 2},  // one whole page and a byte on either side
        {5, 0, page - 9, 8},  // no whole page inside
        {123, 40000, 5, 8},   // over 64 MiB: more than one slice
        {9, 5, 3, 1},         // one thread: left as it is
    };
    for (const Case& c : cases) {
        size_t len = c.pages * page + c.extra;
        std::vector<unsigned char> buf(len + 4 * page);
        // The block starts `offset` bytes past the first page boundary in buf.
        size_t base = (page - reinterpret_cast<uintptr_t>(buf.data()) % page) % page;
        unsigned char* block = buf.data() + base + c.offset;
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i % 251 + 1);
        pack::release_pages(block, len, c.threads);
        uintptr_t from = (reinterpret_cast<uintptr_t>(block) + page - 1) / page * page;
        uintptr_t to = (reinterpret_cast<uintptr_t>(block) + len) / page * page;
        size_t wrong = 0;
        for (size_t i = 0; i < buf.size(); ++i) {
            uintptr_t at = reinterpret_cast<uintptr_t>(buf.data() + i);
            bool dropped = c.threads > 1 && at >= from && at < to;
            wrong += buf[i] != (dropped ? 0 : static_cast<unsigned char>(i % 251 + 1));
        }
        EXPECT_EQ(wrong, 0u) << "offset " << c.offset << ", " << c.pages << " pages + " << c.extra;
    }
}

}  // namespace
