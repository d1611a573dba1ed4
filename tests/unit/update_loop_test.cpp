// The update loop inside a simulated device: skips, silent passes, backups,
// restores after a cut-off attempt, images without handler, and the stop at
// the first failing image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fota/dua.h"
#include "fota/image_registry.h"
#include "fota/log.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "package_writer.h"

using namespace testutil;

namespace {

const uint32_t kUbootSize = 512 * 1024;
const uint32_t kKloaderSize = 256 * 1024;
const char* const kCpuap = "/mnt/imagefs/ap_cpuap.bin";
const char* const kCpuapBackup = "/cache/wep_fota/ap_cpuap_back.bin";
const char* const kRecoveryKernel = "/mnt/imagefs/ap_recovery.bin";

const image_table kCpuapTable[] = {{find_image_kind("cpuap")}, {nullptr}};
const image_table kUbootTable[] = {{find_image_kind("uboot")}, {nullptr}};
const image_table kKloaderTable[] = {{find_image_kind("kloader")}, {nullptr}};
const image_table kEmptyTable[] = {{nullptr}};

using testutil::contains;

class UpdateLoop : public ::testing::Test {
protected:
    void SetUp() override {
        remove_tree("/cache/wep_fota");
        clear_dir("/dev/shm");
        make_dirs("/mnt/imagefs");
        prepare_work(0, 0);
    }
    void TearDown() override { close_and_release_message_file(); }

    static void write_package(const std::vector<PackageMember>& members) {
        PackageSpec pkg;
        pkg.members = members;
        pkg.version = "WEP_V1.0.0";
        ASSERT_TRUE(testutil::write_package(FOTA_PACKAGE_PATH, pkg));
    }

    // Runs the loop with the console captured.
    int run(const image_table* table, std::string* out = nullptr) {
        CaptureOutput cap;
        int r = kvo_dua_update(table, 0);
        cap.finish();
        if (out) *out = cap.out();
        return r;
    }
};

TEST_F(UpdateLoop, EmptyTableEndsAtOnce) {
    std::string out;
    EXPECT_EQ(run(kEmptyTable, &out), 0);
    EXPECT_TRUE(contains(out, "kvo_dua_update end"));
    EXPECT_EQ(read_status_word(), 0u);
}

TEST_F(UpdateLoop, FinishedImageIsNeitherLookedUpNorBackedUp) {
    // No package at all: a lookup would fail the loop.
    put_status_word(0x80);
    put_backup_record("cpuphy", 0, 7);
    std::string record = read_file(FOTA_BACKUP_INFO_PATH);
    std::string out;
    EXPECT_EQ(run(kCpuapTable, &out), 0);
    EXPECT_FALSE(contains(out, "backup info-->"));
    EXPECT_EQ(read_file(FOTA_BACKUP_INFO_PATH), record);
    EXPECT_EQ(read_status_word(), 0x80u);
}

TEST_F(UpdateLoop, ImageWithoutMemberIsPassedSilently) {
    write_package({{"cpuphy", make_patch("a", "b"), {}, {}}});
    write_file(kCpuap, noise(4000, 1));
    put_backup_record("cpuphy", 1, 7);
    std::string record = read_file(FOTA_BACKUP_INFO_PATH);
    std::string out;
    EXPECT_EQ(run(kCpuapTable, &out), 0);
    EXPECT_FALSE(contains(out, "backup info-->"));
    EXPECT_EQ(read_file(FOTA_BACKUP_INFO_PATH), record);
    EXPECT_FALSE(file_exists(kCpuapBackup));
    EXPECT_EQ(read_file(kCpuap), noise(4000, 1));
    EXPECT_EQ(read_status_word(), 0u);
}

// Whether cpuap is restored from its backup file depends on the record only.
struct RecordCase {
    const char* label;
    const char* name;  // null: no backup file
    int32_t status;
    bool restores;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.label; }

class CpuapRecord : public UpdateLoop, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(CpuapRecord, RestoresOnlyACutOffAttemptOnItself) {
    const RecordCase& c = GetParam();
    std::string old_image = noise(20000, 2), new_image = old_image;
    new_image.replace(5000, 300, noise(300, 3));
    write_package({{"cpuap", make_patch(old_image, new_image), {}, {}, static_cast<uint32_t>(old_image.size())}});
    // The restore path finds a half-written image and a good backup; the
    // backup path finds a good image and a stale backup file.
    write_file(kCpuap, c.restores ? old_image.substr(0, 7000) : old_image);
    write_file(kCpuapBackup, c.restores ? old_image : noise(100, 4));
    if (c.name) put_backup_record(c.name, c.status, static_cast<uint32_t>(old_image.size()));

    std::string out;
    ASSERT_EQ(run(kCpuapTable, &out), 0) << out;
    EXPECT_EQ(contains(out, "Maybe upgrade cpuap failed and needs to recovery it"), c.restores);
    EXPECT_EQ(read_file(kCpuap), new_image);
    EXPECT_FALSE(file_exists(kCpuapBackup));
    BackupRecord rec = read_backup_record();
    EXPECT_EQ(rec.name, "cpuap");
    EXPECT_EQ(rec.status, 1);
    EXPECT_EQ(rec.length, old_image.size());
    EXPECT_EQ(read_status_word(), 0x80u);  // kept for the flow
}

INSTANTIATE_TEST_SUITE_P(Loop, CpuapRecord,
                         ::testing::Values(RecordCase{"cut_off_on_cpuap", "cpuap", 0, true},
                                           RecordCase{"cpuap_finished", "cpuap", 1, false},
                                           RecordCase{"other_image_cut_off", "cpuphy", 0, false},
                                           RecordCase{"no_backup_file", nullptr, 0, false}),
                         [](const ::testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.label); });

// The backup file of an image exists exactly while its update is unfinished:
// made before the record says "taken", removed by the handler once the new
// image is in place.
TEST_F(UpdateLoop, BackupFileDecidesBetweenRestoreDoneAndStop) {
    std::string old_image = noise(20000, 40), new_image = revised(old_image, 41);
    write_package({{"cpuap", make_patch(old_image, new_image), {}, {}, 20000}});
    std::string out;

    // Cut after the handler removed the backup, before the bit was written:
    // the image is new and must not be patched again.
    write_file(kCpuap, new_image);
    remove_tree(kCpuapBackup);
    put_backup_record("cpuap", 0, 20000);
    EXPECT_EQ(run(kCpuapTable, &out), 0) << out;
    EXPECT_EQ(read_file(kCpuap), new_image);
    EXPECT_EQ(read_status_word(), 0x80u);
    EXPECT_EQ(read_backup_record().status, 1);

    // A backup that cannot be put back stops the walk before any patching.
    put_status_word(0);
    write_file(kCpuapBackup, old_image);
    remove_tree(kCpuap);
    make_dirs(kCpuap);
    put_backup_record("cpuap", 0, 20000);
    EXPECT_EQ(run(kCpuapTable, &out), -1);
    EXPECT_TRUE(contains(out, "image cpuap update error, mode is 0"));
    EXPECT_EQ(read_backup_record().status, 0);
    remove_tree(kCpuap);

    // A backup that cannot be taken leaves the record alone and the image too.
    put_backup_record("cpuphy", 1, 7);
    std::string record = read_file(FOTA_BACKUP_INFO_PATH);
    EXPECT_EQ(run(kCpuapTable, &out), -1);
    EXPECT_EQ(read_file(FOTA_BACKUP_INFO_PATH), record);
    EXPECT_FALSE(file_exists(kCpuap));
}

TEST_F(UpdateLoop, UbootRestoredFromMirrorForRecordedLengthOnly) {
    const uint32_t length = 262144;
    std::string old_full = padded(noise(200000, 5), kUbootSize);
    std::string new_image = revised(old_full.substr(0, 200000), 6);
    // Past the recorded length the mirror holds something else: copying it
    // too would change the patch's old input.
    put_partition("uboot-mirr", old_full.substr(0, length) + noise(kUbootSize - length, 7));
    put_partition("uboot", noise(kUbootSize, 8));
    put_backup_record("uboot", 0, length);
    write_package({{"uboot", make_patch(old_full, new_image), {}, {}}});

    std::string out;
    ASSERT_EQ(run(kUbootTable, &out), 0) << out;
    EXPECT_TRUE(contains(out, "Maybe upgrade uboot failed and needs to recovery it"));
    EXPECT_EQ(read_partition_bytes("uboot"), padded(new_image, kUbootSize));
    EXPECT_EQ(read_backup_record().status, 1);
}

TEST_F(UpdateLoop, UbootBackupBringsAStaleMirrorUpToDate) {
    std::string old_full = padded(noise(200000, 9), kUbootSize);
    std::string new_image = revised(old_full.substr(0, 200000), 10);
    put_partition("uboot", old_full);
    put_partition("uboot-mirr", padded(noise(100000, 11), kUbootSize));  // an older release
    write_package({{"uboot", make_patch(old_full, new_image), {}, {}}});

    std::string out;
    ASSERT_EQ(run(kUbootTable, &out), 0) << out;
    EXPECT_EQ(read_partition_bytes("uboot-mirr"), old_full);
    EXPECT_EQ(read_partition_bytes("uboot"), padded(new_image, kUbootSize));
    BackupRecord rec = read_backup_record();
    EXPECT_EQ(rec.name, "uboot");
    EXPECT_EQ(rec.length, kUbootSize);
    EXPECT_EQ(rec.status, 1);

    // A mirror that already matches is not rewritten.
    std::string newer = revised(new_image, 12);
    put_partition("uboot-mirr", padded(new_image, kUbootSize));
    put_status_word(0);
    write_package({{"uboot", make_patch(padded(new_image, kUbootSize), newer), {}, {}}});
    ASSERT_EQ(run(kUbootTable, &out), 0) << out;
    EXPECT_FALSE(contains(out, "start to copy partition uboot to partition uboot-mirr"));
    EXPECT_EQ(read_partition_bytes("uboot"), padded(newer, kUbootSize));
}

TEST_F(UpdateLoop, KloaderPatchedAsRawPartitionAndRestoredFromItsBackup) {
    std::string old_full = padded(noise(90000, 13), kKloaderSize);
    std::string new_image = revised(old_full.substr(0, 90000), 14, 50000);
    write_package({{"kloader", make_patch(old_full, new_image), {}, {}}});

    put_partition("kloader", old_full);
    std::string out;
    ASSERT_EQ(run(kKloaderTable, &out), 0) << out;
    EXPECT_EQ(read_partition_bytes("kloader"), padded(new_image, kKloaderSize));
    EXPECT_FALSE(file_exists(FOTA_WORK_DIR "kloader_back.bin"));

    // A cut during the partition write: the backup file goes back first.
    put_status_word(0);
    put_partition("kloader", noise(kKloaderSize, 15));
    write_file(FOTA_WORK_DIR "kloader_back.bin", old_full);
    put_backup_record("kloader", 0, kKloaderSize);
    ASSERT_EQ(run(kKloaderTable, &out), 0) << out;
    EXPECT_TRUE(contains(out, "Maybe upgrade kloader failed and needs to recovery it"));
    EXPECT_EQ(read_partition_bytes("kloader"), padded(new_image, kKloaderSize));
}

TEST_F(UpdateLoop, UserdataAndNvroAreRecordedWithoutHandler) {
    const image_table table[] = {{find_image_kind("userdata")}, {find_image_kind("nvro")}, {nullptr}};
    std::string userdata = read_partition_bytes("userdata"), nvro = read_partition_bytes("nvro");
    write_package({{"userdata", noise(3000, 16), {}, {}}, {"nvro", noise(2000, 17), {}, {}}});
    // A pending restore of another image must survive them.
    put_backup_record("cpuap", 0, 1234);
    std::string record = read_file(FOTA_BACKUP_INFO_PATH);

    std::string out;
    ASSERT_EQ(run(table, &out), 0) << out;
    EXPECT_EQ(read_status_word(), 0x02u | 0x10u);
    EXPECT_EQ(read_file(FOTA_BACKUP_INFO_PATH), record);
    EXPECT_EQ(read_partition_bytes("userdata"), userdata);
    EXPECT_EQ(read_partition_bytes("nvro"), nvro);
}

TEST_F(UpdateLoop, FailingCpuapStopsBeforeRecoveryKernel) {
    std::string cpuap = noise(8000, 18), kernel = noise(9000, 19);
    write_file(kCpuap, cpuap);
    write_file(kRecoveryKernel, kernel);
    write_package({{"cpuap", "BSDIFF40 this is no patch", {}, {}, 8000},
                   {"recovery-kernel", make_patch(kernel, revised(kernel, 20)), {}, {}, 9000}});

    std::string out;
    EXPECT_EQ(run(system_image_table, &out), -1);
    EXPECT_TRUE(contains(out, "image cpuap update error, mode is 0"));
    EXPECT_FALSE(contains(out, "recovery-kernel"));
    EXPECT_EQ(read_file(kRecoveryKernel), kernel);
    EXPECT_EQ(read_status_word(), 0u);
    BackupRecord rec = read_backup_record();
    EXPECT_EQ(rec.name, "cpuap");
    EXPECT_EQ(rec.status, 0);
}

// What the loop itself says around each kind of image: the backup step's
// console lines, the announcement before the handler (standard error for the
// recovery program) and the log lines, in order. Other operations print lines
// of their own in between, so each case is a sequence of blocks that must
// appear in this order, each block exactly.
struct ConsoleCase {
    const char* label;
    const char* name;
    std::vector<std::string> console;  // blocks, up to the end of the announcement
    std::string err;                   // start of standard error
    std::string log_at_handler;        // log from "start update" through the announcement
};

using testutil::find_in_order;

TEST_F(UpdateLoop, BackupStepAndAnnouncementLines) {
    const std::string none = "backup info-->name:\nbackup info-->status:0\n";
    // Every line before it has ended, so the announcement's own leading line
    // end shows as an empty line.
    auto announce = [](const std::string& n) {
        return "\n\n->>>>>>>>>>>>>>>>>update " + n + "!!!!!!\n->>>>>>>>>>>>>>>>>update " + n +
               "!!!!!!\n->>>>>>>>>>>>>>>>>update " + n + "!!!!!!\n";
    };
    auto back_up = [](const std::string& n) {
        return "\n*******************Back up " + n + " success\n*******************Back up " + n +
               " success\n*******************Back up " + n + " success\n";
    };
    const std::string mirror = "\n********************Backup partition already exist\n"
                               "********************Backup partition already exist\n"
                               "********************Backup partition already exist\n";
    const std::string log_start = "kvo_dua_update : start update ";
    const std::string recovery_line = "->>>>>>>>>>>>>>>>>update recoveryfs!!!!!!\n";
    const ConsoleCase cases[] = {
        {"file image",
         "cpuap",
         {none, "partition name:cpuap,5\nsrc file:/mnt/imagefs/ap_cpuap.bin\n"
                "dst file:/cache/wep_fota/ap_cpuap_back.bin\n" + back_up("cpuap"),
          announce("cpuap")},
         "",
         log_start + "cpuap, mode is 0\nkvo_dua_update : update cpuap!!!!!!\n"},
        {"override",
         "nvrw",
         {none, "partition name:nvrw,4\nNo need to backup\n", announce("nvrw")},
         "",
         log_start + "nvrw, mode is 0\nkvo_dua_update : update nvrw!!!!!!\n"},
        {"boot loader",
         "uboot",
         {none, "partition name:uboot,5\n" + mirror + "o_mtd_path = " + partition_node("uboot") + "\n",
          announce("uboot")},
         "",
         log_start + "uboot, mode is 0\nkvo_dua_update : update uboot!!!!!!\n"},
        {"recovery program",
         "recovery",
         {none, "partition name:recovery,8\nNo need to backup\n"},
         recovery_line + recovery_line + recovery_line,
         log_start + "recovery, mode is 0\nkvo_dua_update : update recoveryfs!!!!!!\n"},
        {"no handler", "userdata", {none, "partition name:userdata,8\n"}, "", log_start + "userdata, mode is 0\n"},
    };
    const std::string uboot_old = padded(noise(150000, 50), kUbootSize);
    for (const ConsoleCase& c : cases) {
        SCOPED_TRACE(c.label);
        remove_tree(FOTA_BACKUP_INFO_PATH);
        put_status_word(0);
        close_and_release_message_file();
        remove_tree(FOTA_LOG_KVO_PATH);
        prepare_work(0, 0);
        std::string data;
        const std::string n = c.name;
        uint32_t image_size = 0;
        if (n == "cpuap") {
            std::string old_image = noise(6000, 51);
            write_file(kCpuap, old_image);
            data = make_patch(old_image, revised(old_image, 52));
            image_size = 6000;
        } else if (n == "nvrw") {
            data = gzip_bytes(noise(3000, 53));
        } else if (n == "uboot") {
            put_partition("uboot", uboot_old);
            put_partition("uboot-mirr", uboot_old);
            data = make_patch(uboot_old, revised(uboot_old.substr(0, 150000), 54));
        } else if (n == "recovery") {
            data = "#!/bin/sh\necho new agent\n";
        } else {
            data = noise(100, 55);
        }
        write_package({{n, data, {}, {}, image_size}});
        const image_table table[] = {{find_image_kind(c.name)}, {nullptr}};

        CaptureOutput cap;
        const int r = kvo_dua_update(table, 0);
        cap.finish();
        ASSERT_EQ(r, 0) << cap.out();
        const std::string& out = cap.out();
        const size_t after = find_in_order(out, c.console);
        ASSERT_NE(after, std::string::npos) << out;
        // The image ends the walk with these two lines, after everything else.
        const std::string tail = "end update " + n + ", mode is 0\nkvo_dua_update end\n";
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
        EXPECT_LE(after, out.size() - tail.size());
        EXPECT_EQ(cap.err().substr(0, c.err.size()), c.err);
        if (c.err.empty()) {
            EXPECT_EQ(cap.err(), "");
        }

        const std::string log = read_file(FOTA_LOG_KVO_PATH);
        // The loop's first line of its own (after the work area's lines).
        EXPECT_EQ(log.find("kvo_dua_update : "), log.find("kvo_dua_update : kvo_dua_update start\n")) << log;
        EXPECT_NE(log.find("kvo_dua_update : kvo_dua_update start\n"), std::string::npos) << log;
        EXPECT_TRUE(contains(log, c.log_at_handler)) << log;
        const std::string log_end = "kvo_dua_update : kvo_dua_update end\n";
        ASSERT_GE(log.size(), log_end.size());
        EXPECT_EQ(log.substr(log.size() - log_end.size()), log_end) << log;
    }
}

TEST_F(UpdateLoop, LookupFailureEndsTheWalk) {
    write_file(FOTA_PACKAGE_PATH, "short");
    put_status_word(0x40);
    std::string out;
    EXPECT_EQ(run(kCpuapTable, &out), -1);
    EXPECT_TRUE(contains(out, "get infile offset error"));
    EXPECT_EQ(read_status_word(), 0u);
}

}  // namespace
