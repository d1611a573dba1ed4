// The raw-image override: a gzip member unpacked into its image file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fota/dua.h"
#include "fota/image_registry.h"
#include "fota/io.h"
#include "fota/log.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "fota/platform.h"
#include "image_handlers.h"

#define TAG "wep_fota_override_partition"

static int fail() {
    run_shell("rm -fr " FOTA_SHM_DIR "*");
    return -1;
}

// Copies size bytes of the member at offset into "/dev/shm/new.gz".
static int extract_member(const char* name, const char* package_path, int32_t offset, int32_t size) {
    member_read member;
    read_package_member(package_path, offset, size, &member);
    if (member.failed_at == MEMBER_OPEN_FAILED) {
        const char* err = strerror(member.error);
        log_message(TAG, "open delta file error: %s\n", err);
        printf("open delta file error: %s\n", err);
        return -1;
    }
    log_message(TAG, "open delta file success! fd_src = %d\n", member.package_fd);
    if (member.failed_at == MEMBER_SEEK_FAILED) {
        log_message(TAG, "offset delta file error!\n");
        return -1;
    }
    int fd_gz = -1;
    if (member.failed_at == MEMBER_READ_OK) {
        fd_gz = create_private_file(FOTA_SHM_OVERRIDE_GZ_PATH);
        if (fd_gz < 0) {
            log_message(TAG, "open %s error: %s\n", FOTA_SHM_OVERRIDE_GZ_PATH, strerror(errno));
            free(member.data);
            return -1;
        }
    }
    // A member that cannot be read whole is never unpacked in part.
    if (member.failed_at != MEMBER_READ_OK || write_full(fd_gz, member.data, static_cast<size_t>(size)) != 0) {
        const char* err = strerror(member.failed_at != MEMBER_READ_OK ? member.error : errno);
        log_message(TAG, "write %s partition error! strerror is %s\n", name, err);
        printf("write %s partition error! strerror is %s\n", name, err);
        if (fd_gz >= 0) close(fd_gz);
        free(member.data);
        return -1;
    }
    free(member.data);
    fsync(fd_gz);
    close(fd_gz);
    return 0;
}

static int unpack_member() {
    char command[2 * FOTA_PATH_BUF_SIZE];
    snprintf(command, sizeof command, "minigzip -d -f %s > %s", FOTA_SHM_OVERRIDE_GZ_PATH, FOTA_SHM_OVERRIDE_PATH);
    // The unpacked image is as private as the packed one, and the shell's
    // redirection must not follow a link left where it writes.
    unlink(FOTA_SHM_OVERRIDE_PATH);
    mode_t old_mask = umask(077);
    int status = run_shell(command);
    umask(old_mask);
    // A corrupt member must never be written out as a short image.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        log_message(TAG, "minigzip -d -f %s failed, status %d\n", FOTA_SHM_OVERRIDE_GZ_PATH, status);
        printf("minigzip -d -f %s failed, status %d\n", FOTA_SHM_OVERRIDE_GZ_PATH, status);
        return -1;
    }
    return 0;
}

// The override keeps no backup: the image goes in through a file beside it
// and a rename, so a cut leaves the old image or the new one whole.
static int write_target(const char* name, const char* target) {
    int new_size = get_file_size(FOTA_SHM_OVERRIDE_PATH);
    // A target that is there but cannot be written (a directory in its place)
    // fails as its open would, before anything is copied.
    int probe = target != nullptr ? open(target, O_WRONLY | O_CLOEXEC) : -1;
    if (probe >= 0) close(probe);
    if (target == nullptr || new_size < 0 || (probe < 0 && errno != ENOENT)) {
        puts("open file fail.");
        return -1;
    }
    printf("new file size:%d\n", new_size);
    if (replace_file(FOTA_SHM_OVERRIDE_PATH, target) != 0 || get_file_size(target) != new_size) {
        int write_len = get_file_size(target);
        printf("write len != new kernel size, write_len:%d", write_len);
        log_message(TAG, "write %s error! write len %d\n", name, write_len);
        return -1;
    }
    log_message(TAG, "write %s success! write len %d\n", name, new_size);
    log_message(TAG, "******update %s success!!!******\n\n", name);
    return 0;
}

int wep_fota_override_partition(const char* name, const char* package_path, int32_t offset, int32_t size,
                                int mode) {
    (void)mode;
    return override_image(name, package_path, offset, size, nullptr);
}

int override_image(const char* name, const char* package_path, int32_t offset, int32_t size,
                   const fota_manifest_image* expect) {
    if (extract_member(name, package_path, offset, size) < 0) return fail();
    if (access(FOTA_SHM_OVERRIDE_GZ_PATH, F_OK) != 0) {
        printf("get %s failed, exit...\n", FOTA_SHM_OVERRIDE_GZ_PATH);
        log_message(TAG, "get %s failed, exit...\n", FOTA_SHM_OVERRIDE_GZ_PATH);
        return fail();
    }
    log_message(TAG, "get %s success!\n", FOTA_SHM_OVERRIDE_GZ_PATH);
    if (unpack_member() < 0 || check_new_image(TAG, name, FOTA_SHM_OVERRIDE_PATH, expect) != 0) return fail();
    const image_kind* image = find_image_kind(name);
    const char* target = image != nullptr && image->handler == HANDLER_OVERRIDE ? image->image_file : nullptr;
    printf("file name:%s\n", target ? target : "");
    if (write_target(name, target) < 0) return fail();
    run_shell("rm -fr " FOTA_SHM_DIR "*");
    printf("*********************update %s success!!!******************\n", name);
    printf("*********************update %s success!!!******************\n", name);
    printf("*********************update %s success!!!******************\n\n", name);
    return 0;
}
