// A file-level rootfs delta of 1000 records on small files (modify, add,
// delete and the three directory operations), timed per record and split
// into process starts, "sync" and the rest (our own work). The delta runs on
// real paths, so this runs inside a simulated device
// ("fota-sim exec --fresh -- rootfs_delta_bench"); it writes only under /bench_rfs, /tmp,
// /dev/shm and /cache/wep_fota.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "delta_writer.h"
#include "fota/platform.h"
#include "fota/log.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "package_writer.h"

namespace {

const char* const kPackage = "/tmp/rootfs_bench.package";
// On the root filesystem: the delta refuses paths on the device's own mounts (/tmp).
const char* const kRoot = "/bench_rfs";
// An odd count, so the median is the middle round itself.
const int kRounds = 3;

// These add up to 1000 records. build_member and lay_out_tree both loop over them, which keeps the
// paths in the delta and in the tree in step.
const int kModify = 250, kAdd = 250, kDelete = 250, kAddDir = 125, kModifyDir = 63, kDeleteDir = 62;
// Commands each kind starts without a shell (cp, chmod, mkdir, rm), and the
// "sync" lines that go through the shell.
const int kSpawns = kModify * 3 + kAdd * 2 + kDelete + kAddDir * 2 + kModifyDir + kDeleteDir;
// One for each modified file, 250 in all, beside 750 + 500 + 250 + 250 + 63 + 62 = 1875 direct
// starts.
const int kSyncs = kModify;

// For example "m" and 7 give /bench_rfs/m7. A digit follows the kind, so "m" and "md" cannot
// produce the same path.
std::string path_of(const char* kind, int i) { return std::string(kRoot) + "/" + kind + std::to_string(i); }

const std::string kOld = testutil::noise(2048, 11);
// The replacement is exactly 16 bytes long, so the text keeps its 2048 bytes until "tail" makes it
// 2052. The patch therefore has to cover both a change in place and growth at the end.
std::string new_content() {
    std::string s = kOld;
    s.replace(512, 16, "sixteen changed.");
    return s + "tail";
}

// Encodes the whole delta once for all rounds. Every modified file has the same old and new
// content, so a single patch serves all 250 modify records.
std::string build_member() {
    const std::string patch = testutil::make_patch(kOld, new_content());
    std::vector<testutil::DeltaRecord> records;
    for (int i = 0; i < kModify; ++i)
        records.push_back(testutil::modify_record(path_of("m", i), kOld, new_content(), patch));
    for (int i = 0; i < kAdd; ++i)
        records.push_back(testutil::add_record(path_of("a", i), testutil::noise(1024, static_cast<uint32_t>(i))));
    for (int i = 0; i < kDelete; ++i) records.push_back(testutil::plain_record(path_of("x", i), FILE_OP_DELETE));
    for (int i = 0; i < kAddDir; ++i) records.push_back(testutil::plain_record(path_of("nd", i), FILE_OP_ADD_DIR));
    for (int i = 0; i < kModifyDir; ++i)
        records.push_back(testutil::plain_record(path_of("md", i), FILE_OP_MODIFY_DIR, "700"));
    for (int i = 0; i < kDeleteDir; ++i)
        records.push_back(testutil::plain_record(path_of("dd", i), FILE_OP_DELETE_DIR));
    return testutil::build_delta(records);
}

// Recreates the starting state that the delta expects. It has to run before each round, since a
// finished delta has already changed or removed these entries. Nothing is made for "a" and "nd",
// which the delta itself adds.
void lay_out_tree() {
    testutil::remove_tree(kRoot);
    testutil::make_dirs(kRoot);
    for (int i = 0; i < kModify; ++i) testutil::write_file(path_of("m", i), kOld);
    for (int i = 0; i < kDelete; ++i) testutil::write_file(path_of("x", i), "old");
    for (int i = 0; i < kModifyDir; ++i) testutil::make_dirs(path_of("md", i));
    // Each of these directories holds a file, so deleting one means removing its contents as well.
    for (int i = 0; i < kDeleteDir; ++i) {
        testutil::make_dirs(path_of("dd", i));
        testutil::write_file(path_of("dd", i) + "/f", "old");
    }
}

template <typename F>
double seconds_of(F run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User plus system time. With RUSAGE_SELF, child processes are left out, so commands that the
// delta starts do not count. Seconds and microseconds are summed separately: 1 s + 2 s and 300000
// us + 900000 us give 4.2.
double cpu_seconds(int who) {
    rusage u;
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sorts its own copy. The list must not be empty; 0.9, 1.4 and 1.1 give 1.1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Console lines of the code under test go to /dev/null while it runs.
struct QuietStdout {
    // Duplicate of the original standard output, which the destructor puts back and then closes.
    int saved;
    QuietStdout() {
        // Text already buffered belongs on the console, so it must leave before descriptor 1 is
        // switched.
        fflush(stdout);
        saved = dup(1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
    }
    ~QuietStdout() {
        // Flushing before the switch back sends the last silenced lines to /dev/null; later they
        // would reach the console.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

}  // namespace

int main() {
    // Checked before anything is written, because the benchmark works on real absolute paths.
    if (access(FOTA_VERSION_FILE_PATH, F_OK) != 0) {
        fprintf(stderr, "rootfs_delta_bench: not a simulated device; run it inside fota-sim exec --fresh\n");
        return 1;
    }
    testutil::make_dirs(FOTA_WORK_DIR);
    const std::string member = build_member();
    testutil::PackageSpec pkg;
    pkg.version = "V1";
    testutil::PackageMember m;
    m.name = "rootfs";
    m.data = member;
    // Has to equal the number of records in the member; the same count is passed to the update
    // call below.
    m.file_count = static_cast<uint32_t>(kModify + kAdd + kDelete + kAddDir + kModifyDir + kDeleteDir);
    pkg.members.push_back(m);
    if (!testutil::write_package(kPackage, pkg)) return 1;
    // Where the member's data starts within the package, since the update call is given the
    // package path and a position.
    const int32_t offset = static_cast<int32_t>(testutil::member_data_offset(pkg, 0));
    const int records = static_cast<int>(m.file_count);

    std::vector<double> delta, spawn, sync, own_cpu;
    for (int round = 0; round < kRounds; ++round) {
        lay_out_tree();
        testutil::write_file(FOTA_ROOTFS_INFO_PATH, "backup rootfs");
        kvo_open_message_file(&g_log_info, "/tmp/rootfs_bench_log", 0);
        int result;
        {
            // Lives only in this block, so standard output is restored before the result is
            // checked.
            QuietStdout quiet;
            // Read directly around the timed call, so laying out the tree is not charged to the
            // delta.
            double cpu_before = cpu_seconds(RUSAGE_SELF);
            delta.push_back(seconds_of([&] {
                result = wep_fota_update_rootfs("rootfs", kPackage, offset, static_cast<int32_t>(member.size()),
                                                m.file_count, 0);
            }));
            own_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_before);
        }
        close_and_release_message_file();
        // Besides the return value, one modified file is read back and must hold the new content.
        if (result != 0 || testutil::read_file(path_of("m", 0)) != new_content()) {
            fprintf(stderr, "rootfs_delta_bench: the delta failed (see /tmp/rootfs_bench_log)\n");
            return 1;
        }
        // The same number of bare process starts and of "sync" lines.
        const char* const true_argv[] = {"true", nullptr};
        spawn.push_back(seconds_of([&] {
            for (int i = 0; i < kSpawns; ++i) run_argv(true_argv);
        }));
        sync.push_back(seconds_of([&] {
            for (int i = 0; i < kSyncs; ++i) run_shell("sync");
        }));
    }
    testutil::remove_tree(kRoot);
    unlink(kPackage);

    const double total = median(delta), starts = median(spawn), syncs = median(sync);
    // The two baselines are timed apart from the delta and could together exceed it, so the rest
    // is held at zero. With a total of 6.0 s, 2.5 s of starts and 1.5 s of syncs, 2.0 s remain.
    const double rest = total > starts + syncs ? total - starts - syncs : 0.0;
    printf("rootfs delta: %d records (%d modify, %d add, %d delete, %d add dir, %d modify dir, %d delete dir)\n",
           records, kModify, kAdd, kDelete, kAddDir, kModifyDir, kDeleteDir);
    printf("  time per record      %.3f ms  (whole delta %.3f s, median of %d)\n", total * 1000 / records, total,
           kRounds);
    printf("  process starts       %.3f ms per record  %5.1f%% of the time  (%d starts, %.3f ms each)\n",
           starts * 1000 / records, 100 * starts / total, kSpawns, starts * 1000 / kSpawns);
    printf("  \"sync\" lines         %.3f ms per record  %5.1f%% of the time  (%d syncs, %.3f ms each)\n",
           syncs * 1000 / records, 100 * syncs / total, kSyncs, syncs * 1000 / kSyncs);
    printf("  the rest             %.3f ms per record  %5.1f%% of the time  (the commands' own work and ours)\n",
           rest * 1000 / records, 100 * rest / total);
    // This CPU time overlaps the lines above and is not a further share, so its percentage must
    // not be added to theirs.
    const double own = median(own_cpu);
    printf("  ours (agent CPU)     %.3f ms per record  %5.1f%% of the time  (user + system time of this process)\n",
           own * 1000 / records, 100 * own / total);
    return 0;
}
