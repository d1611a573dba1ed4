// RAM working files of the file-level delta and the boot-loader handler.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fota/io.h"
#include "fota/patch.h"
#include "fota/paths.h"

void create_shm_file(const char* image_name, int kind, char* o_path) {
    char path[FOTA_PATH_BUF_SIZE];
    switch (kind) {
        case FOTA_SHM_KIND_NEW:
            snprintf(path, sizeof(path), FOTA_SHM_NEW_FMT, image_name);
            break;
        case FOTA_SHM_KIND_OLD:
            snprintf(path, sizeof(path), FOTA_SHM_OLD_FMT, image_name);
            break;
        default:
            snprintf(path, sizeof(path), FOTA_SHM_PATCH_FMT, image_name);
            break;
    }
    // A file that cannot be created shows up when the caller uses it.
    int fd = create_private_file(path);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    memcpy(o_path, path, sizeof(path));
}
