// The "fotaflag" store: bytes at an offset of the updated-partition record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fota/flag_store.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "file_size_limit.h"
#include "fs_util.h"
#include "state_files.h"

namespace {

// Flag bytes are written and read by offset through the store name "fotaflag", and the results are
// checked in the record file itself and often in the printed log too. A test usually lays down a
// record with put_record, calls the set or get function, and compares the whole file through
// record(), so that a stray change to another byte is seen. SetUp leaves the directory empty, so
// the store is missing until put_record runs, and one test depends on that.
class FlagStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        testutil::remove_tree("/cache/wep_fota");
        ASSERT_TRUE(testutil::make_dirs("/cache/wep_fota"));
    }
    static std::string record() { return testutil::read_file(FOTA_PART_UPDATED_FLAG_PATH); }
    static void put_record(const std::string& bytes) {
        ASSERT_TRUE(testutil::write_file(FOTA_PART_UPDATED_FLAG_PATH, bytes));
    }
};

TEST_F(FlagStoreTest, BootModeWriteExtendsFreshRecordWithZeros) {
    put_record(testutil::fresh_record(0x141));
    const unsigned char mode = 2;
    testutil::CaptureOutput cap;
    EXPECT_EQ(wep_set_flag_to_flash("fotaflag", 68, &mode, 1), 0);
    cap.finish();
    // The fresh record is 36 bytes long and the flag goes to offset 68, so the gap of 32 bytes
    // from 36 to 67 has to be filled with zeros.
    EXPECT_EQ(record(), testutil::fresh_record(0x141) + std::string(32, '\0') + "\x02");
    EXPECT_EQ(cap.out(), "mtd_path:/cache/wep_fota/updateflag\n"
                         "wep_set_flag_to_flash : set 0x2 to fotaflag success\n");
}

TEST_F(FlagStoreTest, WritesKeepEveryOtherByte) {
    const std::string before = testutil::patterned_record(0x100141, 165);
    put_record(before);
    const unsigned char mode = 0;
    ASSERT_EQ(wep_set_flag_to_flash("fotaflag", FOTA_BOOT_MODE_OFFSET, &mode, 1), 0);
    // Five bytes are written without a terminating null, so the byte after the name must keep its
    // old value.
    ASSERT_EQ(wep_set_flag_to_flash("fotaflag", FOTA_UBOOT_NAME_OFFSET, reinterpret_cast<const unsigned char*>("UBOOT"), 5),
              0);
    std::string expected = before;
    expected[FOTA_BOOT_MODE_OFFSET] = '\0';
    expected.replace(FOTA_UBOOT_NAME_OFFSET, 5, "UBOOT");
    EXPECT_EQ(record(), expected);
}

TEST_F(FlagStoreTest, ReadReturnsTheStoredBytes) {
    put_record(testutil::patterned_record(0, 165));
    unsigned char buf[6];
    // The buffer is one byte longer than the read and filled with a marker, so a terminator or a
    // sixth byte written by the call would show.
    memset(buf, 0xEE, sizeof(buf));
    testutil::CaptureOutput cap;
    EXPECT_EQ(wep_get_flag_from_flash("fotaflag", FOTA_UBOOT_NAME_OFFSET, buf, 5), 0);
    unsigned char mode = 0xFF;
    EXPECT_EQ(wep_get_flag_from_flash("fotaflag", FOTA_BOOT_MODE_OFFSET, &mode, 1), 0);
    cap.finish();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "uboot\xee");
    EXPECT_EQ(mode, 2);
    // The read log prints the stored bytes as text, so mode 2 appears as the raw character, unlike
    // the write log, which prints 0x2.
    EXPECT_EQ(cap.out(), "mtd_path:/cache/wep_fota/updateflag\n"
                         "wep_get_flag_from_flash : read uboot from fotaflag success\n"
                         "mtd_path:/cache/wep_fota/updateflag\n"
                         "wep_get_flag_from_flash : read \x02 from fotaflag success\n");
}

TEST_F(FlagStoreTest, ReadPastTheEndFails) {
    // With 36 bytes the offset lies well past the end; with 68 it is exactly the end, the first
    // position that holds no byte.
    for (size_t size : {36u, 68u}) {
        SCOPED_TRACE(size);
        put_record(testutil::patterned_record(0, size));
        unsigned char mode = 0xFF;
        testutil::CaptureOutput cap;
        EXPECT_EQ(wep_get_flag_from_flash("fotaflag", 68, &mode, 1), -1);
        cap.finish();
        // A failed read leaves the caller's byte as it was.
        EXPECT_EQ(mode, 0xFF);
        EXPECT_EQ(cap.out(), "mtd_path:/cache/wep_fota/updateflag\nwep_get_flag_from_flash : read  error\n");
    }
}

// The byte must reach the file; a write refused at the flush is reported.
TEST_F(FlagStoreTest, WriteThatDoesNotReachTheFileFails) {
    put_record(testutil::fresh_record(0x141));
    // The limit equals the flag's offset, so everything before the flag would still fit and the
    // flag byte itself is the first that cannot be written.
    testutil::LimitedRun run = testutil::run_with_file_size_limit(FOTA_BOOT_MODE_OFFSET, [] {
        const unsigned char mode = 1;
        return wep_set_flag_to_flash("fotaflag", FOTA_BOOT_MODE_OFFSET, &mode, 1);
    });
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(run.out, "mtd_path:/cache/wep_fota/updateflag\nwep_set_flag_to_flash : write  error\n");
    // Not even the zero padding may stay behind after the failure: the record keeps its original
    // length.
    EXPECT_EQ(record(), testutil::fresh_record(0x141));
}

TEST_F(FlagStoreTest, MissingStoreIsNotCreated) {
    unsigned char byte = 1;
    testutil::CaptureOutput cap;
    EXPECT_EQ(wep_set_flag_to_flash("fotaflag", 68, &byte, 1), -1);
    // The read comes second on purpose: had the failed write created the file, this call would get
    // past the open.
    EXPECT_EQ(wep_get_flag_from_flash("fotaflag", 68, &byte, 1), -1);
    cap.finish();
    EXPECT_FALSE(testutil::file_exists(FOTA_PART_UPDATED_FLAG_PATH));
    EXPECT_EQ(cap.out(), "mtd_path:/cache/wep_fota/updateflag\nwep_set_flag_to_flash : open  error\n"
                         "mtd_path:/cache/wep_fota/updateflag\nwep_get_flag_from_flash : open  error\n");
}

TEST_F(FlagStoreTest, ArgumentLimits) {
    // Accepted are offsets 1 to 1048575 and lengths 1 to 32, with the name "fotaflag" and a data
    // pointer that is not null. Each limit is tried on both sides, and set and get must agree.
    struct Case {
        const char* label;
        const char* name;
        unsigned offset, len;
        bool null_data, accepted;
    } cases[] = {
        {"offset 0", "fotaflag", 0, 1, false, false},
        {"offset 1", "fotaflag", 1, 1, false, true},
        {"offset 1048575", "fotaflag", 1048575, 1, false, true},
        {"offset 1048576", "fotaflag", 1048576, 1, false, false},
        {"len 0", "fotaflag", 68, 0, false, false},
        {"len 32", "fotaflag", 68, 32, false, true},
        {"len 33", "fotaflag", 68, 33, false, false},
        {"null name", nullptr, 68, 1, false, false},
        {"null data", "fotaflag", 68, 1, true, false},
        {"other store", "uboot", 68, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string before = testutil::patterned_record(0, 165);
        put_record(before);
        // Room for 33 bytes, so that even the rejected length stays within the array.
        unsigned char data[33];
        memset(data, 0x11, sizeof(data));
        unsigned char* buf = c.null_data ? nullptr : data;
        testutil::CaptureOutput cap;
        int set_rc = wep_set_flag_to_flash(c.name, c.offset, buf, c.len);
        int get_rc = wep_get_flag_from_flash(c.name, c.offset, buf, c.len);
        cap.finish();
        EXPECT_EQ(set_rc, c.accepted ? 0 : -1);
        EXPECT_EQ(get_rc, c.accepted ? 0 : -1);
        if (c.accepted) {
            std::string expected = before;
            // For offset 1048575 the expected record grows from 165 bytes to 1048575 zero-padded
            // ones, and the flag byte then makes it 1048576. At offset 68 no padding is needed and
            // bytes are replaced in place.
            if (expected.size() < c.offset) expected.resize(c.offset, '\0');
            expected.replace(c.offset, c.len, std::string(c.len, '\x11'));
            EXPECT_EQ(record(), expected);
        } else {
            EXPECT_EQ(record(), before);
            // The log has no path line for either call, so the arguments are refused before the
            // store is looked up.
            EXPECT_EQ(cap.out(), "wep_set_flag_to_flash : parma error\nwep_get_flag_from_flash : parma error\n");
        }
    }
}

}  // namespace
