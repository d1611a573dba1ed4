// File and stream sizes at the edges of 32 bits, on sparse files: the device's
// 32-bit C library cannot tell a size past 2^31 - 1 through ftell, so every
// build refuses it (tests/scenario/size_edges_test.cpp runs the agent's own
// edges on both builds).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fota/io.h"

namespace {

const char* const kFile = "/tmp/file_sizes.sparse";

struct SizeCase {
    int64_t size;
    long expected;  // get_stream_size; get_file_size gives the same
};

TEST(FileSizes, SizesPast31BitsAreRefused) {
    const int64_t k2_31 = int64_t(1) << 31, k2_32 = int64_t(1) << 32;
    const SizeCase cases[] = {
        {0, 0}, {k2_31 - 1, INT32_MAX}, {k2_31, -1}, {k2_32, -1}, {k2_32 + 16, -1},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.size);
        int fd = open(kFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);  // sparse: nothing is written
        close(fd);

        EXPECT_EQ(get_file_size(kFile), static_cast<int>(c.expected));
        FILE* fp = fopen(kFile, "rb");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(fseeko(fp, 5, SEEK_SET), 0);
        errno = 0;
        EXPECT_EQ(get_stream_size(fp), c.expected);
        if (c.expected < 0) {
            EXPECT_EQ(errno, EOVERFLOW);
        }
        EXPECT_EQ(ftello(fp), 5);  // the position is kept
        fclose(fp);
    }
    unlink(kFile);
}

}  // namespace
