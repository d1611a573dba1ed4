// The updated-partition record's status word and the backup record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fota/log.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fota/dua.h"
#include "file_size_limit.h"
#include "fs_util.h"
#include "state_files.h"

namespace {

// Runs the functions that read and change the partition status word and the backup record against
// real files under /cache/wep_fota. Tests store a record as raw bytes, call the functions and
// compare the return value, standard output, log text and bytes left on disk. The log is shared
// through one path, and reopening it starts it empty, so a test that wants only the latest lines
// reopens it just before the call. Tests that make a write fail run the call under a file size
// limit and read its output from the returned result instead of the log file.
const char* const kLog = "/tmp/part_record_log";

class PartRecordTest : public ::testing::Test {
protected:
    // The whole directory goes first because several tests rely on a record being absent, and one
    // puts a directory where the backup file belongs. Anything left over would change what the
    // next test sees.
    void SetUp() override {
        testutil::remove_tree("/cache/wep_fota");
        ASSERT_TRUE(testutil::make_dirs("/cache/wep_fota"));
        testutil::open_test_log(kLog);
    }
    void TearDown() override { testutil::close_test_log(); }
    static std::string log_text() { return testutil::read_file(kLog); }
    static std::string record() { return testutil::read_file(FOTA_PART_UPDATED_FLAG_PATH); }
    // A failed ASSERT here returns from this helper only, so the calling test carries on and fails
    // later on whatever the file then holds.
    static void put_record(const std::string& bytes) {
        ASSERT_TRUE(testutil::write_file(FOTA_PART_UPDATED_FLAG_PATH, bytes));
    }
};

TEST_F(PartRecordTest, FreshRecordNeedsRootfsUntilItIsSet) {
    put_record(testutil::fresh_record());
    testutil::CaptureOutput cap;
    EXPECT_EQ(kvo_dua_check_updated("rootfs"), 0);
    cap.finish();
    EXPECT_EQ(cap.out(), "rootfs need to update\n");
    EXPECT_EQ(log_text(), "kvo_dua_check_updated : kvo_dua_check_updated, read success!status=0x0\n"
                          "kvo_dua_check_updated : rootfs need to update\n");

    // Emptying the log here keeps the lines of the check above out of the text compared below.
    testutil::open_test_log(kLog);
    kvo_dua_set_partition_updated("rootfs");
    // The rootfs flag is bit 0, so the stored word goes from 0x0 to 0x0 | 0x1 = 0x1.
    EXPECT_EQ(record(), testutil::fresh_record(0x1));
    EXPECT_EQ(log_text(), "kvo_dua_set_partition_updated : kvo_dua_set_partition_updated, open rb+ success!\n"
                          "kvo_dua_set_partition_updated : kvo_dua_set_partition_updated read status=0x0\n"
                          "kvo_dua_set_partition_updated : status to write is 0x1\n"
                          "kvo_dua_set_partition_updated : kvo_dua_set_partition_updated, open wb+ success!\n"
                          "kvo_dua_set_partition_updated : write status to file success!!!\n");
    EXPECT_EQ(kvo_dua_check_updated("rootfs"), 1);
}

TEST_F(PartRecordTest, CheckReturnsThePartitionsBit) {
    // The check returns the partition's masked bit, not 0 or 1. With the word 0x140 = 0x100 |
    // 0x40, uboot gives 0x100 and cpuphy gives 0x40. A result of 0 has two meanings: a known
    // partition whose bit is clear, which also prints the "need to update" line, and an unknown
    // name, which prints nothing.
    struct Case {
        const char* name;
        int expected;
        bool needs_update_line;
    } cases[] = {
        {"cpuphy", 0x40, false}, {"uboot", 0x100, false}, {"cpuap", 0, true},  {"rootfs", 0, true},
        {"nvrwo", 0, false},     {"rootf", 0, false},     {"", 0, false},      {"recovery-kernel", 0, true},
    };
    put_record(testutil::patterned_record(0x140));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::CaptureOutput cap;
        EXPECT_EQ(kvo_dua_check_updated(c.name), c.expected);
        cap.finish();
        EXPECT_EQ(cap.out(), c.needs_update_line ? std::string(c.name) + " need to update\n" : "");
    }
    // The check must only read: after eight lookups the patterned bytes are compared in full.
    EXPECT_EQ(record(), testutil::patterned_record(0x140));
}

TEST_F(PartRecordTest, CheckOfUnusableRecordIsZero) {
    // The status word takes bytes 32 to 35, so a usable record needs at least 36 bytes and the
    // short row stops one byte before that. A word of all ones counts as invalid. In all three
    // rows the result is 0, the same as for a clear bit, but without the "need to update" line.
    struct Case {
        const char* label;
        bool present;
        std::string bytes;
        const char* last_line;
    } cases[] = {
        {"missing", false, "",
         "kvo_dua_check_updated : open KVO_DUA_PART_UPDATED_FLAG failed! strerror is No such file or directory\n"},
        {"short", true, std::string(35, '\0'),
         "kvo_dua_check_updated : kvo_dua_check_updated, read KVO_DUA_PART_UPDATED_FLAG failed!\n"},
        {"invalid word", true, testutil::fresh_record(0xFFFFFFFFu),
         "kvo_dua_check_updated : kvo_dua_check_updated, status value error!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testutil::remove_tree(FOTA_PART_UPDATED_FLAG_PATH);
        if (c.present) put_record(c.bytes);
        testutil::open_test_log(kLog);
        testutil::CaptureOutput cap;
        EXPECT_EQ(kvo_dua_check_updated("rootfs"), 0);
        cap.finish();
        EXPECT_EQ(cap.out(), "");
        std::string log = log_text();
        // Only the tail is compared, because other lines may come before the one that names the
        // failure.
        EXPECT_EQ(log.substr(log.size() - strlen(c.last_line)), c.last_line);
        // A failed check neither creates the missing file nor removes the unusable one.
        EXPECT_EQ(testutil::file_exists(FOTA_PART_UPDATED_FLAG_PATH), c.present);
    }
}

// Every writer of the word changes exactly its 4 bytes: the boot-mode byte at
// 68, the name at 160 and every other byte stay as they were.
TEST_F(PartRecordTest, WritersChangeOnlyTheStatusWord) {
    // Setting a partition ORs its bit into the word: 0x140 | 0x1 = 0x141 for rootfs, and 0x100000
    // | 0x400 = 0x100400 for recovery-kernel. The reco flag is bit 0x100000 and leaves the
    // partition bits alone both ways. An invalid word is kept by the setters, while clear replaces
    // it with 0.
    struct Case {
        const char* label;
        // Lambdas without captures convert to plain function pointers, so each row can fix its own
        // arguments.
        void (*write)();
        uint32_t before, after;
    } cases[] = {
        {"set rootfs", [] { kvo_dua_set_partition_updated("rootfs"); }, 0x140, 0x141},
        {"set already set", [] { kvo_dua_set_partition_updated("uboot"); }, 0x140, 0x140},
        {"set recovery-kernel", [] { kvo_dua_set_partition_updated("recovery-kernel"); }, 0x100000, 0x100400},
        {"set unknown name", [] { kvo_dua_set_partition_updated("nvrwo"); }, 0x140, 0x140},
        {"set on invalid word", [] { kvo_dua_set_partition_updated("rootfs"); }, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"reco on", [] { kvo_dua_set_reco_status(1); }, 0x141, 0x100141},
        {"reco off", [] { kvo_dua_set_reco_status(0); }, 0x100141, 0x141},
        {"reco on invalid word", [] { kvo_dua_set_reco_status(1); }, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"reco bad flag", [] { kvo_dua_set_reco_status(2); }, 0x141, 0x141},
        {"clear", [] { kvo_dua_clear_updated_status(); }, 0x100141, 0},
        {"clear invalid word", [] { kvo_dua_clear_updated_status(); }, 0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        // The sizes end just past a field: 36 with the status word, 69 with the byte at 68, and
        // 165 a few bytes into the name at 160. The comparison covers the length too, so a writer
        // that cut the record or padded it to a fixed size would fail.
        for (size_t size : {36u, 69u, 165u}) {
            SCOPED_TRACE(std::string(c.label) + " size " + std::to_string(size));
            put_record(testutil::patterned_record(c.before, size));
            c.write();
            EXPECT_EQ(record(), testutil::patterned_record(c.after, size));
        }
    }
}

// A status word the file system refuses (here: no byte may be stored at
// offset 32 or beyond) is logged as a failed write and the record keeps its
// old word.
TEST_F(PartRecordTest, WordWriteThatDoesNotReachTheFileIsLogged) {
    struct Case {
        const char* label;
        // The writers give no result of their own, so the wrappers return a dummy 0 to fit the
        // runner's callback. The logged line is what shows the failure.
        int (*write)();
        const char* last_line;
    } cases[] = {
        {"set", [] { kvo_dua_set_partition_updated("rootfs"); return 0; },
         "kvo_dua_set_partition_updated : kvo_dua_set_partition_updated, open wb+ success!\n"
         "kvo_dua_set_partition_updated : write KVO_DUA_PART_UPDATED_FLAG failed! strerror is File too large\n"},
        {"reco", [] { kvo_dua_set_reco_status(1); return 0; },
         "kvo_dua_set_reco_status : open wb+ success!\n"
         "kvo_dua_set_reco_status : write KVO_DUA_PART_UPDATED_FLAG failed! strerror is File too large\n"},
        {"clear", [] { kvo_dua_clear_updated_status(); return 0; },
         "kvo_dua_clear_updated_status : kvo_dua_clear_updated_status\n"
         "kvo_dua_clear_updated_status : write KVO_DUA_PART_UPDATED_FLAG failed!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string before = testutil::patterned_record(0x140, 36);
        put_record(before);
        // With the limit at the word's own offset, its first byte is already refused, and the
        // write fails with "File too large". The log lines of the limited run are read from its
        // captured standard error.
        testutil::LimitedRun run = testutil::run_with_file_size_limit(FOTA_PART_FLAG_STATUS_OFFSET, c.write);
        const std::string last = c.last_line;
        // This guards the subtraction below: with a shorter text the unsigned difference would
        // wrap around and substr would throw.
        ASSERT_GE(run.err.size(), last.size());
        EXPECT_EQ(run.err.substr(run.err.size() - last.size()), last);
        EXPECT_EQ(run.err.find("write status to file success!!!"), std::string::npos);
        // The old word 0x140 has to survive, so a writer may not empty the file before the new
        // word is stored.
        EXPECT_EQ(record(), before);
    }
}

TEST_F(PartRecordTest, SetterLogsWhyItWroteNothing) {
    // The setters return nothing, so the log is the only sign of a refusal. In each row the word
    // is read and logged first, and the text ends without a line about opening for the write.
    struct Case {
        const char* label;
        uint32_t word;
        void (*write)();
        const char* log;
    } cases[] = {
        {"unknown name", 0x0, [] { kvo_dua_set_partition_updated("nvrwo"); },
         "kvo_dua_set_partition_updated : kvo_dua_set_partition_updated, open rb+ success!\n"
         "kvo_dua_set_partition_updated : kvo_dua_set_partition_updated read status=0x0\n"
         "kvo_dua_set_partition_updated : set status failed!!!\n"},
        {"invalid word", 0xFFFFFFFFu, [] { kvo_dua_set_partition_updated("rootfs"); },
         "kvo_dua_set_partition_updated : kvo_dua_set_partition_updated, open rb+ success!\n"
         "kvo_dua_set_partition_updated : kvo_dua_set_partition_updated read status=0xffffffff\n"
         "kvo_dua_set_partition_updated : kvo_dua_set_partition_updated, status value error!\n"},
        {"reco invalid word", 0xFFFFFFFFu, [] { kvo_dua_set_reco_status(0); },
         "kvo_dua_set_reco_status : kvo_dua_set_reco_status start\n"
         "kvo_dua_set_reco_status : open KVO_DUA_PART_UPDATED_FLAG success!\n"
         "kvo_dua_set_reco_status : read success! status=0xffffffff\n"
         "kvo_dua_set_reco_status : status value error!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        put_record(testutil::fresh_record(c.word));
        testutil::open_test_log(kLog);
        c.write();
        EXPECT_EQ(log_text(), c.log);
    }
}

// The word logged after the flag is set still holds the partition bits: 0x3 | 0x100000 = 0x100003.
TEST_F(PartRecordTest, RecoStatusLogsItsSteps) {
    put_record(testutil::fresh_record(0x3));
    kvo_dua_set_reco_status(1);
    EXPECT_EQ(log_text(), "kvo_dua_set_reco_status : kvo_dua_set_reco_status start\n"
                          "kvo_dua_set_reco_status : open KVO_DUA_PART_UPDATED_FLAG success!\n"
                          "kvo_dua_set_reco_status : read success! status=0x3\n"
                          "kvo_dua_set_reco_status : set flag success! status=0x100003\n"
                          "kvo_dua_set_reco_status : open wb+ success!\n"
                          "kvo_dua_set_reco_status : write status to file success!!!\n");
}

// Without a record no operation creates one; a bad flag is refused before
// the file is even opened.
TEST_F(PartRecordTest, MissingRecordIsNeverCreated) {
    const char* open_failed = "open KVO_DUA_PART_UPDATED_FLAG failed! strerror is No such file or directory\n";
    // All four calls share one log, so the expected text below follows their order, and moving a
    // call means moving its lines.
    kvo_dua_set_partition_updated("rootfs");
    kvo_dua_set_reco_status(1);
    kvo_dua_clear_updated_status();
    kvo_dua_set_reco_status(2);
    EXPECT_FALSE(testutil::file_exists(FOTA_PART_UPDATED_FLAG_PATH));
    EXPECT_EQ(log_text(), std::string("kvo_dua_set_partition_updated : ") + open_failed +
                              "kvo_dua_set_reco_status : kvo_dua_set_reco_status start\n"
                              "kvo_dua_set_reco_status : " + open_failed +
                              "kvo_dua_clear_updated_status : kvo_dua_clear_updated_status\n"
                              "kvo_dua_clear_updated_status : " + open_failed +
                              "kvo_dua_set_reco_status : kvo_dua_set_reco_status start\n"
                              "kvo_dua_set_reco_status : kvo_dua_set_reco_status param error!\n");
}

// Builds an encoded backup record for the tests. Both the struct and the raw buffer start as 0xFF,
// so bytes that are not set here stay recognisable, including those after the name's terminating
// NUL. The name is copied with strcpy and must fit the field together with that NUL.
std::string backup_bytes(const char* name, uint32_t length, int32_t status) {
    unsigned char raw[FOTA_BACKUP_INFO_SIZE];
    memset(raw, 0xFF, sizeof(raw));
    backup_info info;
    memset(&info, 0xFF, sizeof(info));
    strcpy(info.name, name);
    info.length = length;
    info.status = status;
    encode_backup_info(info, raw);
    return std::string(reinterpret_cast<char*>(raw), sizeof(raw));
}

TEST_F(PartRecordTest, BackupRecordRoundTripsAsExactly144Bytes) {
    const std::string bytes = backup_bytes("cpuap", 0x12345, 0);
    // The old file is longer than the 144-byte record, so any bytes that outlived the write would
    // show up in the comparison.
    ASSERT_TRUE(testutil::write_file(FOTA_BACKUP_INFO_PATH, std::string(300, 'q')));  // truncated by the write
    testutil::CaptureOutput cap;
    EXPECT_EQ(wep_set_backup_status(reinterpret_cast<const unsigned char*>(bytes.data())), 0);
    unsigned char back[FOTA_BACKUP_INFO_SIZE];
    // A filler that differs from the record's own 0xFF bytes exposes any part of the buffer that
    // the read leaves untouched.
    memset(back, 0xAA, sizeof(back));
    EXPECT_EQ(wep_get_backup_status(back), 0);
    cap.finish();
    EXPECT_EQ(testutil::read_file(FOTA_BACKUP_INFO_PATH), bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), sizeof(back)), bytes);
    // Bytes 132 to 143 pin the layout: the length 0x12345 in little-endian order as 45 23 01 00,
    // four bytes that backup_bytes leaves at 0xFF, then the status 0. The explicit count of 12 is
    // needed because the literal contains NUL bytes.
    EXPECT_EQ(bytes.substr(132, 12), std::string("\x45\x23\x01\x00\xff\xff\xff\xff\x00\x00\x00\x00", 12));
    EXPECT_EQ(cap.out(), "wep_set_backup_status, write success!\nwep_get_backup_status, read success!\n");
    EXPECT_EQ(log_text(), "wep_set_backup_status : wep_set_backup_status, write success!\n"
                          "wep_get_backup_status : wep_get_backup_status, read success!\n");
}

// A missing file is not an error: the result is 0 and the buffer is all zeros. A short file gives
// -1, yet the bytes that were there are delivered, here 100, with the remaining 44 zeroed. The
// return value therefore has to be checked before the buffer is used.
TEST_F(PartRecordTest, BackupReadOfMissingOrShortFile) {
    unsigned char back[FOTA_BACKUP_INFO_SIZE];
    memset(back, 0xAA, sizeof(back));
    testutil::CaptureOutput cap;
    EXPECT_EQ(wep_get_backup_status(back), 0);
    cap.finish();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), sizeof(back)), std::string(FOTA_BACKUP_INFO_SIZE, '\0'));
    EXPECT_EQ(cap.out(), "open /cache/wep_fota/backup_info failed! strerror is No such file or directory\n");

    const std::string part = backup_bytes("uboot", 7, 1).substr(0, 100);
    ASSERT_TRUE(testutil::write_file(FOTA_BACKUP_INFO_PATH, part));
    memset(back, 0xAA, sizeof(back));
    EXPECT_EQ(wep_get_backup_status(back), -1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), sizeof(back)), part + std::string(44, '\0'));
    // The log was not reopened between the two reads, so this also shows that the missing file was
    // reported on standard output only.
    EXPECT_EQ(log_text(), "wep_get_backup_status : wep_get_backup_status, read failed!\n");
}

// A backup record cut short by the file system is a failure, not a record,
// and the record stored before stays whole.
TEST_F(PartRecordTest, BackupWriteThatDoesNotReachTheFileFails) {
    const std::string before = backup_bytes("kloader", 0x100, 1);
    ASSERT_TRUE(testutil::write_file(FOTA_BACKUP_INFO_PATH, before));
    // A limit of 100 bytes lets only part of the 144-byte record through, so the function has to
    // notice an incomplete write and not just a refused one.
    testutil::LimitedRun run = testutil::run_with_file_size_limit(100, [] {
        const std::string bytes = backup_bytes("cpuap", 0x12345, 0);
        return wep_set_backup_status(reinterpret_cast<const unsigned char*>(bytes.data()));
    });
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(run.err, "wep_set_backup_status : wep_set_backup_status, write failed!\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(testutil::read_file(FOTA_BACKUP_INFO_PATH), before);
}

TEST_F(PartRecordTest, BackupWriteThatCannotOpenFails) {
    // A directory at the file's path makes the open fail even for root, whom permission bits would
    // not stop.
    ASSERT_TRUE(testutil::make_dirs(FOTA_BACKUP_INFO_PATH));
    const std::string bytes = backup_bytes("rootfs", 1, 0);
    testutil::CaptureOutput cap;
    EXPECT_EQ(wep_set_backup_status(reinterpret_cast<const unsigned char*>(bytes.data())), -1);
    cap.finish();
    EXPECT_EQ(cap.out(), "open /cache/wep_fota/backup_info failed! strerror is Is a directory\n");
}

}  // namespace
