// The rootfs delta against the manifest's hashes of its files.
#include "rootfs_hashes.h"

#include <cstdio>
#include <cstring>

#include "fota/crypto.h"
#include "fota/log.h"

// Pairs a rootfs delta's records with the manifest's file entries by walking both in order, and
// compares files on disk with the paired entry's size and SHA-256. One check walks the records
// without changing a file, the other tests a single written file. Entries must follow the record
// order, because the cursor moves on only when the names match.
static const char* const TAG = "wep_fota_update_rootfs";

void file_hashes_start(file_hash_cursor* c, const fota_manifest* manifest) {
    c->manifest = manifest;
    c->pos = 0;
    c->has_next = manifest != nullptr && fota_manifest_next_file(manifest, &c->pos, &c->next) == 1;
}

const fota_manifest_file* file_hash_take(file_hash_cursor* c, const file_head& head,
                                         fota_manifest_file* out) {
    // A record without an entry leaves the cursor in place: for records a, b, c and entries a, c,
    // record b gets null and c still matches.
    if (!c->has_next || strncmp(c->next.name, head.name, FOTA_FILE_HEAD_NAME_SIZE) != 0) return nullptr;
    *out = c->next;
    // Overwrites next, so the entry had to be copied to out first.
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

// Takes no length, so the caller must already have checked that the records fit their buffer.
int check_file_hashes(const unsigned char* records, uint32_t count, const fota_manifest* manifest) {
    file_hash_cursor cursor;
    file_hashes_start(&cursor, manifest);
    uint64_t pos = 0;
    file_head head;
    for (uint64_t i = 1; i <= count && cursor.has_next; ++i) {
        decode_file_head(records + pos, &head);
        pos += FOTA_FILE_HEAD_SIZE;
        // Only these two operations have data between their head and the next one.
        if (head.operate == FILE_OP_MODIFY || head.operate == FILE_OP_ADD) pos += head.data_len;
        fota_manifest_file entry;
        const fota_manifest_file* e = file_hash_take(&cursor, head, &entry);
        if (e == nullptr || e->operate == FILE_OP_ADD) continue;
        // The finished state passes too, so a run that was cut off can be repeated: new content
        // for a modify, no file for a delete.
        bool ok = file_is(head.name, e->old_size, e->old_sha256) ||
                  (e->operate == FILE_OP_MODIFY ? file_is(head.name, e->new_size, e->new_sha256)
                                                : !file_present(head.name));
        if (ok) continue;
        printf("record %llu %s is not the file the package applies to\n", static_cast<unsigned long long>(i),
               head.name);
        log_message(TAG, "record %llu %s is not the file the package applies to\n",
                    static_cast<unsigned long long>(i), head.name);
        return -1;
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
