// Which paths a rootfs delta record may name: absolute, every component a
// real name, and nothing on the device's own mounts.
#include "fota/patch.h"

#include <cstring>

namespace {

// The device's own mounts: the work area, image files, devices, kernel views
// and RAM files. A record there would write the agent's state or flash behind
// its back. The mount point itself counts as part of the mount.
constexpr const char* kMounts[] = {"/cache", "/mnt", "/dev", "/proc", "/sys", "/tmp"};

}  // namespace

int fota_rootfs_path_check(const char* name, size_t length, const char** o_reason) {
    const char* reason = nullptr;
    if (length == 0 || name[0] != '/') {
        reason = "is not an absolute path";
    } else if (std::memchr(name, '\0', length) != nullptr) {
        reason = "holds a NUL byte";
    } else {
        // Each component: the bytes after a '/' up to the next one or the end.
        for (size_t at = 1; reason == nullptr && at <= length;) {
            const char* end = static_cast<const char*>(std::memchr(name + at, '/', length - at));
            size_t n = end ? static_cast<size_t>(end - (name + at)) : length - at;
            if (n == 0)
                reason = "has an empty component";
            else if ((n == 1 && name[at] == '.') || (n == 2 && name[at] == '.' && name[at + 1] == '.'))
                reason = "has a \".\" or \"..\" component";
            at += n + 1;
        }
    }
    for (const char* mount : kMounts) {
        size_t n = std::strlen(mount);
        if (reason == nullptr && length >= n && std::memcmp(name, mount, n) == 0 &&
            (length == n || name[n] == '/'))
            reason = "lies on one of the device's own mounts";
    }
    if (o_reason) *o_reason = reason;
    return reason == nullptr ? 0 : -1;
}
