// The paths a rootfs record may name, as the agent and the builder both judge them.
#include "fota/patch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks fota_rootfs_path_check against a table of paths, each with the reason expected for its
// refusal. The function takes a pointer and a length, returns 0 or -1 and reports the reason
// through an optional pointer. Many rows sit on the border of a rule, such as /cache against
// /cachex.
struct PathCase {
    std::string path;
    const char* reason;  // null: allowed
};

TEST(PathPolicy, OnlyRealNamesOutsideTheDevicesOwnMounts) {
    const char* relative = "is not an absolute path";
    const char* empty = "has an empty component";
    const char* dots = "has a \".\" or \"..\" component";
    const char* mount = "lies on one of the device's own mounts";
    // One reason is reported even if several rules are broken: "../../x" counts as relative, and a
    // path that climbs into /cache through ".." is refused for its dots.
    const PathCase cases[] = {
        {"/etc/passwd", nullptr},
        {"/usr/lib/libc.so.6", nullptr},
        {"/a", nullptr},
        {"/etc/.hidden", nullptr},
        {"/etc/..conf", nullptr},
        {"/etc/...", nullptr},
        {"/cachex/a", nullptr},  // a mount's name as a prefix only
        {"/devices/x", nullptr},
        {"/tmpfile", nullptr},
        {"/etc/tmp/x", nullptr},
        {"/etc_ro/wep_version", nullptr},
        {"/" + std::string(254, 'n'), nullptr},
        {"", relative},
        {"etc/passwd", relative},
        {"../../x", relative},
        {"./x", relative},
        {"/", empty},
        {"//etc", empty},
        {"/etc//passwd", empty},
        {"/etc/", empty},
        {"/./etc", dots},
        {"/etc/.", dots},
        {"/etc/../cache/wep_fota/update_status", dots},
        {"/..", dots},
        {"/cache", mount},
        {"/cache/wep_fota/update_status", mount},
        {"/mnt/imagefs/evb_cpuphy.bin", mount},
        {"/dev/mtd0", mount},
        {"/dev", mount},
        {"/proc/self/mem", mount},
        {"/sys/devices/virtual/ubi/ubi0/mtd_num", mount},
        {"/tmp/x", mount},
        {std::string("/etc/a\0b", 8), "holds a NUL byte"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE("\"" + c.path + "\"");
        // Starting from a non-null text proves that an allowed path resets the reason to null.
        const char* reason = "unset";
        int rc = fota_rootfs_path_check(c.path.data(), c.path.size(), &reason);
        EXPECT_EQ(rc, c.reason ? -1 : 0);
        if (c.reason)
            EXPECT_STREQ(reason, c.reason);
        else
            EXPECT_EQ(reason, nullptr);
    }
    // The length given is the path: bytes after it do not count.
    EXPECT_EQ(fota_rootfs_path_check("/etc/x/../y", 6, nullptr), 0);
    // The first six bytes spell /cache, a mount, although the full string would be allowed.
    EXPECT_EQ(fota_rootfs_path_check("/cachex", 6, nullptr), -1);
}

}  // namespace
