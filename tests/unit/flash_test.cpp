// Whole-partition erase, padded raw writes and partition copies on the
// simulated NAND (erase fills 0xFF, a program may only clear bits of erased
// pages, bad blocks on demand).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fota/flash.h"
#include "fs_util.h"

// Checks copy_partition_data, mtd_erase_all and mtd_write_padded through their return codes, exact
// console text, the bytes left on the devices and the trace of device operations. The fixture
// fills rootfs with a known pattern and the mirror with zeros, then notes how long the trace is,
// so a test sees just the operations it caused. Expected traces are built as text and compared
// whole, which checks order and count at once. The bad-block case starts this same program again
// with an environment variable set, and the parent then inspects the partition and trace itself.
extern char** environ;

namespace {

const uint32_t kBlock = FOTA_MTD_BLOCK_SIZE;
// Default simulated device: mtd2 "kloader" 256 KiB, mtd5 "rootfs" and mtd7
// "rootfs-mirror" 4 MiB, erase blocks of 128 KiB.
const char* const kRootfs = "/dev/mtd5";
const char* const kMirror = "/dev/mtd7";
const char* const kKloader = "/dev/mtd2";
// 4194304 bytes, or 32 erase blocks. It must equal the simulated size of mtd5 and mtd7, because
// the tests compare whole device contents against strings of this length.
const uint32_t kPartSize = 4u << 20;
const char* const kTrace = "/.sim/trace";
const char* const kRunConf = "/.sim/run.conf";
// Only the presence of the variable is tested, not its value. Set, it makes the fixture skip;
// unset, it makes the child test skip.
const char* const kChildEnv = "FLASH_TEST_BAD_BLOCK_CHILD";

// The same seed gives the same bytes, and a shorter result is a prefix of a longer one, so tests
// can rebuild expected contents instead of keeping a copy.
std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of this kind of generator repeat after very
        // short periods; the lowest one merely alternates.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Erases the partition and programs it whole with content (its size).
void program_partition(const char* dev, const std::string& content) {
    int fd = open(dev, O_RDWR);
    // A fatal assertion returns from this helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_GE(fd, 0);
    // The erase prints a result line on stdout; capturing it keeps it out of the test's own
    // output.
    testutil::CaptureOutput quiet;
    ASSERT_EQ(mtd_erase_all(fd, dev), 0);
    quiet.finish();
    ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    close(fd);
}

// The partition lines of the trace since from: erases, writes, refusals.
std::string trace_since(size_t from) {
    // The argument is a byte offset, taken earlier as the size of the same trace. substr throws if
    // the trace has become shorter than that.
    std::string all = testutil::read_file(kTrace).substr(from), kept;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        // The trailing space in each kind makes the prefix match a whole word, so a longer
        // operation name that starts the same way is not kept.
        for (const char* kind : {"erase ", "mtd_write ", "nand_violation ", "bad_block "})
            if (line.rfind(kind, 0) == 0) kept += line;
        at = end == std::string::npos ? all.size() : end + 1;
    }
    return kept;
}

// One trace line per 128 KiB block written, from offset 0.
std::string write_lines(const char* mtd, uint32_t count) {
    // For "mtd7" and 2 this gives "mtd_write mtd7 0 131072" and "mtd_write mtd7 131072 131072",
    // each ending in a newline as in the trace.
    std::string s;
    for (uint32_t b = 0; b < count; ++b)
        s += "mtd_write " + std::string(mtd) + " " + std::to_string(b * kBlock) + " " + std::to_string(kBlock) + "\n";
    return s;
}

// The range is given in block numbers, while the lines carry byte offsets: block 31 becomes offset
// 4063232.
std::string erase_lines(const char* mtd, uint32_t first, uint32_t count) {
    std::string s;
    for (uint32_t b = first; b < first + count; ++b)
        s += "erase " + std::string(mtd) + " " + std::to_string(b * kBlock) + " " + std::to_string(kBlock) + "\n";
    return s;
}

class FlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (getenv(kChildEnv) != nullptr) GTEST_SKIP() << "child run";
        ASSERT_NO_FATAL_FAILURE(program_partition(kRootfs, pattern(kPartSize, 1)));
        // Zeros everywhere: an unerased byte or a write without erase shows.
        ASSERT_NO_FATAL_FAILURE(program_partition(kMirror, std::string(kPartSize, '\0')));
        // Taken last, so that the erases and writes of the set-up itself stay out of what the
        // tests compare.
        trace_start_ = testutil::read_file(kTrace).size();
    }
    // stdout of copy_partition_data(src, dst, len)
    int copy(const char* src, const char* dst, int32_t len, std::string* out) {
        testutil::CaptureOutput cap;
        int rc = copy_partition_data(src, dst, len);
        // The capture has to end before its text is read on the next line.
        cap.finish();
        *out = cap.out();
        return rc;
    }
    size_t trace_start_ = 0;
};

// The printed figure leaves the padding out: 262644 bytes are reported as 256 kb although three
// 128 KiB blocks are programmed.
struct CopyLength {
    int32_t length;
    int kb;  // the "write len" figure
};

TEST_F(FlashTest, CopyErasesEveryBlockThenWritesPaddedBlocks) {
    const std::string src = pattern(kPartSize, 1);
    // One byte over a block, exactly one block, and a partial third block: the lengths around
    // which the padding starts or stays away.
    for (const CopyLength& c : {CopyLength{131072 + 1, 128}, CopyLength{131072, 128},
                                CopyLength{2 * 131072 + 500, 256}}) {
        SCOPED_TRACE(c.length);
        // The previous round left its copy on the mirror, so the zeros are put back for each
        // length.
        ASSERT_NO_FATAL_FAILURE(program_partition(kMirror, std::string(kPartSize, '\0')));
        // trace_start_ would also take in the earlier rounds and the reprogramming above.
        const size_t from = testutil::read_file(kTrace).size();
        std::string out;
        ASSERT_EQ(copy("rootfs", "rootfs-mirror", c.length, &out), 0) << out;

        const std::string dst = testutil::read_file(kMirror);
        ASSERT_EQ(dst.size(), kPartSize);
        const size_t len = static_cast<size_t>(c.length);
        EXPECT_TRUE(dst.compare(0, len, src, 0, len) == 0);
        // Padding of the last block and the rest of the partition: erased.
        EXPECT_EQ(dst.find_first_not_of('\xFF', len), std::string::npos);
        // Every block erased, in order, before the first write (a write to an
        // unerased page would have failed with a NAND violation).
        const uint32_t written = static_cast<uint32_t>((static_cast<size_t>(c.length) + kBlock - 1) / kBlock);
        // trace_since also keeps violation and bad-block lines, so equality proves that none
        // occurred.
        EXPECT_EQ(trace_since(from), erase_lines("mtd7", 0, kPartSize / kBlock) + write_lines("mtd7", written));
        EXPECT_EQ(testutil::read_file(kRootfs), src);
        EXPECT_EQ(out, "start to copy partition rootfs to partition rootfs-mirror, total data size:" +
                           std::to_string(c.length) +
                           "...\n"
                           "o_mtd_path = /dev/mtd5\n"
                           "o_mtd_path = /dev/mtd7\n"
                           "copy_partition_data the partition rootfs match the mtd device /dev/mtd5\n"
                           "copy_partition_data the partition rootfs-mirror match the mtd device /dev/mtd7\n"
                           "erase device /dev/mtd7 successfully.\n"
                           "write len:" +
                           std::to_string(c.kb) +
                           " kb\n"
                           "back partition rootfs to partition rootfs-mirror successfully.\n");
    }
}

TEST_F(FlashTest, BadArgumentsFailBeforeAnyLookup) {
    struct Bad {
        const char* src;
        const char* dst;
        int32_t len;
    };
    // Each row spoils a single argument, so no other check can account for the failure.
    for (const Bad& c : {Bad{nullptr, "rootfs-mirror", 10}, Bad{"", "rootfs-mirror", 10}, Bad{"rootfs", nullptr, 10},
                         Bad{"rootfs", "", 10}, Bad{"rootfs", "rootfs-mirror", 0}}) {
        std::string out;
        EXPECT_EQ(copy(c.src, c.dst, c.len, &out), -1);
        EXPECT_EQ(out, "copy_partition_data invalid paramter\n");
    }
    EXPECT_EQ(trace_since(trace_start_), "");
}

TEST_F(FlashTest, UnlistedNamesGiveTheSumOfTheLookups) {
    struct Case {
        const char* src;
        const char* dst;
        int expected;
        const char* found_line;
    };
    // The second lookup runs even when the first has failed: with "nosuch" as source the mirror's
    // path is still printed, and two misses add up to -2.
    for (const Case& c : {Case{"nosuch", "rootfs-mirror", -1, "o_mtd_path = /dev/mtd7\n"},
                          Case{"rootfs", "nosuch", -1, "o_mtd_path = /dev/mtd5\n"},
                          Case{"nosuch", "nothere", -2, ""}}) {
        std::string out;
        EXPECT_EQ(copy(c.src, c.dst, 4096, &out), c.expected);
        EXPECT_EQ(out, "start to copy partition " + std::string(c.src) + " to partition " + c.dst +
                           ", total data size:4096...\n" + c.found_line +
                           "get mtd device by partition name failed\n");
    }
    EXPECT_EQ(trace_since(trace_start_), "");
    EXPECT_EQ(testutil::read_file(kMirror), std::string(kPartSize, '\0'));
}

TEST_F(FlashTest, NegativeLengthFailsBeforeTheDestinationIsOpened) {
    std::string out;
    // Unlike zero, a negative length passes the argument check, and both names are resolved before
    // the copy gives up.
    EXPECT_EQ(copy("rootfs", "rootfs-mirror", -5, &out), -1);
    EXPECT_EQ(out,
              "start to copy partition rootfs to partition rootfs-mirror, total data size:-5...\n"
              "o_mtd_path = /dev/mtd5\n"
              "o_mtd_path = /dev/mtd7\n"
              "copy_partition_data the partition rootfs match the mtd device /dev/mtd5\n"
              "copy_partition_data the partition rootfs-mirror match the mtd device /dev/mtd7\n"
              "copy_partition_data partition size:-5, write size:0\n"
              "backup partition rootfs to partition rootfs-mirror failed.\n");
    EXPECT_EQ(trace_since(trace_start_), "");
    EXPECT_EQ(testutil::read_file(kMirror), std::string(kPartSize, '\0'));
}

// The source ends inside the third block: the destination is already erased
// and holds the first two blocks.
TEST_F(FlashTest, SourceShorterThanTheLengthFailsAtItsEnd) {
    // Fills kloader completely, so a request for three blocks finds two full ones and then the end
    // of the device.
    const std::string kl = pattern(2 * kBlock, 9);
    ASSERT_NO_FATAL_FAILURE(program_partition(kKloader, kl));
    std::string out;
    EXPECT_EQ(copy("kloader", "rootfs-mirror", 3 * kBlock, &out), -1);
    // The match stops inside the error text, leaving the reason for the short read open.
    EXPECT_NE(out.find("erase device /dev/mtd7 successfully.\n"
                       "copy_partition_data read device /dev/mtd2 error <err "),
              std::string::npos)
        << out;
    const std::string last = "backup partition kloader to partition rootfs-mirror failed.\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
    EXPECT_EQ(out.find("write len:"), std::string::npos);
    const std::string dst = testutil::read_file(kMirror);
    EXPECT_EQ(dst.substr(0, 2 * kBlock), kl);
    EXPECT_EQ(dst.find_first_not_of('\xFF', 2 * kBlock), std::string::npos);
}

TEST_F(FlashTest, DestinationSmallerThanThePaddedLengthFailsAtTheWrite) {
    std::string out;
    // 262145 bytes pad to three blocks but kloader holds two, so the third write starts at the end
    // of the device.
    EXPECT_EQ(copy("rootfs", "kloader", 2 * kBlock + 1, &out), -1);
    EXPECT_NE(out.find("erase device /dev/mtd2 successfully.\n"
                       "copy_partition_data write device /dev/mtd2 error <err No space left on device>\n"
                       "backup partition rootfs to partition kloader failed.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(testutil::read_file(kKloader), pattern(kPartSize, 1).substr(0, 2 * kBlock));
}

TEST_F(FlashTest, EraseOfSomethingElseThanAnMtdDeviceFails) {
    const char* path = "/tmp/not_mtd";
    ASSERT_TRUE(testutil::write_file(path, "x"));
    int fd = open(path, O_RDWR);
    ASSERT_GE(fd, 0);
    testutil::CaptureOutput cap;
    EXPECT_EQ(mtd_erase_all(fd, path), -1);
    cap.finish();
    close(fd);
    unlink(path);
    EXPECT_EQ(cap.out(), "get device /tmp/not_mtd meminfo failed <err Inappropriate ioctl for device>\n");
}

TEST_F(FlashTest, WritePaddedNamesItsCallerInMessages) {
    const char* src_path = "/tmp/uboot_new.bin";
    const std::string image = pattern(1000, 4);
    ASSERT_TRUE(testutil::write_file(src_path, image));
    int src = open(src_path, O_RDONLY);
    int dev = open(kMirror, O_RDWR);
    ASSERT_GE(src, 0);
    ASSERT_GE(dev, 0);
    testutil::CaptureOutput cap;
    EXPECT_EQ(mtd_erase_all(dev, kMirror), 0);
    // The length is one byte more than the 1000-byte file, which forces the read error whose
    // message must start with the name passed last.
    EXPECT_EQ(mtd_write_padded(src, src_path, dev, kMirror, 1001, "wep_fota_update_uboot"), -1);
    cap.finish();
    close(src);
    close(dev);
    unlink(src_path);
    EXPECT_EQ(cap.out().rfind("erase device /dev/mtd7 successfully.\n"
                              "wep_fota_update_uboot read device /tmp/uboot_new.bin error <err ",
                              0),
              0u)
        << cap.out();
}

// The shim takes its bad blocks when a process starts, so the copy runs in a
// child of this program started after block 3 of rootfs-mirror turned bad.
TEST_F(FlashTest, KnownBadBlockFailsTheCopyBeforeAnyErase) {
    const std::string conf = testutil::read_file(kRunConf);
    ASSERT_FALSE(conf.empty());
    ASSERT_TRUE(testutil::write_file(kRunConf, conf + "bad=7:3\n"));
    const std::string out_path = "/tmp/flash_child_out";
    const std::string self = FOTA_BINARY_DIR "/tests/unit_flash_test";
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) env_s.push_back(*e);
    env_s.push_back(std::string(kChildEnv) + "=1");
    std::vector<char*> env;
    // Pointers are taken only once env_s has stopped growing, since a later push_back could move
    // the strings and leave them dangling.
    for (std::string& s : env_s) env.push_back(&s[0]);
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=FlashBadBlockChild.*";
    char* argv[] = {const_cast<char*>(self.c_str()), &filter[0], nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends the child's stdout to a file, so its test report can be shown if it fails.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    // If waitpid fails, this value stays and does not count as a normal exit.
    int status = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawned == 0) waitpid(pid, &status, 0);
    // Restored before the first assertion that can leave the test, or processes started later
    // would still see the bad block.
    testutil::write_file(kRunConf, conf);
    ASSERT_EQ(spawned, 0);
    const std::string child_out = testutil::read_file(out_path);
    unlink(out_path.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child_out;

    // The partition keeps what it held: an erase that stopped at the bad
    // block would have left it holding neither image.
    EXPECT_EQ(trace_since(trace_start_), "");
    EXPECT_EQ(testutil::read_file(kMirror), std::string(kPartSize, '\0'));
}

TEST(FlashBadBlockChild, CopyOntoTheBadBlock) {
    if (getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs as the child of the bad-block test";
    testutil::CaptureOutput cap;
    // Five blocks cover numbers 0 to 4, so the bad block 3 lies inside the range to be written.
    int rc = copy_partition_data("rootfs", "rootfs-mirror", 5 * kBlock);
    cap.finish();
    EXPECT_EQ(rc, -1);
    const std::string tail = "device /dev/mtd7 block 3 is bad, nothing erased <err bad block>\n"
                             "backup partition rootfs to partition rootfs-mirror failed.\n";
    ASSERT_GE(cap.out().size(), tail.size()) << cap.out();
    EXPECT_EQ(cap.out().substr(cap.out().size() - tail.size()), tail) << cap.out();
    EXPECT_EQ(cap.out().find("write len:"), std::string::npos);
}

}  // namespace
