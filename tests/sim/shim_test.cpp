// The preload shim: MTD ioctls, NAND rules, partitions as character devices,
// bad blocks, vendor call, sleeps.
#include <unistd.h>

#include "sim_fixture.h"

namespace {

using Shim = SimTest;
constexpr uint32_t kBlock = 131072;

TEST_F(Shim, GetInfoReportsThePartitionGeometry) {
    auto r = probe({"getinfo", "/dev/mtd5", "--", "getinfo", "/dev/mtd0", "--", "getinfo", "/tmp"});
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok size=4194304 erasesize=131072 writesize=2048",
                                                          "ok size=524288 erasesize=131072 writesize=2048",
                                                          "error ENOTTY"}));
}

TEST_F(Shim, EraseChecksAlignmentAndBounds) {
    struct Case {
        uint32_t start, len;
        const char* want;
    } cases[] = {
        {0, kBlock, "ok"},
        {2 * kBlock, 2 * kBlock, "ok"},           // last two blocks of mtd0
        {1, kBlock, "error EINVAL"},              // start inside a block
        {0, kBlock + 2048, "error EINVAL"},       // length not whole blocks
        {0, 0, "ok"},                             // empty erase inside: nothing to do
        {4 * kBlock, 0, "error EINVAL"},          // empty erase at the end
        {4 * kBlock, kBlock, "error EINVAL"},     // past the end
        {3 * kBlock, 2 * kBlock + kBlock, "error EINVAL"},
    };
    for (const auto& c : cases) {
        auto r = probe({"erase", "/dev/mtd0", std::to_string(c.start), std::to_string(c.len)});
        EXPECT_EQ(r.out, std::string(c.want) + "\n") << c.start << "+" << c.len;
    }
}

TEST_F(Shim, EraseNeedsADescriptorOpenForWriting) {
    auto r = probe({"erase-ro", "/dev/mtd0", "0", "131072"});
    EXPECT_EQ(r.out, "error EPERM\n");
    EXPECT_TRUE(events("erase").empty());
}

TEST_F(Shim, EraseFillsOnlyItsBlocksWithFF) {
    std::vector<unsigned char> zeros(4 * kBlock, 0);
    dev().write_partition(0, zeros);
    auto r = probe({"erase", "/dev/mtd0", std::to_string(kBlock), std::to_string(kBlock)});
    ASSERT_EQ(r.out, "ok\n");
    auto part = dev().read_partition(0);
    ASSERT_EQ(part.size(), 4u * kBlock);
    for (size_t i = 0; i < part.size(); ++i) {
        bool in_erased = i >= kBlock && i < 2 * kBlock;
        ASSERT_EQ(part[i], in_erased ? 0xFF : 0x00) << "byte " << i;
    }
    EXPECT_EQ(events("erase"), (std::vector<std::string>{"erase mtd0 131072 131072"}));
}

TEST_F(Shim, NandWritesMustBePageAlignedInsideAndOntoErasedPages) {
    auto r = probe({"pwrite", "/dev/mtd0", "0", "2048", "0x5a",       // fresh page: ok
                    "--", "pwrite", "/dev/mtd0", "0", "2048", "0x5a", // same page again, no erase
                    "--", "pwrite", "/dev/mtd0", "100", "2048", "0",  // unaligned start
                    "--", "pwrite", "/dev/mtd0", "4096", "100", "0",  // partial page
                    "--", "pwrite", "/dev/mtd0", "524288", "2048", "0", // at the end
                    "--", "erase", "/dev/mtd0", "0", "131072",
                    "--", "pwrite", "/dev/mtd0", "0", "2048", "0x11"}); // after the erase
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok 2048", "error EIO", "error EINVAL", "error EINVAL",
                                                          "error ENOSPC", "ok", "ok 2048"}));
    EXPECT_EQ(events("nand_violation"),
              (std::vector<std::string>{"nand_violation mtd0 0 2048 not-erased",
                                        "nand_violation mtd0 100 2048 unaligned",
                                        "nand_violation mtd0 4096 100 unaligned"}));
    auto part = dev().read_partition(0);
    EXPECT_EQ(part[0], 0x11);
    EXPECT_EQ(part[2048], 0xFF);
}

TEST_F(Shim, AViolationInsideALongWriteLeavesThePartitionUntouched) {
    std::vector<unsigned char> data(2048, 0x00);
    data.resize(4 * kBlock, 0xFF);
    dev().write_partition(0, data);  // only the first page programmed
    auto r = probe({"pwrite", "/dev/mtd0", "0", std::to_string(kBlock), "0x22"});
    EXPECT_EQ(r.out, "error EIO\n");
    EXPECT_EQ(dev().read_partition(0)[4096], 0xFF);
}

TEST_F(Shim, OpeningAPartitionForWritingDoesNotTruncateIt) {
    auto r = probe({"fwrite", "/dev/mtd2", "", "--", "shell", "dd if=/dev/zero of=/dev/mtd2 bs=2048 count=1 2>/dev/null"});
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok", "ok 0"}));
    auto part = dev().read_partition(2);
    ASSERT_EQ(part.size(), 2u * kBlock);
    EXPECT_EQ(part[0], 0x00);
    EXPECT_EQ(part[2048], 0xFF);
}

// Each way a program can write: it keeps the NAND rules and counts toward a
// power cut, or it is refused as the MTD character device refuses it.
TEST_F(Shim, EveryWritePathToAPartitionKeepsTheNandRulesOrIsRefused) {
    struct Case {
        const char* how;
        const char* refusal;  // nullptr: served like write(2)
    } cases[] = {
        {"write", nullptr},
        {"append", nullptr},        // O_APPEND means nothing to a device: at the position
        {"fcntl-append", nullptr},  // the same, set with F_SETFL
        {"writev", nullptr},
        {"pwrite", nullptr},
        {"pwritev", nullptr},
        {"pwritev2", nullptr},
        {"pwritev2-at-position", nullptr},
        {"pwritev2-append", "EOPNOTSUPP"},
        {"sendfile", "EINVAL"},  // Python's shutil.copyfile; falls back to read and write
        {"splice", "EINVAL"},
        {"copy_file_range", "ENOSYS"},
        {"mmap", "ENODEV"},
        {"mmap-raw", "ENODEV"},
        {"fallocate", "ENODEV"},
        {"aio", "ENOSYS"},
        {"io_uring", "ENOSYS"},
#if defined(__x86_64__) && !defined(FOTA_PROBE_ARMHF)  // the x86-64 probe's 32-bit write
        {"int80", "ENOSYS"},
#endif
    };
    uint64_t off = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::string at = std::to_string(off);
        sim::RunOptions cut;
        cut.power_cut = sim::PowerCut::after_nth_write("/dev/mtd0", 1);
        auto first = probe({"via", c.how, "/dev/mtd0", at, "2048", "0x5a"}, cut);
        auto again = probe({"via", c.how, "/dev/mtd0", at, "2048", "0x33"});
        if (c.refusal) {
            EXPECT_FALSE(first.power_cut);
            EXPECT_EQ(first.out, std::string("error ") + c.refusal + "\n");
            EXPECT_EQ(again.out, std::string("error ") + c.refusal + "\n");
        } else {
            EXPECT_TRUE(first.power_cut) << first.end();  // the write counted
            EXPECT_EQ(again.out, "error EIO\n");         // a second program needs an erase
        }
        auto part = dev().read_partition(0);
        ASSERT_EQ(part.size(), 4u * kBlock);
        EXPECT_EQ(part[off], c.refusal ? 0xFF : 0x5a);
        EXPECT_EQ(part[off + 2047], c.refusal ? 0xFF : 0x5a);
        EXPECT_EQ(part[off + 2048], 0xFF);
        off += 4096;  // a page apart, and aligned for mmap
    }
}

TEST_F(Shim, AVectoredWriteRunningPastTheEndIsCutShort) {
    auto r = probe({"via", "pwritev", "/dev/mtd0", std::to_string(4 * kBlock - 2048), "4096", "0x5a", "--", "via",
                    "writev", "/dev/mtd0", std::to_string(4 * kBlock), "2048", "0"});
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok 2048", "error ENOSPC"}));
    EXPECT_EQ(dev().read_partition(0).size(), 4u * kBlock);
}

TEST_F(Shim, APartitionKeepsItsSizeAsACharacterDeviceDoes) {
    std::vector<unsigned char> zeros(2 * kBlock, 0);
    dev().write_partition(2, zeros);
    auto r = probe({"truncate", "/dev/mtd2", "0", "--", "ftruncate", "/dev/mtd2", "4096", "--", "open-trunc",
                    "/dev/mtd2", "--", "openat2-trunc", "/dev/mtd2", "--", "shell",
                    "cp /dev/null /dev/mtd2 && : > /dev/mtd2", "--", "spawn-to", "/dev/mtd2", "true",
                    // ordinary files are still truncated
                    "--", "write", "/cache/a", "hello", "--", "truncate", "/cache/a", "2", "--", "read", "/cache/a",
                    "--", "write", "/cache/b", "hello", "--", "openat2-trunc", "/cache/b",
                    "--", "write", "/cache/c", "a longer line", "--", "spawn-to", "/cache/c", "echo", "hi"});
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"error EINVAL", "error EINVAL", "ok", "ok", "ok 0", "ok 0",
                                                          "ok", "ok", "ok he", "ok", "ok", "ok", "ok 0"}));
    EXPECT_EQ(dev().read_partition(2), zeros);
    EXPECT_EQ(dev().read_file("/cache/b"), "");
    EXPECT_EQ(dev().read_file("/cache/c"), "hi\n");
}

TEST_F(Shim, APartitionCannotBeMapped) {
    auto r = probe({"mmap-read", "/dev/mtd0", "--", "write", "/tmp/f", "x", "--", "mmap-read", "/tmp/f"});
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"error ENODEV", "ok", "ok"}));
}

// Copying tools try their fast paths first (copy_file_range, sendfile) and
// fall back to read and write once refused.
TEST_F(Shim, ACopyOntoAPartitionKeepsItsSizeAndTheNandRules) {
    struct Case {
        const char* tool;
        const char* copy;
    } cases[] = {
        {"/usr/bin/cp", "cp /tmp/img /dev/mtd0"},
        // last: skipped where the host has no Python
        {"/usr/bin/python3", "python3 -c \"import shutil; shutil.copyfile('/tmp/img', '/dev/mtd0')\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        if (access(c.tool, X_OK) != 0) GTEST_SKIP() << c.tool << " is not installed on this host";
        sim::Device d = make_device(sim::default_profile());
        auto r = probe_on(d, {"shell", std::string("head -c 4096 /dev/zero > /tmp/img && ") + c.copy, "--", "shell",
                              std::string(c.copy) + " 2>/dev/null"});
        EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok 0", "ok 1"}));  // the second needs an erase
        auto part = d.read_partition(0);
        ASSERT_EQ(part.size(), 4u * kBlock);
        EXPECT_EQ(part[4095], 0x00);
        EXPECT_EQ(part[4096], 0xFF);
    }
}

TEST_F(Shim, Erase64TakesTheChecksOfErase) {
    std::vector<unsigned char> zeros(4 * kBlock, 0);
    dev().write_partition(0, zeros);
    auto r = probe({"erase64", "/dev/mtd0", std::to_string(kBlock), std::to_string(kBlock), "--", "erase64",
                    "/dev/mtd0", "1", std::to_string(kBlock), "--", "erase64", "/dev/mtd0",
                    std::to_string(4 * kBlock), std::to_string(kBlock), "--", "erase64", "/dev/mtd0",
                    "0x100000000", std::to_string(kBlock)});  // past 4 GiB: no 32-bit wrap to 0
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok", "error EINVAL", "error EINVAL", "error EINVAL"}));
    auto part = dev().read_partition(0);
    EXPECT_EQ(part[0], 0x00);
    EXPECT_EQ(part[kBlock], 0xFF);
    EXPECT_EQ(part[2 * kBlock], 0x00);
    EXPECT_EQ(events("erase"), (std::vector<std::string>{"erase mtd0 131072 131072"}));
}

TEST_F(Shim, BadBlocksFromTheProfileAndTheRunFailTheirErase) {
    sim::Profile p = sim::default_profile();
    for (auto& part : p.partitions)
        if (part.number == 7) part.bad_blocks = {2};
    sim::Device d = make_device(p);
    sim::RunOptions opt;
    opt.bad_blocks = {{5, 0}};
    auto r = probe_on(d, {"erase", "/dev/mtd7", "0", std::to_string(2 * kBlock),  // blocks 0-1 fine
                          "--", "erase", "/dev/mtd7", std::to_string(2 * kBlock), std::to_string(kBlock),
                          "--", "erase", "/dev/mtd5", "0", std::to_string(kBlock),
                          "--", "erase", "/dev/mtd5", std::to_string(kBlock), std::to_string(kBlock)},
                      opt);
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok", "error EIO", "error EIO", "ok"}));
    std::vector<std::string> bad;
    for (const auto& e : sim::read_trace(d))
        if (e.kind == "bad_block") bad.push_back(e.line);
    EXPECT_EQ(bad, (std::vector<std::string>{"bad_block mtd7 2", "bad_block mtd5 0"}));
    // A run without the option: only the profile's bad block remains.
    r = probe_on(d, {"erase", "/dev/mtd5", "0", std::to_string(kBlock)});
    EXPECT_EQ(r.out, "ok\n");
}

// Bytes of a range, as a verdict: all one value, or "mixed".
std::string content(const std::vector<unsigned char>& part, size_t from, size_t len) {
    for (size_t i = from + 1; i < from + len; ++i)
        if (part[i] != part[from]) return "mixed";
    return std::to_string(part[from]);
}

// Every point of a four-page write: while page k is programmed the cut
// leaves the pages before it written, page k with arbitrary bits and the
// later pages erased; the last point is after the call.
TEST_F(Shim, ACutInsideAPartitionWriteTearsThePageInFlight) {
    constexpr size_t kPage = 2048;
    auto r = probe({"pwrite", "/dev/mtd0", "0", std::to_string(4 * kPage), "0"});
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.points, 5u);  // four pages and the call
    for (uint64_t point = 1; point <= 6; ++point) {
        dev().write_partition(0, {});
        sim::RunOptions opt;
        opt.power_cut = sim::PowerCut::at_write_point(point);
        r = probe({"pwrite", "/dev/mtd0", "0", std::to_string(4 * kPage), "0"}, opt);
        EXPECT_EQ(r.power_cut, point <= 5) << point;
        auto part = dev().read_partition(0);
        for (uint64_t page = 1; page <= 4; ++page) {
            std::string want = page < point || point >= 5 ? "0" : page == point ? "mixed" : "255";
            EXPECT_EQ(content(part, (page - 1) * kPage, kPage), want) << "cut at point " << point << ", page " << page;
        }
    }
}

// An erase of two blocks has four points: inside block 0, after it, inside
// block 1, after it. A block cut off while it is erased is neither erased
// nor as it was.
TEST_F(Shim, ACutInsideAnEraseLeavesTheBlockNeitherErasedNorOld) {
    const std::vector<std::vector<std::string>> want = {
        {"mixed", "0"}, {"255", "0"}, {"255", "mixed"}, {"255", "255"}};
    for (uint64_t point = 1; point <= 4; ++point) {
        dev().write_partition(0, std::vector<unsigned char>(4 * kBlock, 0));
        sim::RunOptions opt;
        opt.power_cut = sim::PowerCut::at_write_point(point);
        auto r = probe({"erase", "/dev/mtd0", "0", std::to_string(2 * kBlock)}, opt);
        ASSERT_TRUE(r.power_cut) << point;
        EXPECT_EQ(r.points, point);
        auto part = dev().read_partition(0);
        EXPECT_EQ(content(part, 0, kBlock), want[point - 1][0]) << point;
        EXPECT_EQ(content(part, kBlock, kBlock), want[point - 1][1]) << point;
        EXPECT_EQ(content(part, 2 * kBlock, 2 * kBlock), "0") << point;
    }
}

TEST_F(Shim, PointsCountWriteCallsToFilesAndPartitionsOnly) {
    auto r = probe({"write", "/cache/a", "x", "--", "append", "/cache/b", "y", "3", "--", "erase", "/dev/mtd0", "0",
                    std::to_string(kBlock), "--", "pwrite", "/dev/mtd0", "0", "2048", "0", "--", "shell", "echo hi"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.points, 1u + 3u + 2u + 2u);  // the shell writes to a pipe only
}

// A bad erase in the middle of a range ends it with the blocks before it erased.
TEST_F(Shim, ABadBlockInsideAnEraseEndsItThere) {
    dev().write_partition(0, std::vector<unsigned char>(4 * kBlock, 0));
    sim::RunOptions opt;
    opt.bad_blocks = {{0, 1}};
    auto r = probe({"erase", "/dev/mtd0", "0", std::to_string(3 * kBlock)}, opt);
    EXPECT_EQ(r.out, "error EIO\n");
    auto part = dev().read_partition(0);
    EXPECT_EQ(content(part, 0, kBlock), "255");
    EXPECT_EQ(content(part, kBlock, 3 * kBlock), "0");
}

TEST_F(Shim, BlocksWearOutAfterTheirSuccessesAndStayBad) {
    std::string b1 = std::to_string(kBlock);
    sim::RunOptions opt;
    opt.block_failures = {{2, 1, true, false, 2}};  // mtd2 block 1: its third erase fails
    auto r = probe({"erase", "/dev/mtd2", b1, b1, "--", "erase", "/dev/mtd2", "0", std::to_string(2 * kBlock), "--",
                    "badblock", "/dev/mtd2", b1, "--", "erase", "/dev/mtd2", b1, b1, "--", "badblock", "/dev/mtd2", b1,
                    "--", "erase", "/dev/mtd2", b1, b1, "--", "erase", "/dev/mtd2", "0", b1},
                   opt);
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok", "ok", "ok 0", "error EIO", "ok 1", "error EIO", "ok"}));
    EXPECT_EQ(r.grown_bad_blocks, (std::vector<std::pair<int, uint32_t>>{{2, 1}}));
    EXPECT_EQ(events("bad_block_grown"), (std::vector<std::string>{"bad_block_grown mtd2 1 erase"}));
    // The device keeps it: a later run without the failure still finds it bad.
    r = probe({"badblock", "/dev/mtd2", b1, "--", "erase", "/dev/mtd2", b1, b1});
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok 1", "error EIO"}));
    EXPECT_EQ(sim::grown_bad_blocks(dev()), (std::vector<std::pair<int, uint32_t>>{{2, 1}}));
}

// "The Nth program": any block of the partition; the write stops at that
// block with the pages before it written.
TEST_F(Shim, AProgramFailureOnTheNthWriteFailsItWithEIO) {
    sim::RunOptions opt;
    opt.block_failures = {{0, -1, false, true, 1}};
    auto r = probe({"pwrite", "/dev/mtd0", "0", "2048", "1", "--", "pwrite", "/dev/mtd0", std::to_string(kBlock - 2048),
                    "4096", "2", "--", "badblock", "/dev/mtd0", std::to_string(kBlock), "--", "badblock", "/dev/mtd0",
                    "0"},
                   opt);
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok 2048", "error EIO", "ok 0", "ok 1"}));
    auto part = dev().read_partition(0);
    EXPECT_EQ(content(part, 0, 2048), "1");
    EXPECT_EQ(content(part, kBlock - 2048, 4096), "255");
}

TEST_F(Shim, VendorCallIsRecordedNotIssued) {
    auto r = probe({"vendor", "1", "--", "vendor", "0", "--", "vendor", "2"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(events("vendor_call"),
              (std::vector<std::string>{"vendor_call 1", "vendor_call 0", "vendor_call 2"}));
}

TEST_F(Shim, SleepsAreRecordedAndSkipped) {
    auto r = probe({"sleep", "30", "--", "usleep", "250000", "--", "shell", "sleep 20"});
    ASSERT_TRUE(r.exited);
    auto out = lines_of(r.out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_LT(std::stoll(out[0].substr(3)), 1000);
    EXPECT_EQ(events("sleep"), (std::vector<std::string>{"sleep 30"}));
    EXPECT_EQ(events("usleep"), (std::vector<std::string>{"usleep 250000"}));
    EXPECT_EQ(events("nanosleep"), (std::vector<std::string>{"nanosleep 20000000000"}));
}

TEST_F(Shim, AProgramThatBlocksEverySignalStillWrites) {
    auto r = probe({"block-signals", "--", "write", "/cache/a", "x", "--", "pwrite", "/dev/mtd0", "0", "2048", "7"});
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok", "ok", "ok 2048"}));
    EXPECT_EQ(dev().read_file("/cache/a"), "x");
}

TEST_F(Shim, OrdinaryFilesKeepTheirUsualBehaviour) {
    auto r = probe({"write", "/cache/a", "first", "--", "write", "/cache/a", "2nd", "--", "fwrite", "/tmp/b",
                    "stdio text", "--", "read", "/tmp/b"});
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"ok", "ok", "ok", "ok stdio text"}));
    EXPECT_EQ(dev().read_file("/cache/a"), "2nd");
    EXPECT_TRUE(events("nand_violation").empty());
}

}  // namespace
