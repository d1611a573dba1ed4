// BSDIFF40 applier: round trips through Debian's bsdiff/bspatch, hand-made
// malformed patches, and the patch integer decoder.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bsdiff40_writer.h"
#include "fota/log.h"
#include "fota/io.h"
#include "fota/patch.h"
#include "file_size_limit.h"
#include "fs_util.h"

extern char** environ;

using testutil::build_bsdiff40;
using testutil::Bsdiff40Spec;
using testutil::ControlTriple;
using testutil::patch_int;

namespace {

const char* const kDir = "/tmp/applypatch_test";
const std::string kOld = std::string(kDir) + "/old.bin";
const std::string kNew = std::string(kDir) + "/new.bin";
const std::string kPatch = std::string(kDir) + "/delta.patch";
const std::string kPeerNew = std::string(kDir) + "/peer_new.bin";
const std::string kLog = std::string(kDir) + "/log";
const std::string kPrevious = "what the caller left here";

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// A "rebuild" of a binary: a block moved, constants changed, bytes inserted.
std::string rebuilt(std::string s, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 64; i + 4 < s.size(); i += 97 + rng() % 400) s[i] = static_cast<char>(s[i] + 1 + rng() % 7);
    s.insert(s.size() / 3, random_bytes(777, seed + 1));
    const std::string moved = s.substr(s.size() / 2, s.size() / 8);
    s.erase(s.size() / 2, moved.size());
    s.insert(100, moved);
    return s;
}

// The applier decodes on threads only where the process may use two cores;
// these run it both ways.
enum class Cores { One, All };
const Cores kBothWays[] = {Cores::One, Cores::All};
const char* cores_name(Cores c) { return c == Cores::One ? "one core" : "all cores"; }

// Sets this thread's affinity for the scope: one core, or every core the
// process had at start.
class CoresForScope {
public:
    explicit CoresForScope(Cores c) {
        sched_getaffinity(0, sizeof saved_, &saved_);
        if (c == Cores::All) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &saved_)) {
                CPU_SET(i, &one);
                break;
            }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~CoresForScope() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_;
};

bool has_two_cores() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
}

class ApplyPatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        testutil::remove_tree(kDir);
        ASSERT_TRUE(testutil::make_dirs(kDir));
        ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog.c_str(), 0), 0);
    }
    void TearDown() override {
        close_and_release_message_file();
        testutil::remove_tree(kDir);
    }

    // Applies the patch with console captured; the log is read afterwards.
    int apply(std::string* console = nullptr, Cores cores = Cores::All) {
        CoresForScope scope(cores);
        testutil::CaptureOutput cap;
        int rc = wep_fota_applypatch(kOld.c_str(), kNew.c_str(), kPatch.c_str());
        cap.finish();
        if (console != nullptr) *console = cap.out();
        return rc;
    }
    static std::string log_text() { return testutil::read_file(kLog); }
};

// Patches made by Debian's bsdiff apply to exactly the new file and to what
// Debian's bspatch makes of them.
struct RoundTrip {
    const char* label;
    std::string old_bytes, new_bytes;
};

TEST_F(ApplyPatchTest, DebianPatchesGiveTheSameFileAsDebianBspatch) {
    const std::string bsdiff_bin = testutil::read_file("/usr/bin/bsdiff");
    const std::string bspatch_bin = testutil::read_file("/usr/bin/bspatch");
    ASSERT_FALSE(bsdiff_bin.empty());
    ASSERT_FALSE(bspatch_bin.empty());
    const std::string small = random_bytes(1500, 7);
    const std::vector<RoundTrip> cases = {
        {"identical", bspatch_bin, bspatch_bin},
        {"shrink between two real binaries", bsdiff_bin, bspatch_bin},
        {"growth between two real binaries", bspatch_bin, bsdiff_bin},
        {"rebuild of a real binary", bsdiff_bin, rebuilt(bsdiff_bin, 3)},
        {"new much larger than old", small, small + rebuilt(bsdiff_bin, 5) + small},
        {"new of one byte", small, "x"},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(testutil::write_file(kOld, c.old_bytes));
        ASSERT_TRUE(testutil::write_file(kPeerNew, c.new_bytes));
        ASSERT_EQ(run({"/usr/bin/bsdiff", kOld, kPeerNew, kPatch}), 0);
        unlink(kPeerNew.c_str());
        ASSERT_EQ(run({"/usr/bin/bspatch", kOld, kPeerNew, kPatch}), 0);
        ASSERT_EQ(testutil::read_file(kPeerNew), c.new_bytes);

        for (Cores cores : kBothWays) {
            SCOPED_TRACE(cores_name(cores));
            unlink(kNew.c_str());
            std::string console;
            ASSERT_EQ(apply(&console, cores), 0) << console;
            EXPECT_EQ(testutil::read_file(kNew), c.new_bytes);
            EXPECT_EQ(console, "");
        }
    }
    EXPECT_NE(log_text().find("wep_fota_applypatch : epfbz2 BZ2_bzReadOpen success!\n"), std::string::npos);
}

// Old files of zeros this large make room for streams written with 100 k
// blocks: both, on two cores, for the thread that reads and walks every other
// block of the diff stream; the second, on one core, for the decoders' shared
// block arrays, each block walked from both ends.
const size_t kOldRoomSizes[] = {10 << 20, 24 << 20};

// The streams' bzip2 as libbz2 writes it, whatever the shape of the data: runs
// around the lengths bzip2 codes specially, every byte value, several blocks,
// long zero runs. Each payload comes out of the extra stream and, added to an
// old file of zeros, out of the diff stream, on one core and on all (where
// the diff stream's blocks are also read ahead on a thread of their own), with
// its blocks walked forwards and from both ends.
struct StreamCase {
    const char* label;
    std::string bytes;
    int level;
};

std::vector<StreamCase> stream_cases() {
    std::string runs;
    for (int len = 1; len <= 300; ++len) runs += std::string(static_cast<size_t>(len), static_cast<char>('a' + len % 26));
    std::string all_values;
    for (int r = 0; r < 64; ++r)
        for (int v = 0; v < 256; ++v) all_values += static_cast<char>((v * 37 + r) & 0xFF);
    std::string sparse(3 << 20, '\0');
    for (size_t i = 0; i < sparse.size(); i += 4093) sparse[i] = static_cast<char>(i >> 12);
    return {
        {"one byte", "x", 9},
        {"four equal bytes ending the block", "AAAA", 9},
        {"four equal bytes and one more", "AAAAB", 9},
        {"259 and 260 equal bytes", std::string(259, 'z') + "." + std::string(260, 'z'), 9},
        {"runs of every length to 300", runs, 9},
        {"every byte value", all_values, 1},
        {"random bytes over three blocks", random_bytes(250000, 11), 1},
        {"random bytes over ten blocks", random_bytes(1000000, 12), 1},
        {"sparse changes in 3 MB of zeros", sparse, 9},
        {"rebuilt binary over several blocks", rebuilt(random_bytes(20000, 4) + std::string(300000, '\x90'), 2), 1},
    };
}

TEST_F(ApplyPatchTest, StreamsDecodeToWhatLibbz2Compressed) {
    for (const StreamCase& c : stream_cases()) {
        SCOPED_TRACE(c.label);
        const int64_t n = static_cast<int64_t>(c.bytes.size());
        const std::string bzempty = testutil::bz2_compress("");
        const std::string bzdata = testutil::bz2_compress(c.bytes, c.level);
        const std::string as_extra = testutil::assemble_bsdiff40(
            testutil::bz2_compress(testutil::control_bytes({{0, n, 0}})), bzempty, bzdata, n);
        const std::string as_diff = testutil::assemble_bsdiff40(
            testutil::bz2_compress(testutil::control_bytes({{n, 0, 0}})), bzdata, bzempty, n);
        for (size_t old_size : kOldRoomSizes) {
            SCOPED_TRACE("old file of " + std::to_string(old_size) + " bytes");
            ASSERT_TRUE(testutil::write_file(kOld, std::string(std::max(c.bytes.size(), old_size), '\0')));
            for (const std::string* patch : {&as_extra, &as_diff}) {
                ASSERT_TRUE(testutil::write_file(kPatch, *patch));
                for (Cores cores : kBothWays) {
                    SCOPED_TRACE(cores_name(cores));
                    unlink(kNew.c_str());
                    std::string console;
                    ASSERT_EQ(apply(&console, cores), 0) << console;
                    EXPECT_TRUE(testutil::read_file(kNew) == c.bytes) << "the new file differs";
                }
            }
        }
    }
}

// Diff and extra streams of several blocks each, taken in turns of a few
// thousand bytes: on one core with room, their decoders share block arrays,
// each block walked out of them before the other stream reads its next.
TEST_F(ApplyPatchTest, StreamsTakenInTurnsDecodeAlikeEveryWay) {
    const std::string diff = random_bytes(250000, 51);
    const std::string extra = random_bytes(250000, 52);
    std::vector<ControlTriple> ctrl;
    std::string expected;
    for (size_t d = 0, e = 0; d < diff.size() || e < extra.size();) {
        const size_t dn = std::min<size_t>(5000, diff.size() - d), en = std::min<size_t>(7000, extra.size() - e);
        ctrl.push_back({static_cast<int64_t>(dn), static_cast<int64_t>(en), -static_cast<int64_t>(dn)});
        expected += diff.substr(d, dn) + extra.substr(e, en);
        d += dn;
        e += en;
    }
    const int64_t n = static_cast<int64_t>(expected.size());
    ASSERT_TRUE(testutil::write_file(
        kPatch, testutil::assemble_bsdiff40(testutil::bz2_compress(testutil::control_bytes(ctrl)),
                                            testutil::bz2_compress(diff, 1), testutil::bz2_compress(extra, 1), n)));
    for (size_t old_size : kOldRoomSizes) {
        SCOPED_TRACE("old file of " + std::to_string(old_size) + " bytes");
        ASSERT_TRUE(testutil::write_file(kOld, std::string(old_size, '\0')));
        for (Cores cores : kBothWays) {
            SCOPED_TRACE(cores_name(cores));
            unlink(kNew.c_str());
            std::string console;
            ASSERT_EQ(apply(&console, cores), 0) << console;
            EXPECT_TRUE(testutil::read_file(kNew) == expected) << "the new file differs";
        }
    }
}

// A damaged stream in any of the three places fails the same way on one core
// and on all: the same lines, and the file at the new path untouched.
struct Damage {
    const char* label;
    void (*apply)(std::string* bz);
    int code;  // what libbz2 reports for it
};

const Damage kDamages[] = {
    {"stream magic", [](std::string* bz) { (*bz)[1] = 'y'; }, BZ_DATA_ERROR_MAGIC},
    {"block size digit", [](std::string* bz) { (*bz)[3] = '0'; }, BZ_DATA_ERROR_MAGIC},
    {"block magic", [](std::string* bz) { (*bz)[6] = static_cast<char>((*bz)[6] ^ 0x10); }, BZ_DATA_ERROR},
    {"block CRC", [](std::string* bz) { (*bz)[11] = static_cast<char>((*bz)[11] ^ 0x01); }, BZ_DATA_ERROR},
    {"randomised block", [](std::string* bz) { (*bz)[14] = static_cast<char>((*bz)[14] | 0x80); }, BZ_DATA_ERROR},
    // The patch file ends half way through the stream.
    {"patch cut inside the stream", [](std::string* bz) { bz->resize(bz->size() / 2); }, BZ_UNEXPECTED_EOF},
};

TEST_F(ApplyPatchTest, DamagedStreamFailsAlikeOnOneCoreAndOnAll) {
    const std::string diff = random_bytes(3000, 21) + std::string(5000, '\0');
    const std::string extra = random_bytes(2000, 22);
    const std::vector<ControlTriple> ctrl = {{3000, 1000, 0}, {5000, 1000, 0}};
    const int64_t n = 10000;
    const std::string P = "wep_fota_applypatch : ";
    ASSERT_TRUE(testutil::write_file(kOld, random_bytes(9000, 23)));
    for (int place = 0; place < 3; ++place) {
        for (const Damage& d : kDamages) {
            SCOPED_TRACE(std::string(d.label) + " in stream " + std::to_string(place));
            std::string bz[3] = {testutil::bz2_compress(testutil::control_bytes(ctrl)), testutil::bz2_compress(diff),
                                 testutil::bz2_compress(extra)};
            const size_t whole = bz[place].size();
            d.apply(&bz[place]);
            std::string patch = testutil::assemble_bsdiff40(bz[0], bz[1], bz[2], n);
            if (bz[place].size() < whole) {
                // Nothing after the cut stream: the file ends where it does.
                patch.resize(32 + bz[0].size() + (place >= 1 ? bz[1].size() : 0) + (place == 2 ? bz[2].size() : 0));
                patch.replace(8, 16, testutil::patch_int(static_cast<int64_t>(place == 0 ? whole : bz[0].size())) +
                                         testutil::patch_int(static_cast<int64_t>(place == 1 ? whole : bz[1].size())));
            }
            ASSERT_TRUE(testutil::write_file(kPatch, patch));
            const std::string expected =
                place == 0 ? P + "cpfbz2 BZ2_bzRead error! lenread=0 cbz2err=" + std::to_string(d.code) + "\n"
                           : P + (place == 1 ? "dpfbz2" : "epfbz2") + " BZ2_bzRead error!\n";
            for (Cores cores : kBothWays) {
                SCOPED_TRACE(cores_name(cores));
                ASSERT_TRUE(testutil::write_file(kNew, kPrevious));
                std::string console;
                EXPECT_EQ(apply(&console, cores), -1);
                EXPECT_EQ(console, expected);
                EXPECT_TRUE(testutil::read_file(kNew) == kPrevious) << "the new path was written";
            }
        }
    }
}

// The bit offsets of the block magics in a bzip2 stream.
std::vector<size_t> block_starts(const std::string& bz) {
    std::vector<size_t> at;
    uint64_t window = 0;
    for (size_t bit = 0; bit < bz.size() * 8; ++bit) {
        window = (window << 1 | ((static_cast<unsigned char>(bz[bit / 8]) >> (7 - bit % 8)) & 1)) & 0xFFFFFFFFFFFFull;
        if (bit >= 47 && window == 0x314159265359ull) at.push_back(bit - 47);
    }
    return at;
}

void flip_bit(std::string* bz, size_t bit) { (*bz)[bit / 8] = static_cast<char>((*bz)[bit / 8] ^ (0x80 >> (bit % 8))); }

// What libbz2 gives of a stream before it stops, at its end or at an error.
std::string libbz2_output(const std::string& bz) {
    bz_stream s;
    memset(&s, 0, sizeof s);
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return "";
    s.next_in = const_cast<char*>(bz.data());
    s.avail_in = static_cast<unsigned>(bz.size());
    std::string out;
    char buf[1 << 16];
    int rc;
    do {
        s.next_out = buf;
        s.avail_out = sizeof buf;
        rc = BZ2_bzDecompress(&s);
        out.append(buf, sizeof buf - s.avail_out);
    } while (rc == BZ_OK);
    BZ2_bzDecompressEnd(&s);
    return out;
}

// A diff stream of five blocks, one of them damaged: its CRC (found once its
// last byte is written), its randomised flag (found when it is read) or a bit
// of its coded symbols (a block whose walk from both ends does not meet).
// Whichever thread reads the damaged block, and however far ahead, the patch
// fails exactly when it asks for a byte the damage stops, on one core and on
// all: the bytes before it come out as libbz2 gives them, a bad block's last
// byte never does.
TEST_F(ApplyPatchTest, DamageInALaterBlockStopsTheSameByteOnOneCoreAndOnAll) {
    // Random bytes have no runs, so each 100 k block holds 99981 of them.
    const size_t kBlock = 99981;
    const std::string payload = random_bytes(4 * kBlock + 5000, 41);
    const std::string whole = testutil::bz2_compress(payload, 1);
    const std::vector<size_t> starts = block_starts(whole);
    ASSERT_EQ(starts.size(), 5u);
    enum Spot { CRC, RANDOMISED, SYMBOLS };
    const char* const kSpotName[] = {"CRC", "randomised flag", "a coded symbol"};
    struct Case {
        Spot damage;
        size_t block;
        size_t asked;  // bytes the patch takes from the diff stream
        bool applies;
    };
    const Case cases[] = {
        {CRC, 1, 2 * kBlock - 1, true},   // all but the bad block's last byte
        {CRC, 1, 2 * kBlock, false},      // its last byte
        {CRC, 2, 3 * kBlock - 1, true},
        {CRC, 2, 3 * kBlock, false},
        {CRC, 4, payload.size(), false},
        {RANDOMISED, 1, kBlock, true},    // the block before it, exactly
        {RANDOMISED, 1, kBlock + 1, false},
        {RANDOMISED, 2, 2 * kBlock, true},
        {RANDOMISED, 2, 2 * kBlock + 1, false},
        {RANDOMISED, 3, 3 * kBlock, true},
        {RANDOMISED, 3, 3 * kBlock + 1, false},
        // Up to three quarters into the block: the second half of its walk,
        // on one core, and on two by either thread.
        {SYMBOLS, 1, kBlock + kBlock * 3 / 4, true},
        {SYMBOLS, 2, 2 * kBlock + kBlock * 3 / 4, true},
        {SYMBOLS, 2, 3 * kBlock, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kSpotName[c.damage]) + " of block " + std::to_string(c.block) + ", " +
                     std::to_string(c.asked) + " bytes asked");
        std::string bz = whole;
        // The stored CRC follows the 48-bit magic; the flag follows the CRC;
        // half way to the next block is deep in the coded symbols.
        flip_bit(&bz, c.damage == SYMBOLS ? (starts[c.block] + starts[c.block + 1]) / 2
                                          : starts[c.block] + (c.damage == CRC ? 48 + 5 : 48 + 32));
        const std::string expected = libbz2_output(bz);
        ASSERT_GE(expected.size(), c.applies ? c.asked : c.asked - 1);
        if (c.damage == SYMBOLS) {
            ASSERT_NE(expected.substr(0, c.asked), payload.substr(0, c.asked)) << "the damage does not show";
        }
        const int64_t n = static_cast<int64_t>(c.asked);
        ASSERT_TRUE(testutil::write_file(
            kPatch, testutil::assemble_bsdiff40(testutil::bz2_compress(testutil::control_bytes({{n, 0, 0}})), bz,
                                                testutil::bz2_compress(""), n)));
        for (size_t old_size : kOldRoomSizes) {
            SCOPED_TRACE("old file of " + std::to_string(old_size) + " bytes");
            ASSERT_TRUE(testutil::write_file(kOld, std::string(old_size, '\0')));
            for (Cores cores : kBothWays) {
                SCOPED_TRACE(cores_name(cores));
                ASSERT_TRUE(testutil::write_file(kNew, kPrevious));
                std::string console;
                if (c.applies) {
                    EXPECT_EQ(apply(&console, cores), 0) << console;
                    EXPECT_TRUE(testutil::read_file(kNew) == expected.substr(0, c.asked)) << "the new file differs";
                } else {
                    EXPECT_EQ(apply(&console, cores), -1);
                    EXPECT_EQ(console, "wep_fota_applypatch : dpfbz2 BZ2_bzRead error!\n");
                    EXPECT_TRUE(testutil::read_file(kNew) == kPrevious) << "the new path was written";
                }
            }
        }
    }
}

// Where no thread can be started (here a filter refuses the system calls
// that make them), the applier decodes every stream itself.
TEST_F(ApplyPatchTest, ThreadsThatCannotStartLeaveTheDecodingToTheApplier) {
    if (!has_two_cores()) GTEST_SKIP() << "one core: the applier starts no threads";
    const std::string old_bytes = random_bytes(200000, 31);
    const std::string new_bytes = rebuilt(old_bytes, 32);
    ASSERT_TRUE(testutil::write_file(kOld, old_bytes));
    ASSERT_TRUE(testutil::write_file(kPeerNew, new_bytes));
    ASSERT_EQ(run({"/usr/bin/bsdiff", kOld, kPeerNew, kPatch}), 0);
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#ifdef __NR_clone3
            // glibc falls back to clone when clone3 is missing.
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
#endif
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(2);
        pthread_t t;
        if (pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) _exit(3);
        int rc = wep_fota_applypatch(kOld.c_str(), kNew.c_str(), kPatch.c_str());
        fflush(stdout);
        _exit(rc == 0 && testutil::read_file(kNew) == new_bytes ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no filter, 3: a thread started anyway, 1: wrong result";
}

TEST_F(ApplyPatchTest, EmptyNewFileReplacesWhatWasThere) {
    ASSERT_TRUE(testutil::write_file(kOld, "old content"));
    ASSERT_TRUE(testutil::write_file(kNew, kPrevious));
    Bsdiff40Spec parts;
    parts.newsize = 0;
    // A control triple that must not be read for an empty new file.
    parts.ctrl = {{5, 0, 0}};
    ASSERT_TRUE(testutil::write_file(kPatch, build_bsdiff40(parts)));
    ASSERT_EQ(apply(), 0);
    EXPECT_TRUE(testutil::file_exists(kNew));
    EXPECT_EQ(testutil::read_file(kNew), "");
}

// Every stream of a well-formed patch ends exactly at its last requested
// count (libbz2 reports stream end with the full count): accepted.
TEST_F(ApplyPatchTest, StreamsEndingExactlyAtTheCountAreAccepted) {
    ASSERT_TRUE(testutil::write_file(kOld, "abcd"));
    Bsdiff40Spec parts;
    parts.newsize = 7;
    parts.ctrl = {{4, 3, 0}};
    parts.diff = std::string("\x01\x01\x01\x01", 4);
    parts.extra = "XYZ";
    ASSERT_TRUE(testutil::write_file(kPatch, build_bsdiff40(parts)));
    ASSERT_EQ(apply(), 0);
    EXPECT_EQ(testutil::read_file(kNew), "bcdeXYZ");
}

// Diff bytes whose old position falls outside the old file enter the new
// file unchanged, on either side; this is not an error.
TEST_F(ApplyPatchTest, OldPositionOutsideTheOldFileLeavesDiffBytes) {
    ASSERT_TRUE(testutil::write_file(kOld, "ABCDEFGH"));
    Bsdiff40Spec parts;
    parts.newsize = 20;
    parts.ctrl = {
        {4, 0, -8},  // oldpos 4 -> -4
        {8, 0, 10},  // old positions -4..3; then oldpos 4 -> 14
        {4, 4, 0},   // old positions 14..17: all past the end
    };
    parts.diff = std::string(4, '\0') + std::string(8, '\x01') + std::string(4, '\x02');
    parts.extra = "tail";
    ASSERT_TRUE(testutil::write_file(kPatch, build_bsdiff40(parts)));
    ASSERT_EQ(apply(), 0);
    EXPECT_EQ(testutil::read_file(kNew), std::string("ABCD\x01\x01\x01\x01" "BCDE") + "\x02\x02\x02\x02" "tail");
}

// A hostile header or stream: -1, the exact console and log lines, and the
// file the caller had at the new path stays as it was.
struct BadPatch {
    const char* label;
    std::string patch;
    std::string console;
    std::string log;  // "" when nothing is logged after the open
};

std::string header_with(int field, const std::string& value) {
    Bsdiff40Spec parts;
    parts.newsize = 4;
    parts.ctrl = {{4, 0, 0}};
    parts.diff = "dddd";
    if (field == 0) parts.ctrllen_field = value;
    if (field == 1) parts.datalen_field = value;
    if (field == 2) parts.newsize_field = value;
    return build_bsdiff40(parts);
}

std::string patch_of(std::vector<ControlTriple> ctrl, std::string diff, std::string extra, int64_t newsize) {
    Bsdiff40Spec parts;
    parts.ctrl = std::move(ctrl);
    parts.diff = std::move(diff);
    parts.extra = std::move(extra);
    parts.newsize = newsize;
    return build_bsdiff40(parts);
}

std::vector<BadPatch> bad_patches() {
    const std::string P = "wep_fota_applypatch : ";
    const std::string L = "wep_fota_applypatch : ";
    std::vector<BadPatch> v;
    v.push_back({"empty patch", "", "Corrupt patch\n" + P + "fread(fp_patch)\n", ""});
    v.push_back({"31 bytes", patch_of({{4, 0, 0}}, "dddd", "", 4).substr(0, 31),
                 "Corrupt patch\n" + P + "fread(fp_patch)\n", ""});
    const std::string good = patch_of({{4, 0, 0}}, "dddd", "", 4);
    for (size_t i = 0; i < 8; ++i) {
        std::string p = good;
        p[i] = static_cast<char>(p[i] ^ 0x20);
        v.push_back({"magic byte", p, P + "check magic error!\n", L + "check magic error!\n"});
    }
    const std::string len_error = P + "len error!\n";
    const std::string len_log = L + "bzctrllen error!\n";
    for (int field = 0; field < 3; ++field) {
        v.push_back({"magnitude 2^31", header_with(field, patch_int(uint64_t{1} << 31)), len_error, len_log});
        v.push_back({"magnitude 2^32-1", header_with(field, patch_int(uint64_t{0xFFFFFFFF})), len_error, len_log});
        v.push_back({"sign bit", header_with(field, patch_int(uint64_t{1}, true)), len_error, len_log});
        // The low 4 bytes alone would read as 16 and 4.
        v.push_back({"magnitude 2^32+16", header_with(field, patch_int((uint64_t{1} << 32) + 16)), len_error, len_log});
        v.push_back({"magnitude 2^56+4", header_with(field, patch_int((uint64_t{1} << 56) + 4)), len_error, len_log});
    }
    const std::string out_of_range = P + "control value out of range!\n";
    const std::string out_of_range_log = L + "control value out of range!\n";
    for (int k = 0; k < 3; ++k) {
        std::string triple[3] = {patch_int(int64_t{4}), patch_int(int64_t{0}), patch_int(int64_t{0})};
        triple[k] = patch_int((uint64_t{1} << 32) + (k == 0 ? 4 : 0));
        v.push_back({"control value 2^32+x",
                     testutil::assemble_bsdiff40(testutil::bz2_compress(triple[0] + triple[1] + triple[2]),
                                                 testutil::bz2_compress("dddd"), testutil::bz2_compress(""), 4),
                     out_of_range, out_of_range_log});
    }
    v.push_back({"ctrl[0] past newsize", patch_of({{5, 0, 0}}, "ddddd", "", 4), P + "newpos + ctrl[0] error!\n",
                 L + "newpos + ctrl[0] error!\n"});
    v.push_back({"ctrl[0] + ctrl[1] past newsize", patch_of({{2, 3, 0}}, "dd", "eee", 4), "newpos + ctrl[1] error!\n",
                 L + "newpos + ctrl[1] error!\n"});
    v.push_back({"negative ctrl[0] inside the bound", patch_of({{3, 0, 0}, {-2, 0, 0}}, "ddd", "", 4),
                 P + "dpfbz2 BZ2_bzRead error!\n", L + "dpfbz2 BZ2_bzRead error!\n"});
    v.push_back({"negative ctrl[1] inside the bound", patch_of({{3, -2, 0}}, "ddd", "", 4),
                 P + "epfbz2 BZ2_bzRead error!\n", L + "epfbz2 BZ2_bzRead error!\n"});
    v.push_back({"diff stream ends early", patch_of({{4, 0, 0}}, "ddd", "", 4), P + "dpfbz2 BZ2_bzRead error!\n",
                 L + "dpfbz2 BZ2_bzRead error!\n"});
    v.push_back({"extra stream ends early", patch_of({{1, 3, 0}}, "d", "ee", 4), P + "epfbz2 BZ2_bzRead error!\n",
                 L + "epfbz2 BZ2_bzRead error!\n"});
    v.push_back({"control stream ends early", patch_of({{2, 0, 0}}, "dd", "", 4),
                 P + "cpfbz2 BZ2_bzRead error! lenread=0 cbz2err=-1\n",
                 L + "cpfbz2 BZ2_bzRead error! lenread=0 cbz2err=-1\n"});
    v.push_back({"control stream cut inside a triple",
                 testutil::assemble_bsdiff40(testutil::bz2_compress(patch_int(int64_t{4}) + patch_int(int64_t{0})),
                                             testutil::bz2_compress("dddd"), testutil::bz2_compress(""), 4),
                 P + "cpfbz2 BZ2_bzRead error! lenread=0 cbz2err=-1\n",
                 L + "cpfbz2 BZ2_bzRead error! lenread=0 cbz2err=-1\n"});
    {
        // A damaged block header; damage further in may go unseen, as the
        // block's checksum is only reached after the last requested byte.
        std::string bzdiff = testutil::bz2_compress(std::string(4000, 'd') + random_bytes(4000, 1));
        bzdiff[5] = static_cast<char>(bzdiff[5] ^ 0x55);
        v.push_back({"corrupt diff data",
                     testutil::assemble_bsdiff40(testutil::bz2_compress(testutil::control_bytes({{8000, 0, 0}})),
                                                 bzdiff, testutil::bz2_compress(""), 8000),
                     P + "dpfbz2 BZ2_bzRead error!\n", L + "dpfbz2 BZ2_bzRead error!\n"});
    }
    v.push_back({"patch cut inside the control stream", good.substr(0, 40),
                 P + "cpfbz2 BZ2_bzRead error! lenread=0 cbz2err=-7\n",
                 L + "cpfbz2 BZ2_bzRead error! lenread=0 cbz2err=-7\n"});
    {
        // Control length pointing past the end of the file: the diff stream
        // starts there and delivers nothing.
        std::string p = good;
        p.replace(8, 8, patch_int(int64_t{100000}));
        v.push_back({"diff stream past the end of the patch", p, P + "dpfbz2 BZ2_bzRead error!\n",
                     L + "dpfbz2 BZ2_bzRead error!\n"});
    }
    return v;
}

TEST_F(ApplyPatchTest, HostilePatchesFailAndLeaveTheNewFileUntouched) {
    ASSERT_TRUE(testutil::write_file(kOld, "oooooooo"));
    for (const BadPatch& c : bad_patches()) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(testutil::write_file(kPatch, c.patch));
        ASSERT_TRUE(testutil::write_file(kNew, kPrevious));
        close_and_release_message_file();
        ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog.c_str(), 0), 0);
        std::string console;
        EXPECT_EQ(apply(&console), -1);
        EXPECT_EQ(console, c.console);
        const std::string log = log_text();
        if (c.log.empty()) {
            EXPECT_EQ(log, "");
        } else {
            ASSERT_GE(log.size(), c.log.size()) << log;
            EXPECT_EQ(log.substr(log.size() - c.log.size()), c.log) << log;
        }
        EXPECT_EQ(testutil::read_file(kNew), kPrevious);
    }
}

TEST_F(ApplyPatchTest, MissingPatchOrOldFileOrEmptyOldFile) {
    const std::string patch = patch_of({{4, 0, 0}}, "dddd", "", 4);
    std::string console;

    ASSERT_TRUE(testutil::write_file(kOld, "oooo"));
    EXPECT_EQ(apply(&console), -1);
    EXPECT_EQ(console, "fopen(" + kPatch + ") error!\n");

    ASSERT_TRUE(testutil::write_file(kPatch, patch));
    unlink(kOld.c_str());
    EXPECT_EQ(apply(&console), -1);
    EXPECT_EQ(console, "open " + kOld + " error\n");
    EXPECT_FALSE(testutil::file_exists(kNew));

    // Refused whatever the patch says, even one for an empty new file.
    for (const std::string& p : {patch, patch_of({}, "", "", 0)}) {
        ASSERT_TRUE(testutil::write_file(kOld, ""));
        ASSERT_TRUE(testutil::write_file(kPatch, p));
        ASSERT_TRUE(testutil::write_file(kNew, kPrevious));
        EXPECT_EQ(apply(&console), -1);
        EXPECT_EQ(console, "wep_fota_applypatch : oldsize error!\n");
        EXPECT_NE(log_text().find("wep_fota_applypatch : oldsize error!\n"), std::string::npos);
        EXPECT_EQ(testutil::read_file(kNew), kPrevious);
    }
}

TEST_F(ApplyPatchTest, NewPathThatCannotBeCreatedFails) {
    ASSERT_TRUE(testutil::write_file(kOld, "oooo"));
    ASSERT_TRUE(testutil::write_file(kPatch, patch_of({{4, 0, 0}}, "dddd", "", 4)));
    const std::string missing_dir_new = std::string(kDir) + "/no/such/dir/new.bin";
    testutil::CaptureOutput cap;
    int rc = wep_fota_applypatch(kOld.c_str(), missing_dir_new.c_str(), kPatch.c_str());
    cap.finish();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(cap.out(), "fopen(" + missing_dir_new + ") error!\n");
}

// A write that the file system refuses (here: past the file size limit) is a
// failure with its own console line, and leaves the cut new file behind.
TEST_F(ApplyPatchTest, RefusedWriteOfTheNewFileFails) {
    ASSERT_TRUE(testutil::write_file(kOld, "oooo"));
    const std::string extra = random_bytes(5000, 9);
    ASSERT_TRUE(testutil::write_file(kPatch, patch_of({{0, 5000, 0}}, "", extra, 5000)));
    std::string console;
    int rc;
    {
        testutil::FileSizeLimit limited(2048);
        rc = apply(&console);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(console, "write new file error\n");
    EXPECT_LT(testutil::read_file(kNew).size(), extra.size());
}

// The lowest descriptor left free after `usable` more files are opened.
int descriptor_after(int usable) {
    std::vector<int> taken;
    for (int i = 0; i < usable; ++i) taken.push_back(open("/dev/null", O_RDONLY));
    const int next = open("/dev/null", O_RDONLY);
    taken.push_back(next);
    for (int fd : taken) close(fd);
    return next;
}

// The files are opened in a fixed order (patch, control, diff and extra
// streams, old file); the first one that cannot be opened names itself.
TEST_F(ApplyPatchTest, StreamThatCannotBeOpenedIsNamed) {
    ASSERT_TRUE(testutil::write_file(kOld, "oooo"));
    ASSERT_TRUE(testutil::write_file(kPatch, patch_of({{4, 0, 0}}, "dddd", "", 4)));
    const std::string P = "wep_fota_applypatch : ";
    struct OpenCase {
        int files_that_open;
        std::string console, log_tail;
    };
    const std::vector<OpenCase> cases = {
        {1, P + "cpfbz2 BZ2_bzReadOpen error! bz2err = 0\n", P + "cpfbz2 BZ2_bzReadOpen error! bz2err = 0\n"},
        {2, P + "dpfbz2 BZ2_bzReadOpen error! bz2err = 0\n", P + "dpfbz2 BZ2_bzReadOpen error! bz2err = 0\n"},
        {3, P + "epfbz2 BZ2_bzReadOpen error! bz2err = 0\n", P + "epfbz2 BZ2_bzReadOpen error! bz2err = 0\n"},
        {4, "open " + kOld + " error\n", P + "epfbz2 BZ2_bzReadOpen success!\n"},
    };
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.files_that_open);
        ASSERT_TRUE(testutil::write_file(kNew, kPrevious));
        close_and_release_message_file();
        ASSERT_EQ(kvo_open_message_file(&g_log_info, kLog.c_str(), 0), 0);
        testutil::CaptureOutput cap;
        struct rlimit few = saved;
        few.rlim_cur = static_cast<rlim_t>(descriptor_after(c.files_that_open));
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
        int rc = wep_fota_applypatch(kOld.c_str(), kNew.c_str(), kPatch.c_str());
        setrlimit(RLIMIT_NOFILE, &saved);
        cap.finish();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(cap.out(), c.console);
        const std::string log = log_text();
        ASSERT_GE(log.size(), c.log_tail.size()) << log;
        EXPECT_EQ(log.substr(log.size() - c.log_tail.size()), c.log_tail) << log;
        EXPECT_EQ(testutil::read_file(kNew), kPrevious);
    }
}

struct DecodeCase {
    std::vector<unsigned char> bytes;
    int32_t expected;
};

TEST(DecodePatchInt, SignMagnitudeTruncatedToSigned32) {
    const std::vector<DecodeCase> cases = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {{5, 0, 0, 0, 0, 0, 0, 0}, 5},
        {{5, 0, 0, 0, 0, 0, 0, 0x80}, -5},
        {{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}, 0x12345678},
        {{0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, INT32_MAX},
        // Magnitudes of 2^31 and more wrap into negative values.
        {{0, 0, 0, 0x80, 0, 0, 0, 0}, INT32_MIN},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, -1},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80}, 1},
        {{0, 0, 0, 0x80, 0, 0, 0, 0x80}, INT32_MIN},
        // Bytes 4-6 and the low bits of byte 7 do not contribute.
        {{7, 0, 0, 0, 0xAB, 0xCD, 0xEF, 0x7F}, 7},
        {{7, 0, 0, 0, 0x01, 0, 0, 0xFF}, -7},
        {{0, 0, 0, 0, 1, 0, 0, 0}, 0},
        {{0, 0, 0, 0, 0, 0, 0, 0x80}, 0},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(decode_patch_int(c.bytes.data()), c.expected) << testing::PrintToString(c.bytes);
    }
}

TEST(GetStreamSize, ReportsTheSizeAndKeepsThePosition) {
    const std::string path = "/tmp/stream_size_test";
    ASSERT_TRUE(testutil::write_file(path, std::string(5000, 'z')));
    FILE* fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fseek(fp, 123, SEEK_SET), 0);
    EXPECT_EQ(get_stream_size(fp), 5000);
    EXPECT_EQ(ftell(fp), 123);
    fclose(fp);
    unlink(path.c_str());
}

}  // namespace
