// Reboots, power cuts and the order of the trace.
#include <unistd.h>

#include <cstring>
#include <set>

#include "fs_util.h"
#include "sim_fixture.h"

namespace {

using Runs = SimTest;

// The actions of one probe run are separated by "--" and run in order. Each shell mount leaves
// three lines (the shell's start, mount's start, the mount itself) and the other actions one each.
// That makes 3 + 1 + 1 + 1 + 3 + 1 = 10, plus "run" and "end", so 12.
TEST_F(Runs, TraceKeepsEveryPlatformEventInOrder) {
    auto r = probe({"shell", "mount -o remount,rw /", "--", "vendor", "1", "--", "sleep", "2", "--", "erase",
                    "/dev/mtd1", "0", "131072", "--", "shell", "mount -t ubifs ubi0:x /mnt/imagefs", "--", "vendor",
                    "2", "--", "exit", "4"});
    ASSERT_TRUE(r.exited);
    std::vector<std::string> lines;
    for (const auto& e : sim::read_trace(dev())) lines.push_back(e.line);
    // Stops here on a wrong count, because the next checks index the first line and compare
    // everything from the second on.
    ASSERT_EQ(lines.size(), 12u);
    // Only the start of the "run" line is pinned; whatever follows those four characters is free
    // to change.
    EXPECT_EQ(lines[0].substr(0, 4), "run ");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"exec /.sim/host/bin/sh -c \"mount -o remount,rw /\"",
                                        "exec /.sim/bin/mount -o remount,rw /", "mount -o remount,rw /",
                                        "vendor_call 1", "sleep 2", "erase mtd1 0 131072",
                                        "exec /.sim/host/bin/sh -c \"mount -t ubifs ubi0:x /mnt/imagefs\"",
                                        "exec /.sim/bin/mount -t ubifs ubi0:x /mnt/imagefs",
                                        "mount -t ubifs ubi0:x /mnt/imagefs", "vendor_call 2", "end exit 4"}));
}

// What a program does to its files and partitions, as the trace tells it.
TEST_F(Runs, TraceNamesEveryWriteSyncRenameUnlinkAndProgramStart) {
    // A host program's path depends on the host's layout (/usr/bin or /bin).
    auto readable = [](std::string line) {
        // The 5 is the length of "exec ". So "exec /.sim/host/usr/bin/cat /cache/d" becomes "exec
        // cat /cache/d", while lines that do not start a host program come back unchanged.
        for (const char* dir : {"/.sim/host/usr/bin/", "/.sim/host/bin/"})
            if (line.rfind(std::string("exec ") + dir, 0) == 0) line = "exec " + line.substr(5 + strlen(dir));
        return line;
    };
    // The cases share one device and run in table order, so a file made by one is still there for
    // the next. /cache/a, for example, is written by the first and appended to by the second,
    // where 50 appends of two bytes give the single line with 100.
    struct Case {
        // Its first word also labels the case in failure messages, so it must not be empty.
        std::vector<std::string> actions;
        std::vector<std::string> lines;  // between "run" and "end"
    } cases[] = {
        {{"write", "/cache/a", "hello"}, {"file_write /cache/a 5"}},
        {{"append", "/cache/a", "xy", "50"}, {"file_write /cache/a 100"}},  // one line per open
        {{"fwrite", "/cache/b", "world", "--", "write", "/cache/b", "x"},
         {"file_write /cache/b 5", "file_write /cache/b 1"}},
        {{"open-trunc", "/cache/b"}, {"file_write /cache/b 0"}},  // emptied, nothing written
        {{"open-write", "/cache/b"}, {}},                         // neither
        {{"dup-write", "/cache/c", "abc"}, {"file_write /cache/c 3"}},
        {{"fsync", "/cache/s", "--", "fdatasync", "/dev/mtd1"}, {"fsync /cache/s", "fdatasync mtd1"}},
        {{"write", "/cache/r", "x", "--", "rename", "/cache/r", "/cache/q", "--", "unlink", "/cache/q", "--",
          "unlink", "/cache/q"},
         {"file_write /cache/r 1", "rename /cache/r /cache/q", "unlink /cache/q"}},  // only what succeeded
        {{"pwrite", "/dev/mtd1", "0", "4096", "1", "--", "via", "writev", "/dev/mtd1", "4096", "8192", "2", "--",
          "erase", "/dev/mtd1", "0", "131072", "--", "pwrite", "/dev/mtd1", "100", "2048", "3"},
         {"mtd_write mtd1 0 4096", "mtd_write mtd1 4096 8192", "erase mtd1 0 131072",
          "nand_violation mtd1 100 2048 unaligned"}},
        // A shell's redirection, a program writing to the descriptor it
        // inherited, and the programs the shell starts.
        {{"shell", "echo two > /cache/d && cat /cache/d > /cache/e && mv /cache/e /cache/f && mkdir /cache/t && "
                   "rm -r /cache/d /cache/t && sync"},
         {"exec sh -c \"echo two > /cache/d && cat /cache/d > /cache/e && mv /cache/e /cache/f && mkdir /cache/t "
          "&& rm -r /cache/d /cache/t && sync\"",
          "file_write /cache/d 4", "exec cat /cache/d", "file_write /cache/e 4", "exec mv /cache/e /cache/f",
          "rename /cache/e /cache/f", "exec mkdir /cache/t", "exec rm -r /cache/d /cache/t", "unlink /cache/d",
          "rmdir /cache/t", "exec sync", "sync"}},
        {{"spawnp", "true", "a", "b c"}, {"exec true a \"b c\""}},
    };
    // The device is not reset between cases, only its trace is.
    for (const auto& c : cases) {
        auto r = probe(c.actions);
        ASSERT_TRUE(r.exited) << c.actions[0];
        std::vector<std::string> lines;
        // "run" and "end" frame each run and are left out, so that a case lists only the effects
        // of its actions.
        for (const auto& e : sim::read_trace(dev()))
            if (e.kind != "run" && e.kind != "end") lines.push_back(readable(e.line));
        EXPECT_EQ(lines, c.lines) << c.actions[0] << "\n" << r.out;
        // Empties the trace so the next case is not compared against the lines of this one.
        testutil::write_file(dev().dir() + "/" + sim::kTraceFile, "");
    }
}

// Writes through one open are gathered into one line, so at the moment of the cut there is a total
// not yet in the trace. It has to be written out before the cut is recorded, or the trace would
// lose the writes that led to it.
TEST_F(Runs, ThePendingFileWritesOfAProcessComeBeforeItsPowerCut) {
    sim::RunOptions opt;
    // The third append of "ab" triggers the cut, so 3 x 2 = 6 bytes are reported and the last two
    // appends never happen.
    opt.power_cut = sim::PowerCut::after_nth_write("/cache/log", 3);
    probe({"append", "/cache/log", "ab", "5"}, opt);
    auto k = kinds();
    // The comparison of the last three kinds steps back from the end and needs at least that many.
    ASSERT_GE(k.size(), 3u);
    EXPECT_EQ(events("file_write"), (std::vector<std::string>{"file_write /cache/log 6"}));
    EXPECT_EQ(std::vector<std::string>(k.end() - 3, k.end()),
              (std::vector<std::string>{"file_write", "power_cut", "end"}));
}

// The shell strips its own quoting and hands mount the arguments a b and q"x. The trace has to
// quote them again in its text, and reading it back must give the same two arguments, neither
// split at the space nor cut at the quote.
TEST_F(Runs, TraceArgumentsWithSpacesReadBackWhole) {
    probe({"shell", "mount -o 'a b' \"q\\\"x\" /mnt/imagefs"});
    std::vector<std::vector<std::string>> mounts;
    for (const auto& e : sim::read_trace(dev()))
        if (e.kind == "mount" || e.kind == "exec") mounts.push_back(e.args);
    // The first entry is the start of the shell, the second the start of mount, the third the
    // mount call.
    ASSERT_EQ(mounts.size(), 3u);
    // An exec event has the program's path as its first argument; the mount event below has only
    // what follows it.
    EXPECT_EQ(mounts[1], (std::vector<std::string>{"/.sim/bin/mount", "-o", "a b", "q\"x", "/mnt/imagefs"}));
    EXPECT_EQ(mounts[2], (std::vector<std::string>{"-o", "a b", "q\"x", "/mnt/imagefs"}));
}

// The reboot request alone does not stop the program: it takes effect at the next sleep. The wait
// therefore ends in its first sleep, the run counts as rebooted rather than exited, and the write
// that follows is never reached.
TEST_F(Runs, WaitingAfterRebootEndsTheRunAsRebooted) {
    auto r = probe({"shell", "reboot", "--", "wait-reboot", "10", "--", "write", "/cache/after", "x"});
    EXPECT_TRUE(r.rebooted);
    EXPECT_TRUE(r.reboot_requested);
    EXPECT_FALSE(r.exited);
    // The one line is the answer of the shell action, whose reboot command returned 0.
    EXPECT_EQ(r.out, "ok 0\n");  // nothing after the first sleep ran
    EXPECT_FALSE(dev().exists("/cache/after"));
    auto k = kinds();
    // Skips the leading "run" event. A single "sleep" shows that the wait of 10 did not go on to a
    // second one.
    EXPECT_EQ(std::vector<std::string>(k.begin() + 1, k.end()),
              (std::vector<std::string>{"exec", "exec", "reboot", "sleep", "end"}));  // sh, then reboot
    EXPECT_EQ(events("end"), (std::vector<std::string>{"end rebooted"}));
}

// With the reboot held back, the wait runs its full three sleeps and the program goes on to its
// own exit status. The attempt is still in the trace, marked as not coming, but the result does
// not report it as requested.
TEST_F(Runs, ARebootThatDoesNotComeLetsTheBoundedWaitFinish) {
    sim::RunOptions opt;
    opt.reboot_comes = false;
    auto r = probe({"shell", "reboot", "--", "wait-reboot", "3", "--", "exit", "9"}, opt);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 9);
    EXPECT_FALSE(r.rebooted);
    EXPECT_FALSE(r.reboot_requested);
    EXPECT_EQ(events("reboot"), (std::vector<std::string>{"reboot not-coming"}));
    EXPECT_EQ(events("sleep").size(), 3u);
}

// No sleep follows the reboot here, so the program finishes before the reboot can take it down.
// The result then has both flags set, unlike a run that ended as rebooted.
TEST_F(Runs, ExitingRightAfterRebootIsAnExitWithTheRebootPending) {
    auto r = probe({"shell", "reboot", "--", "exit", "0"});
    EXPECT_TRUE(r.exited);
    EXPECT_TRUE(r.reboot_requested);
    // The next run starts without it.
    r = probe({"exit", "0"});
    EXPECT_FALSE(r.reboot_requested);
}

// The count belongs to the named file: the five writes to /cache/other come first and must not use
// it up.
TEST_F(Runs, PowerCutRightAfterTheNthWriteToAFile) {
    for (uint64_t n : {1, 3}) {
        sim::RunOptions opt;
        opt.power_cut = sim::PowerCut::after_nth_write("/cache/log", n);
        auto r = probe({"append", "/cache/other", "o", "5", "--", "append", "/cache/log", "L", "5", "--", "write",
                        "/cache/after", "x"},
                       opt);
        EXPECT_TRUE(r.power_cut) << n;
        EXPECT_FALSE(r.exited);
        // Each append writes one byte, so the length of the file is the number of writes that got
        // through. The nth write itself is kept.
        EXPECT_EQ(dev().read_file("/cache/log"), std::string(n, 'L'));
        EXPECT_FALSE(dev().exists("/cache/after"));
        // The trace still holds the earlier round's lines, so only its last two are checked.
        auto tail = sim::read_trace(dev());
        ASSERT_GE(tail.size(), 2u);
        EXPECT_EQ(tail[tail.size() - 2].line, "power_cut write /cache/log:" + std::to_string(n));
        EXPECT_EQ(tail.back().line, "end power-cut");
        // The appends of the next round would otherwise add to what is there: one L left from n =
        // 1 and three more would read as four.
        testutil::write_file(dev().host_path("/cache/log"), "");
    }
}

// The count runs across processes and ways of writing. The stdio flush of "one" is write 1, the
// shell's echo is write 2 and brings the cut, so "three" never reaches the file.
TEST_F(Runs, PowerCutCountsStdioFlushesAndChildProcessWrites) {
    sim::RunOptions opt;
    opt.power_cut = sim::PowerCut::after_nth_write("/cache/status", 2);
    auto r = probe({"fwrite", "/cache/status", "one", "--", "shell", "echo two >> /cache/status", "--", "fwrite",
                    "/cache/status", "three"},
                   opt);
    EXPECT_TRUE(r.power_cut);
    EXPECT_EQ(dev().read_file("/cache/status"), "onetwo\n");
}

// How much cp copies at a time is up to the host's program, so the test asks only for a partial
// copy: more than nothing, less than the 300000 bytes.
TEST_F(Runs, CopiesMadeByCpAreCountedWrites) {
    dev().write_file("/cache/a", std::string(300000, 'a'));
    sim::RunOptions opt;
    opt.power_cut = sim::PowerCut::after_nth_write("/cache/b", 2);
    auto r = probe({"shell", "cp /cache/a /cache/b"}, opt);
    EXPECT_TRUE(r.power_cut);
    size_t got = dev().read_file("/cache/b").size();
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, 300000u);
}

// The three writes fill 2048 bytes each with 1, 2 and 3. The cut follows the second, so the byte
// at 4096 still reads 0xFF, the value of erased flash.
TEST_F(Runs, PowerCutAfterTheNthWriteToAPartition) {
    sim::RunOptions opt;
    opt.power_cut = sim::PowerCut::after_nth_write("/dev/mtd1", 2);
    auto r = probe({"pwrite", "/dev/mtd1", "0", "2048", "1", "--", "pwrite", "/dev/mtd1", "2048", "2048", "2", "--",
                    "pwrite", "/dev/mtd1", "4096", "2048", "3"},
                   opt);
    EXPECT_TRUE(r.power_cut);
    auto part = dev().read_partition(1);
    EXPECT_EQ(part[0], 1);
    EXPECT_EQ(part[2048], 2);
    EXPECT_EQ(part[4096], 0xFF);
}

// The marker gets its name by a rename in a child of the shell, not by being opened for writing.
// The cut has to notice that too, and must not react to /cache/tmp, which carries the content
// first.
TEST_F(Runs, PowerCutWhenAFileAppears) {
    sim::RunOptions opt;
    opt.power_cut = sim::PowerCut::when_file_appears("/cache/marker");
    auto r = probe({"write", "/cache/a", "x", "--", "shell", "echo m > /cache/tmp && mv /cache/tmp /cache/marker",
                    "--", "write", "/cache/b", "x"},
                   opt);
    EXPECT_TRUE(r.power_cut);
    EXPECT_TRUE(dev().exists("/cache/a"));
    EXPECT_TRUE(dev().exists("/cache/marker"));
    EXPECT_FALSE(dev().exists("/cache/b"));
    EXPECT_EQ(events("power_cut"), (std::vector<std::string>{"power_cut file /cache/marker"}));
}

TEST_F(Runs, RandomPowerCutIsReproducibleFromItsSeed) {
    // Runs up to 30 one-byte appends on an emptied file and returns its size, which is the number
    // of the write the cut followed. The 30 exceed the limit of 20 given to the cut, so it falls
    // within the run.
    auto cut_point = [&](uint64_t seed) {
        testutil::write_file(dev().host_path("/cache/w"), "");
        sim::RunOptions opt;
        opt.power_cut = sim::PowerCut::at_random_write(seed, 20);
        auto r = probe({"append", "/cache/w", "x", "30"}, opt);
        EXPECT_TRUE(r.power_cut);
        return dev().read_file("/cache/w").size();
    };
    size_t a = cut_point(42);
    EXPECT_EQ(cut_point(42), a);
    EXPECT_GE(a, 1u);
    EXPECT_LE(a, 20u);
    // Guards against a cut point that ignores the seed: eight seeds must give at least two
    // different sizes.
    std::set<size_t> seen;
    for (uint64_t s = 0; s < 8; ++s) seen.insert(cut_point(s));
    EXPECT_GT(seen.size(), 1u);
}

// Only three writes are made where the cut waits for a tenth, so the program ends by itself with
// its data in place.
TEST_F(Runs, ACutThatNeverComesLetsTheRunFinish) {
    sim::RunOptions opt;
    opt.power_cut = sim::PowerCut::after_nth_write("/cache/log", 10);
    auto r = probe({"append", "/cache/log", "L", "3"}, opt);
    EXPECT_TRUE(r.exited);
    EXPECT_FALSE(r.power_cut);
    EXPECT_EQ(dev().read_file("/cache/log"), "LLL");
}

// A power cut that loses unsynced data: each file's content goes back to its
// last sync point. The cut comes when /cache/cut appears, the last action.
TEST_F(Runs, APowerCutLosesWhatWasNotSyncedWhenAsked) {
    struct Case {
        const char* what;
        std::vector<std::string> actions;
        const char* path;
        const char* lost;  // with lose_unsynced; nullptr: the file is gone
        const char* kept;  // without it
    };
    // Before each case /cache/f, /mnt/imagefs/f and /etc/f hold "old", and the other paths do not
    // exist. What is there when the run starts counts as synced: three unsynced appends of "+"
    // read "old+++" after a plain cut and "old" after a losing one.
    const std::vector<Case> cases = {
        {"written and fsynced", {"write", "/cache/f", "new", "--", "fsync", "/cache/f"}, "/cache/f", "new", "new"},
        {"written and fdatasynced", {"write", "/cache/f", "new", "--", "fdatasync", "/cache/f"}, "/cache/f", "new", "new"},
        {"written, not synced", {"write", "/cache/f", "new"}, "/cache/f", "old", "new"},
        {"appended, not synced", {"append", "/cache/f", "+", "3"}, "/cache/f", "old", "old+++"},
        {"through stdio", {"fwrite", "/cache/f", "new"}, "/cache/f", "old", "new"},
        {"by a shell's redirection", {"shell", "echo two >> /cache/f"}, "/cache/f", "old", "oldtwo\n"},
        {"then sync(2)", {"write", "/cache/f", "new", "--", "sync"}, "/cache/f", "new", "new"},
        {"then the sync program", {"write", "/cache/f", "new", "--", "spawnp", "sync"}, "/cache/f", "new", "new"},
        {"then syncfs of its file system", {"write", "/cache/f", "new", "--", "syncfs", "/cache"}, "/cache/f", "new", "new"},
        {"then syncfs of another", {"write", "/cache/f", "new", "--", "syncfs", "/mnt/imagefs"}, "/cache/f", "old", "new"},
        {"written again after its fsync",
         {"write", "/cache/f", "mid", "--", "fsync", "/cache/f", "--", "write", "/cache/f", "late"}, "/cache/f", "mid", "late"},
        {"appended to after a sync", {"write", "/cache/f", "mid", "--", "sync", "--", "append", "/cache/f", "+", "1"},
         "/cache/f", "mid", "mid+"},
        {"created, not synced", {"write", "/cache/n", "new"}, "/cache/n", nullptr, "new"},
        {"created by cp", {"shell", "cp /cache/f /cache/n"}, "/cache/n", nullptr, "old"},
        // A name is durable once its directory is fsynced, its data once the file is.
        {"created and fsynced, its directory never", {"write", "/cache/n", "new", "--", "fsync", "/cache/n"},
         "/cache/n", nullptr, "new"},
        {"created and fsynced, and its directory",
         {"write", "/cache/n", "new", "--", "fsync", "/cache/n", "--", "fsync-dir", "/cache"}, "/cache/n", "new", "new"},
        {"created, only its directory fsynced", {"write", "/cache/n", "new", "--", "fsync-dir", "/cache"}, "/cache/n", "",
         "new"},
        {"created, another directory fsynced", {"write", "/cache/n", "new", "--", "fsync", "/cache/n", "--", "fsync-dir", "/mnt/imagefs"},
         "/cache/n", nullptr, "new"},
        {"created, then sync(2)", {"write", "/cache/n", "new", "--", "sync"}, "/cache/n", "new", "new"},
        {"created, then syncfs", {"write", "/cache/n", "new", "--", "syncfs", "/cache"}, "/cache/n", "new", "new"},
        {"in a new directory synced, its parent not",
         {"mkdir", "/cache/d", "--", "write", "/cache/d/n", "new", "--", "fsync", "/cache/d/n", "--", "fsync-dir", "/cache/d"},
         "/cache/d/n", nullptr, "new"},
        {"in a new directory, both synced",
         {"mkdir", "/cache/d", "--", "fsync-dir", "/cache", "--", "write", "/cache/d/n", "new", "--", "fsync", "/cache/d/n",
          "--", "fsync-dir", "/cache/d"},
         "/cache/d/n", "new", "new"},
        // A rename over a file: the old file with its old data, until the directory is synced.
        {"fsynced, then renamed over", {"write", "/cache/t", "new", "--", "fsync", "/cache/t", "--", "rename", "/cache/t", "/cache/f"},
         "/cache/f", "old", "new"},
        {"fsynced, renamed over, directory fsynced",
         {"write", "/cache/t", "new", "--", "fsync", "/cache/t", "--", "rename", "/cache/t", "/cache/f", "--", "fsync-dir", "/cache"},
         "/cache/f", "new", "new"},
        {"renamed over, not synced", {"write", "/cache/t", "new", "--", "rename", "/cache/t", "/cache/f"}, "/cache/f", "old", "new"},
        {"renamed over, the old file written first",
         {"write", "/cache/f", "mid", "--", "write", "/cache/t", "new", "--", "rename", "/cache/t", "/cache/f"}, "/cache/f", "old",
         "new"},
        {"renamed away, not synced", {"rename", "/cache/f", "/cache/t"}, "/cache/f", "old", nullptr},
        {"a link made by ln, not synced", {"shell", "ln -s f /cache/n"}, "/cache/n", nullptr, "old"},
        {"moved by mv, not synced", {"shell", "mv /cache/f /cache/n"}, "/cache/f", "old", nullptr},
        {"unlinked, not synced", {"unlink", "/cache/f"}, "/cache/f", "old", nullptr},
        {"unlinked by rm", {"shell", "rm /cache/f"}, "/cache/f", "old", nullptr},
        {"unlinked, directory fsynced", {"unlink", "/cache/f", "--", "fsync-dir", "/cache"}, "/cache/f", nullptr, nullptr},
        {"unlinked, then the sync program", {"unlink", "/cache/f", "--", "spawnp", "sync"}, "/cache/f", nullptr, nullptr},
        {"on the image filesystem", {"write", "/mnt/imagefs/f", "new"}, "/mnt/imagefs/f", "old", "new"},
        {"on the root filesystem", {"shell", "mount -o remount,rw /", "--", "write", "/etc/f", "new"}, "/etc/f", "old", "new"},
        {"in /dev/shm", {"write", "/dev/shm/f", "new"}, "/dev/shm/f", nullptr, "new"},
    };
    for (bool lose : {true, false})
        for (const auto& c : cases) {
            // Undoes what the previous case wrote, renamed or unlinked.
            for (const char* f : {"/cache/f", "/mnt/imagefs/f", "/etc/f"}) dev().write_file(f, "old");
            // /cache/d/n has to go before the rmdir below, which removes only an empty directory.
            // /cache/cut has to go because the cut waits for it to appear.
            for (const char* f : {"/cache/n", "/cache/t", "/cache/cut", "/dev/shm/f", "/cache/d/n"})
                if (dev().exists(f)) ::unlink(dev().host_path(f).c_str());
            ::rmdir(dev().host_path("/cache/d").c_str());
            sim::RunOptions opt;
            opt.lose_unsynced = lose;
            opt.power_cut = sim::PowerCut::when_file_appears("/cache/cut");
            std::vector<std::string> actions = c.actions;
            // Added behind the case's own actions, so all of them are done when the cut comes.
            for (const char* a : {"--", "write", "/cache/cut", "x"}) actions.push_back(a);
            auto r = probe(actions, opt);
            ASSERT_TRUE(r.power_cut) << c.what << r.out << r.err;
            const char* want = lose ? c.lost : c.kept;
            std::string label = std::string(c.what) + (lose ? ", losing unsynced data" : "");
            EXPECT_EQ(dev().exists(c.path), want != nullptr) << label;
            // A missing file was already reported by the check above, so its content is not read
            // as well.
            if (want && dev().exists(c.path)) {
                EXPECT_EQ(dev().read_file(c.path), want) << label;
            }
            // The trigger file is itself new and never synced, so it must vanish in a losing cut
            // and stay in a plain one.
            EXPECT_EQ(dev().exists("/cache/cut"), !lose) << label;
        }
}

// Asking for the loss has no effect on its own; it takes a power cut. After a normal exit even the
// file in /dev/shm, which a losing cut removes, is still there.
TEST_F(Runs, WithoutACutUnsyncedDataStays) {
    sim::RunOptions opt;
    opt.lose_unsynced = true;
    auto r = probe({"write", "/cache/n", "new", "--", "write", "/dev/shm/f", "x"}, opt);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(dev().read_file("/cache/n"), "new");
    EXPECT_TRUE(dev().exists("/dev/shm/f"));
}

}  // namespace
