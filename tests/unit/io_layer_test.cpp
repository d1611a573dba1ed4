// The checked I/O layer: the package member reader, the state-file writer and
// private working files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fota/io.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "file_size_limit.h"
#include "fs_util.h"

using testutil::read_file;
using testutil::write_file;

namespace {

const char* const kPackage = "/tmp/io_layer.package";
const char* const kState = "/tmp/io_layer.state";

struct ReadCase {
    const char* label;
    int64_t offset;
    int64_t size;
    member_step failed_at;
    int error;
};

// Each way a member entry can miss the file, told apart by the step; the file
// is 100 bytes.
TEST(MemberReader, RefusesWhatTheFileDoesNotHold) {
    const std::string bytes = std::string(60, 'a') + std::string(40, 'b');
    ASSERT_TRUE(write_file(kPackage, bytes));
    const ReadCase cases[] = {
        {"whole file", 0, 100, MEMBER_READ_OK, 0},
        {"last byte", 99, 1, MEMBER_READ_OK, 0},
        {"empty at the end", 100, 0, MEMBER_READ_OK, 0},
        {"negative offset", -1, 10, MEMBER_SEEK_FAILED, EINVAL},
        {"negative size", 0, -1, MEMBER_SIZE_FAILED, EINVAL},
        {"one byte past the end", 91, 10, MEMBER_READ_FAILED, ENODATA},
        {"offset past the end", 101, 0, MEMBER_READ_FAILED, ENODATA},
        {"size that wraps 32 bits", 60, 0x100000000LL + 40, MEMBER_READ_FAILED, ENODATA},
        {"offset and size past 2^63", 50, INT64_MAX, MEMBER_READ_FAILED, ENODATA},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.label);
        member_read m;
        int r = read_package_member(kPackage, c.offset, c.size, &m);
        EXPECT_EQ(m.failed_at, c.failed_at);
        EXPECT_EQ(r, c.failed_at == MEMBER_READ_OK ? 0 : -1);
        EXPECT_EQ(m.error, c.error);
        EXPECT_GE(m.package_fd, 0);
        if (c.failed_at == MEMBER_READ_OK) {
            ASSERT_NE(m.data, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(m.data), static_cast<size_t>(c.size)),
                      bytes.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.size)));
        } else {
            EXPECT_EQ(m.data, nullptr);
        }
        free(m.data);
    }
    unlink(kPackage);
}

TEST(MemberReader, MissingPackageFailsAtTheOpen) {
    unlink(kPackage);
    member_read m;
    EXPECT_EQ(read_package_member(kPackage, 0, 1, &m), -1);
    EXPECT_EQ(m.failed_at, MEMBER_OPEN_FAILED);
    EXPECT_EQ(m.error, ENOENT);
    EXPECT_EQ(m.package_fd, -1);
}

// The package is checked when it is verified and used after reboots: a member
// that was inside the file then and is not now must not be used in part.
TEST(MemberReader, ChecksTheFileAsItIsNow) {
    ASSERT_TRUE(write_file(kPackage, std::string(100, 'x')));
    member_read m;
    ASSERT_EQ(read_package_member(kPackage, 20, 80, &m), 0);
    free(m.data);
    ASSERT_EQ(truncate(kPackage, 90), 0);
    EXPECT_EQ(read_package_member(kPackage, 20, 80, &m), -1);
    EXPECT_EQ(m.failed_at, MEMBER_READ_FAILED);
    unlink(kPackage);
}

TEST(StateFile, ReplacesTheWholeFile) {
    ASSERT_TRUE(write_file(kState, "a much longer earlier content"));
    EXPECT_EQ(write_state_file(kState, "7", 1), STATE_WRITE_OK);
    EXPECT_EQ(read_file(kState), "7");
    unlink(kState);
}

TEST(StateFile, InPlaceWriteKeepsEveryOtherByte) {
    ASSERT_TRUE(write_file(kState, "0123456789"));
    EXPECT_EQ(write_state_bytes(kState, 4, "ab", 2), STATE_WRITE_OK);
    EXPECT_EQ(read_file(kState), "0123ab6789");
    unlink(kState);
    // The in-place writer never creates a file.
    EXPECT_EQ(write_state_bytes(kState, 0, "ab", 2), STATE_OPEN_FAILED);
    EXPECT_FALSE(testutil::file_exists(kState));
}

// A write the file system refuses is a failure, not a file left short and
// reported as written; errno is that of the refused write.
TEST(StateFile, RefusedWriteIsAFailure) {
    unlink(kState);
    testutil::FileSizeLimit limited(4);
    errno = 0;
    EXPECT_EQ(write_state_file(kState, "0123456789", 10), STATE_WRITE_FAILED);
    EXPECT_EQ(errno, EFBIG);
    unlink(kState);
}

}  // namespace

// RAM working files live where other programs may write: a link planted under
// a working file's name must not redirect the agent's writes.
TEST(PrivateFile, ReplacesAPlantedLinkAndLeavesItsTarget) {
    const char* const victim = "/tmp/io_layer.victim";
    const char* const working = "/dev/shm/new_rootfs.bin";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "create_private_file" : "create_shm_file");
        ASSERT_TRUE(write_file(victim, "precious"));
        unlink(working);
        ASSERT_EQ(symlink(victim, working), 0);
        if (round == 0) {
            int fd = create_private_file(working);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(write(fd, "x", 1), 1);
            close(fd);
        } else {
            char path[FOTA_PATH_BUF_SIZE];
            create_shm_file("rootfs", FOTA_SHM_KIND_NEW, path);
            EXPECT_STREQ(path, working);
        }
        struct stat st;
        ASSERT_EQ(lstat(working, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(read_file(victim), "precious");
        unlink(working);
    }
    unlink(victim);
}
