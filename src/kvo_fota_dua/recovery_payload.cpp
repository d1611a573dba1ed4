// The recovery filesystem's agent program, replaced from its raw member.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fota/dua.h"
#include "fota/io.h"
#include "fota/log.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "image_handlers.h"

static const char* const TAG = "wep_fota_update_recoveryfs";

// The new program is built beside the old one and renamed over it, so a
// power cut leaves either the old or the new program, never a torn one.
#define RECOVERY_PROGRAM_TMP_PATH FOTA_RECOVERY_PROGRAM_PATH ".new"

static int fail(const char* message) {
    log_message(TAG, "%s", message);
    fputs(message, stderr);
    return -1;
}

// Writes the program to the temporary file, durable and executable. The
// temporary file is removed on failure.
static int write_program(const unsigned char* buf, uint32_t size) {
    FILE* fp = fopen(RECOVERY_PROGRAM_TMP_PATH, "wb+");
    if (fp == nullptr) return fail("open wep_fota_reco error\n");
    bool ok = fwrite(buf, size, 1, fp) == 1 && fflush(fp) == 0 && fchmod(fileno(fp), 0755) == 0 &&
              fsync(fileno(fp)) == 0;
    if (fclose(fp) != 0) ok = false;
    if (!ok) {
        unlink(RECOVERY_PROGRAM_TMP_PATH);
        return fail("write wep_fota_reco error\n");
    }
    return 0;
}

int wep_fota_update_recoveryfs(const char* name, const char* package_path, int32_t offset, uint32_t size,
                               int mode) {
    (void)mode;
    return update_recovery_program(name, package_path, offset, size, nullptr);
}

int update_recovery_program(const char* name, const char* package_path, int32_t offset, uint32_t size,
                            const fota_manifest_image* expect) {
    if (size == 0) {
        log_message(TAG, "wep_fota_reco no need update. ignore\n");
        return 0;
    }
    if (package_path == nullptr) return fail("fopen delta file error\n");
    member_read member;
    read_package_member(package_path, offset, size, &member);
    if (member.failed_at == MEMBER_OPEN_FAILED) return fail("fopen delta file error\n");
    if (member.failed_at == MEMBER_SEEK_FAILED) return fail("offset delta file error!\n");
    log_message(TAG, "fopen and offset delta file success for recovery!\n");
    if (member.failed_at == MEMBER_ALLOC_FAILED) return fail("malloc recovery buff failed\n");
    if (member.failed_at != MEMBER_READ_OK) return fail("read recovery data from delta file error!\n");
    unsigned char* buf = member.data;
    if (check_new_image_bytes(TAG, name, buf, size, expect) != 0) {
        free(buf);
        return -1;
    }

    int written = write_program(buf, size);
    free(buf);
    if (written != 0) return -1;
    if (rename(RECOVERY_PROGRAM_TMP_PATH, FOTA_RECOVERY_PROGRAM_PATH) != 0) {
        unlink(RECOVERY_PROGRAM_TMP_PATH);
        return fail("rename wep_fota_reco error\n");
    }
    // Makes the rename itself durable.
    (void)sync_parent_dir(FOTA_RECOVERY_PROGRAM_PATH);

    log_message(TAG, "update recoveryfs success!\n");
    fputs("************update recoveryfs success!*****************\n", stderr);
    fputs("************update recoveryfs success!*****************\n", stderr);
    fputs("************update recoveryfs success!*****************\n\n", stderr);
    return 0;
}
