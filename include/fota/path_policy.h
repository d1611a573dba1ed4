// Which paths a rootfs delta record may name: absolute, every component a
// real name, and nothing on the device's own mounts (docs/security.md).
#pragma once

#include <cstddef>

// 0 when the record may touch the path, -1 otherwise; o_reason (may be
// null) receives a fixed text saying why not.
int fota_rootfs_path_check(const char* name, size_t length, const char** o_reason);
