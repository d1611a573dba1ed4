// The file-level root filesystem delta: a member of file_head records, each
// carried out on the live filesystem in package order. New file contents are
// built and checked in RAM before they replace a target.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fota/io.h"
#include "fota/log.h"
#include "fota/package.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "fota/platform.h"
#include "fota/records.h"
#include "rootfs_sources.h"

static const char* const TAG = "wep_fota_update_rootfs";

// Longest legal name plus its NUL.
#define NAME_BUF_SIZE FOTA_FILE_HEAD_NAME_SIZE
#define CHMOD_LINE_SIZE (sizeof("chmod  ") + FOTA_FILE_HEAD_MODE_SIZE + NAME_BUF_SIZE)

// True when the command could not be started or did not succeed: a cp that
// ran out of room or a chmod that refused its mode leaves the record undone.
static bool run3_failed(const char* a, const char* b, const char* c) {
    const char* argv[] = {a, b, c, nullptr};
    return run_argv(argv) != 0;
}

static bool is_size_op(uint32_t operate) { return operate == FILE_OP_MODIFY || operate == FILE_OP_ADD; }

static int refuse(uint64_t index, const char* what) {
    printf("record %llu %s\n", static_cast<unsigned long long>(index), what);
    log_message(TAG, "record %llu %s\n", static_cast<unsigned long long>(index), what);
    return -1;
}

// The records come from outside: every head and its data must lie inside
// the member, the texts that reach commands must be terminated, and the
// names must lie inside the root filesystem.
int check_delta_records(const unsigned char* member, uint64_t len, uint32_t count) {
    if (static_cast<uint64_t>(count) * FOTA_FILE_HEAD_SIZE > len) {
        printf("file count %u does not fit in %llu bytes\n", count, static_cast<unsigned long long>(len));
        log_message(TAG, "file count %u does not fit in %llu bytes\n", count, static_cast<unsigned long long>(len));
        return -1;
    }
    uint64_t pos = 0;
    for (uint64_t i = 1; i <= count; ++i) {
        if (len - pos < FOTA_FILE_HEAD_SIZE) return refuse(i, "runs past the end of the member");
        const unsigned char* raw = member + pos;
        if (memchr(raw, '\0', FOTA_FILE_HEAD_NAME_SIZE) == nullptr)
            return refuse(i, "name is not terminated within 256 bytes");
        if (strchr(reinterpret_cast<const char*>(raw), '/') == nullptr) return refuse(i, "name has no '/'");
        // A leading '-' would be taken as an option by cp, rm and mkdir.
        if (raw[0] == '-') return refuse(i, "name starts with '-'");
        // cp, rm and mkdir would follow "..", and a name under /cache or /dev
        // would overwrite the update's own state or the flash.
        const char* why = nullptr;
        const char* name = reinterpret_cast<const char*>(raw);
        if (fota_rootfs_path_check(name, strlen(name), &why) != 0) {
            char what[96];
            snprintf(what, sizeof what, "name %s", why);
            return refuse(i, what);
        }
        if (memchr(raw + 280, '\0', FOTA_FILE_HEAD_MODE_SIZE) == nullptr)
            return refuse(i, "mode is not terminated within 8 bytes");
        uint64_t step = FOTA_FILE_HEAD_SIZE;
        if (is_size_op(fota::get_le32(raw + 268))) step += fota::get_le32(raw + 256);
        if (step > len - pos) return refuse(i, "runs past the end of the member");
        pos += step;
    }
    return 0;
}

// Fills a RAM working file with the record's data. An add accepts empty data;
// for a patch, empty data is a failed write.
static int write_work_file(const char* path, const file_head& head, const unsigned char* data, bool is_add) {
    FILE* fp = fopen(path, "wb+");
    if (fp == nullptr) {
        log_message(TAG, "fopen my patch file error!\n");
        return -1;
    }
    if (is_add) log_message(TAG, "fopen new_file success\n");
    if (is_add && head.data_len == 0) {
        printf("new file %s size is 0\n", head.name);
        log_message(TAG, "new file %s size is 0\n", head.name);
    } else if (fwrite(data, head.data_len, 1, fp) != 1) {
        log_message(TAG, "fwrite patch file error!\n");
        fclose(fp);
        return -1;
    }
    fflush(fp);
    int fd = fileno(fp);
    if (fd < 0) {
        printf("%s<%d>, fileno error\n", TAG, __LINE__);
        fclose(fp);
        return -1;
    }
    fsync(fd);
    fclose(fp);
    return 0;
}

// 0 when the file's checksum is `expected`, else -1 after the console line.
static int check_file(const char* path, uint32_t expected, uint32_t* got) {
    if (get_file_checksum(path, got) != 0) {
        printf("check %s error\n", path);
        return -1;
    }
    if (*got != expected) {
        printf("%s checks are not equal\n", path);
        return -1;
    }
    return 0;
}

static int do_add(const char* image_name, const file_head& head, const unsigned char* data, bool redirected,
                  const fota_manifest_file* entry) {
    if (redirected) {
        puts("add_flow handle this time");
        log_message(TAG, "add_flow handle this time\n");
    } else {
        log_message(TAG, "file_head->operate : add\n");
        puts("file_head->operate : add");
    }
    char new_path[FOTA_PATH_BUF_SIZE];
    create_shm_file(image_name, FOTA_SHM_KIND_NEW, new_path);
    if (write_work_file(new_path, head, data, true) != 0) return -1;

    char parent[NAME_BUF_SIZE];
    size_t parent_len = static_cast<size_t>(strrchr(head.name, '/') - head.name) + 1;
    memcpy(parent, head.name, parent_len);
    parent[parent_len] = '\0';
    log_message(TAG, "file dir %s\n", parent);
    if (access(parent, F_OK) != 0) {
        if (run3_failed("mkdir", "-p", parent)) {
            log_message(TAG, "mkdir error!\n");
            return -1;
        }
        log_message(TAG, "mkdir success!\n");
    }

    uint32_t sum;
    if (check_file(new_path, head.new_checksum, &sum) != 0) return -1;
    if (run3_failed("cp", new_path, head.name)) {
        log_message(TAG, "cp new file error!\n");
        return -1;
    }
    if (read_back_file(entry, head.name) != 0) return -1;
    char chmod_line[CHMOD_LINE_SIZE];
    snprintf(chmod_line, sizeof(chmod_line), "chmod %s %s", head.mode, head.name);
    log_message(TAG, "chmod sys_cmd %s\n", chmod_line);
    if (run3_failed("chmod", head.mode, head.name)) {
        log_message(TAG, "chmod error!\n");
        return -1;
    }
    return 0;
}

static int do_modify(const char* image_name, const file_head& head, const unsigned char* data,
                     const fota_manifest_file* entry) {
    log_message(TAG, "file_head->operate : modify\n");
    puts("file_head->operate : modify");
    if (head.old_size == 0 && head.old_checksum == 0) {
        printf("old file size is 0, goto add flow!");
        log_message(TAG, "old file size is 0, goto add flow!");
        return do_add(image_name, head, data, true, entry);
    }
    char new_path[FOTA_PATH_BUF_SIZE];
    char patch_path[FOTA_PATH_BUF_SIZE];
    char old_path[FOTA_PATH_BUF_SIZE];
    create_shm_file(image_name, FOTA_SHM_KIND_NEW, new_path);
    create_shm_file(image_name, FOTA_SHM_KIND_PATCH, patch_path);
    if (write_work_file(patch_path, head, data, false) != 0) return -1;
    create_shm_file(image_name, FOTA_SHM_KIND_OLD, old_path);
    if (run3_failed("cp", head.name, old_path)) {
        log_message(TAG, "touch old file error!\n");
        return -1;
    }

    uint32_t sum;
    if (get_file_checksum(old_path, &sum) != 0) {
        printf("check %s error\n", old_path);
        log_message(TAG, "check %s error\n", old_path);
        return -1;
    }
    // A run cut off after the copy finds the new version already in place;
    // only the mode may still be missing. A missing target reads as empty,
    // which is no new version even when that would be empty.
    bool already_updated =
        sum != head.old_checksum && sum == head.new_checksum && access(head.name, F_OK) == 0;
    if (already_updated) {
        printf("%s already updated\n", head.name);
        log_message(TAG, "%s already updated\n", head.name);
    } else {
        if (sum != head.old_checksum) {
            printf("%s checks are not equal\n", old_path);
            log_message(TAG, "%s checks are not equal\n", old_path);
            return -1;
        }
        log_message(TAG, "\napply patch start!\n");
        if (wep_fota_applypatch(old_path, new_path, patch_path) == -1) {
            log_message(TAG, "apply patch error!\n");
            return -1;
        }
        log_message(TAG, "apply patch success!\n");
        if (check_file(new_path, head.new_checksum, &sum) != 0) return -1;
        if (run3_failed("cp", new_path, head.name)) {
            log_message(TAG, "cp new file error!\n");
            return -1;
        }
    }
    if (read_back_file(entry, head.name) != 0) return -1;
    if (run3_failed("chmod", head.mode, head.name)) {
        log_message(TAG, "file chmod error!\n");
        return -1;
    }
    run_shell("sync");
    return 0;
}

static int do_record(const char* image_name, const file_head& head, const unsigned char* data,
                     const fota_manifest_file* entry) {
    switch (head.operate) {
        case FILE_OP_MODIFY:
            return do_modify(image_name, head, data, entry);
        case FILE_OP_ADD:
            return do_add(image_name, head, data, false, entry);
        case FILE_OP_DELETE:
            log_message(TAG, "file_head->operate : delete\n");
            puts("file_head->operate : delete");
            if (run3_failed("rm", head.name, "-f")) {
                log_message(TAG, "rm file error!\n");
                return -1;
            }
            return 0;
        case FILE_OP_MODIFY_DIR:
            log_message(TAG, "file_head->operate : modify dir\n");
            puts("file_head->operate : modify dir");
            if (run3_failed("chmod", head.mode, head.name)) {
                log_message(TAG, "dir chmod error!\n");
                return -1;
            }
            return 0;
        case FILE_OP_ADD_DIR:
            log_message(TAG, "file_head->operate : add dir\n");
            puts("file_head->operate : add dir");
            if (run3_failed("mkdir", head.name, "-p")) {
                log_message(TAG, "mkdir error!\n");
                return -1;
            }
            if (run3_failed("chmod", head.mode, head.name)) {
                log_message(TAG, "dir chmod error!\n");
                return -1;
            }
            return 0;
        case FILE_OP_DELETE_DIR:
            log_message(TAG, "file_head->operate : delete dir\n");
            puts("file_head->operate : delete dir");
            if (run3_failed("rm", head.name, "-fr")) {
                log_message(TAG, "rm dir error!\n");
                return -1;
            }
            return 0;
        default:
            // Unknown codes are skipped and count as carried out.
            return 0;
    }
}

// Reads the member whole; null after the messages on failure.
static unsigned char* read_member(const char* i_package_path, int32_t i_data_offset, int32_t i_data_len) {
    member_read member;
    read_package_member(i_package_path, i_data_offset, i_data_len, &member);
    if (member.failed_at == MEMBER_OPEN_FAILED) {
        log_message(TAG, "open delta file error: %s\n", strerror(member.error));
        return nullptr;
    }
    log_message(TAG, "i_data_offset = %d i_data_len = %d\n", i_data_offset, i_data_len);
    if (member.failed_at == MEMBER_SEEK_FAILED) {
        log_message(TAG, "offset delta file error!\n");
        return nullptr;
    }
    if (member.failed_at != MEMBER_READ_OK) {
        log_message(TAG, "read patch len from delta file error!\n");
        return nullptr;
    }
    return member.data;
}

struct free_deleter {
    void operator()(unsigned char* p) const { free(p); }
};

int wep_fota_update_rootfs(const char* name, const char* i_package_path, int32_t i_data_offset,
                           int32_t i_data_len, uint32_t count, int mode) {
    (void)mode;
    return update_rootfs_files(name, i_package_path, i_data_offset, i_data_len, count, nullptr);
}

int update_rootfs_files(const char* name, const char* i_package_path, int32_t i_data_offset, int32_t i_data_len,
                        uint32_t count, const fota_manifest* manifest) {
    if (i_package_path == nullptr) {
        log_message(TAG, "wep_fota_update_userdata input error!\n");
        return -1;
    }
    std::unique_ptr<unsigned char, free_deleter> member(read_member(i_package_path, i_data_offset, i_data_len));
    if (!member) return -1;
    const unsigned char* bytes = member.get();
    if (check_delta_records(bytes, static_cast<uint64_t>(i_data_len), count) != 0) return -1;
    if (check_record_sources(bytes, count, manifest) != 0) return -1;

    uint64_t pos = 0;
    file_head head;
    file_hash_cursor hashes;
    file_hashes_start(&hashes, manifest);
    for (uint64_t i = 1; i <= count; ++i) {
        decode_file_head(bytes + pos, &head);
        fota_manifest_file entry;
        const fota_manifest_file* hash = file_hash_take(&hashes, head, &entry);
        log_message(TAG, "file_head->name : %s\n", head.name);
        printf("\nfile_head->name : %s\n", head.name);
        if (do_record(name, head, bytes + pos + FOTA_FILE_HEAD_SIZE, hash) != 0) return -1;
        printf("*************update %s<%dth> success!*****************\n\n", head.name, static_cast<int>(i));
        log_message(TAG, "*************update %s<%dth> success!*****************\n\n", head.name,
                    static_cast<int>(i));
        pos += FOTA_FILE_HEAD_SIZE;
        if (is_size_op(head.operate)) pos += head.data_len;
    }

    puts("*************update rootfs success!*****************");
    puts("*************update rootfs success!*****************");
    printf("*************update rootfs success!*****************\n");
    // Every record on storage before the marker goes, and the marker gone
    // before the loop records rootfs as done: a cut in between must find
    // either the marker (the mirror is put back) or the whole new tree.
    run_shell("sync");
    run_shell("rm -f " FOTA_ROOTFS_INFO_PATH);
    run_shell("rm -fr " FOTA_SHM_DIR "*");
    run_shell("sync");
    return 0;
}
