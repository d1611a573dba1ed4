// Small release directories (docs/package-format.md) for whole-road tests.
#pragma once

#include <string>

#include "fs_util.h"

struct ReleaseParts {
    bool image_file = false;   // imagefs/ap_cpuap.bin, changed in generation 2
    bool boot_loader = false;  // uboot.bin, the same in every generation
};

// Writes release `version` into `dir`: a root filesystem of twelve files
// under /opt/app; generation 2 changes every other one and adds one.
inline std::string write_release(const std::string& dir, const std::string& version, int generation,
                                 ReleaseParts parts = {}) {
    testutil::make_dirs(dir + "/rootfs/etc_ro");
    testutil::make_dirs(dir + "/rootfs/opt/app");
    testutil::write_file(dir + "/version", version + "\n");
    testutil::write_file(dir + "/rootfs/etc_ro/wep_version", "wep_version=" + version + "\n");
    for (int i = 0; i < 12; ++i) {
        std::string body(3000 + 97 * i, static_cast<char>('a' + i));
        if (generation == 2 && i % 2 == 0) body.replace(100, 20, "changed in release 2");
        testutil::write_file(dir + "/rootfs/opt/app/f" + std::to_string(i), body);
    }
    if (generation == 2) testutil::write_file(dir + "/rootfs/opt/app/added", "new file");
    if (parts.image_file) {
        testutil::make_dirs(dir + "/imagefs");
        std::string image;
        for (int i = 0; i < 4000; ++i) image += "cpuap block " + std::to_string(i * generation) + "\n";
        testutil::write_file(dir + "/imagefs/ap_cpuap.bin", image);
    }
    if (parts.boot_loader) testutil::write_file(dir + "/uboot.bin", std::string(5000, 'U'));
    return dir;
}
