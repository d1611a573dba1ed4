// The command stubs on PATH inside the sandbox: minigzip, mount, reboot.
#include "sim_fixture.h"

namespace {

using Stubs = SimTest;

// gzip of "hello device\n" three times.
const unsigned char kGz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0xcb, 0x48,
                             0xcd, 0xc9, 0xc9, 0x57, 0x48, 0x49, 0x2d, 0xcb, 0x4c, 0x4e, 0xe5, 0xca,
                             0xc0, 0xc9, 0x01, 0x00, 0x6e, 0x0a, 0x41, 0x5b, 0x27, 0x00, 0x00, 0x00};
const std::string kPlain = "hello device\nhello device\nhello device\n";

// The length is passed explicitly because kGz contains zero bytes, at which a plain C string would
// end. A smaller len gives a truncated stream.
std::string gz(size_t len = sizeof kGz) { return std::string(reinterpret_cast<const char*>(kGz), len); }

TEST_F(Stubs, MinigzipDecompressesBesideItsInputAndRemovesIt) {
    dev().write_file("/dev/shm/new.gz", gz());
    // The redirect catches whatever the tool prints. It must stay empty, since the result belongs
    // in the file named like the input without ".gz".
    auto r = probe({"shell", "minigzip -d -f /dev/shm/new.gz > /dev/shm/out"});
    EXPECT_EQ(r.out, "ok 0\n") << r.err;
    EXPECT_EQ(dev().read_file("/dev/shm/new"), kPlain);
    EXPECT_FALSE(dev().exists("/dev/shm/new.gz"));
    EXPECT_EQ(dev().read_file("/dev/shm/out"), "");
}

TEST_F(Stubs, MinigzipFailsOnCorruptInputAndKeepsIt) {
    std::string bad_crc = gz();
    // A gzip stream ends with a 4-byte CRC-32 and a 4-byte length. Of the 36 bytes here, index 28
    // is therefore the first CRC byte, and flipping one bit leaves the compressed data intact. The
    // other case, cut to 20 bytes, ends before that trailer.
    bad_crc[28] ^= 0x01;
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {{"bad checksum", bad_crc}, {"truncated", gz(20)}};
    for (const auto& c : cases) {
        // Written anew for each case, so the second does not depend on what the first left behind.
        dev().write_file("/dev/shm/new.gz", c.bytes);
        auto r = probe({"shell", "minigzip -d -f /dev/shm/new.gz"});
        EXPECT_EQ(r.out, "ok 1\n") << c.name;
        EXPECT_TRUE(dev().exists("/dev/shm/new.gz")) << c.name;
    }
}

TEST_F(Stubs, MinigzipCopiesInputThatIsNotGzip) {
    // zlib reads such input transparently; the device's tool does the same.
    dev().write_file("/cache/raw.gz", "plain bytes");
    auto r = probe({"shell", "minigzip -d -f /cache/raw.gz"});
    EXPECT_EQ(r.out, "ok 0\n");
    EXPECT_EQ(dev().read_file("/cache/raw"), "plain bytes");
}

TEST_F(Stubs, MountRecordsItsArgumentsAndSucceeds) {
    // The && runs the second mount only if the first reported success, so a single "ok 0" covers
    // both.
    auto r = probe({"shell", "mount -o remount,rw / && mount -o remount,rw /mnt/imagefs"});
    EXPECT_EQ(r.out, "ok 0\n");
    EXPECT_EQ(events("mount"),
              (std::vector<std::string>{"mount -o remount,rw /", "mount -o remount,rw /mnt/imagefs"}));
}

TEST_F(Stubs, RebootReturnsAtOnceAndLeavesItsMarker) {
    // The actions after reboot show that the run goes on: the write still prints its "ok" and
    // leaves its file, while exit prints nothing.
    auto r = probe({"shell", "reboot", "--", "write", "/cache/after", "x", "--", "exit", "0"});
    EXPECT_EQ(r.out, "ok 0\nok\n");
    EXPECT_TRUE(r.reboot_requested);
    EXPECT_TRUE(dev().exists("/cache/after"));
}

}  // namespace
