// The files of a rootfs delta against the records' checksums and the
// manifest's hashes.
#include "rootfs_sources.h"

#include <cstdio>
#include <cstring>

#include "fota/crypto.h"
#include "fota/log.h"
#include "fota/package.h"

static const char* const TAG = "wep_fota_update_rootfs";

void file_hashes_start(file_hash_cursor* c, const fota_manifest* manifest) {
    c->manifest = manifest;
    c->pos = 0;
    c->has_next = manifest != nullptr && fota_manifest_next_file(manifest, &c->pos, &c->next) == 1;
}

const fota_manifest_file* file_hash_take(file_hash_cursor* c, const file_head& head,
                                         fota_manifest_file* out) {
    if (!c->has_next || strncmp(c->next.name, head.name, FOTA_FILE_HEAD_NAME_SIZE) != 0) return nullptr;
    *out = c->next;
    c->has_next = fota_manifest_next_file(c->manifest, &c->pos, &c->next) == 1;
    return out;
}

// Whether the file at name has size and sha256; false when it is missing.
static bool file_is(const char* name, uint64_t size, const unsigned char* sha256) {
    unsigned char got[FOTA_SHA256_SIZE];
    uint64_t got_size = 0;
    return fota_sha256_file(name, got, &got_size) == 0 && got_size == size &&
           memcmp(got, sha256, FOTA_SHA256_SIZE) == 0;
}

static bool file_present(const char* name) {
    FILE* fp = fopen(name, "rb");
    if (fp == nullptr) return false;
    fclose(fp);
    return true;
}

// The record's own checksums: a modify of a non-empty old file (a modify of
// an empty one is carried out as an add) whose target holds the old or the
// new content. A missing target reads as empty, which is no new version.
static bool checksums_hold(const file_head& head) {
    if (head.operate != FILE_OP_MODIFY || (head.old_size == 0 && head.old_checksum == 0)) return true;
    uint32_t sum = 0;
    bool present = file_checksum_quiet(head.name, &sum) == 0;
    if (!present) sum = 0;
    return sum == head.old_checksum || (present && sum == head.new_checksum);
}

// The manifest's hashes of the file, where it has an entry for the record.
static bool hashes_hold(const file_head& head, const fota_manifest_file* e) {
    if (e == nullptr || e->operate == FILE_OP_ADD) return true;
    return file_is(head.name, e->old_size, e->old_sha256) ||
           (e->operate == FILE_OP_MODIFY ? file_is(head.name, e->new_size, e->new_sha256)
                                         : !file_present(head.name));
}

static int refuse_record(uint64_t i, const char* name, const char* what) {
    printf("record %llu %s %s\n", static_cast<unsigned long long>(i), name, what);
    log_message(TAG, "record %llu %s %s\n", static_cast<unsigned long long>(i), name, what);
    return -1;
}

int check_record_sources(const unsigned char* records, uint32_t count, const fota_manifest* manifest) {
    file_hash_cursor cursor;
    file_hashes_start(&cursor, manifest);
    uint64_t pos = 0;
    file_head head;
    for (uint64_t i = 1; i <= count; ++i) {
        decode_file_head(records + pos, &head);
        pos += FOTA_FILE_HEAD_SIZE;
        if (head.operate == FILE_OP_MODIFY || head.operate == FILE_OP_ADD) pos += head.data_len;
        fota_manifest_file entry;
        const fota_manifest_file* e = file_hash_take(&cursor, head, &entry);
        if (!checksums_hold(head))
            return refuse_record(i, head.name, "holds neither the old nor the new content");
        if (!hashes_hold(head, e))
            return refuse_record(i, head.name, "is not the file the package applies to");
    }
    return 0;
}

int read_back_file(const fota_manifest_file* entry, const char* name) {
    if (entry == nullptr || entry->operate == FILE_OP_DELETE) return 0;
    if (file_is(name, entry->new_size, entry->new_sha256)) return 0;
    printf("%s does not read back as the release's file\n", name);
    log_message(TAG, "%s does not read back as the release's file\n", name);
    return -1;
}
