// The image an update produced, checked against the release before it
// replaces the old one.
#include <cstdio>
#include <cstring>

#include "fota/crypto.h"
#include "fota/log.h"
#include "fota/patch.h"

// Compares an update's output with the size and SHA-256 of its manifest entry, whether that output
// is a file or a buffer. Both checks hash it and return 0 on a full match; a failed hash or a
// mismatch goes to one shared report, which prints and logs both digests and returns -1. Without a
// manifest entry they return 0 with nothing compared.
static int new_image_differs(const char* tag, const char* name, const unsigned char* got, uint64_t size,
                             const fota_manifest_image* expect) {
    // Two hex digits per digest byte plus the NUL: 65 characters for a 32-byte SHA-256.
    char have[2 * FOTA_SHA256_SIZE + 1], want[2 * FOTA_SHA256_SIZE + 1];
    fota_sha256_hex(got, have);
    fota_sha256_hex(expect->result_sha256, want);
    printf(
        "new image of %s is not the release's (%llu bytes, sha256 %s; expected %llu bytes, %s), not "
        "written\n",
        name, static_cast<unsigned long long>(size), have,
        static_cast<unsigned long long>(expect->result_size), want);
    log_message(tag, "new image of %s is not the release's (sha256 %s, expected %s), not written\n", name,
                have, want);
    return -1;
}

int check_new_image(const char* tag, const char* name, const char* path, const fota_manifest_image* expect) {
    if (expect == nullptr) return 0;
    // Zeroed because a failed hash also reaches the report, which formats these bytes.
    unsigned char got[FOTA_SHA256_SIZE] = {0};
    uint64_t size = 0;
    if (fota_sha256_file(path, got, &size) == 0 && size == expect->result_size &&
        memcmp(got, expect->result_sha256, FOTA_SHA256_SIZE) == 0)
        return 0;
    return new_image_differs(tag, name, got, size, expect);
}

int check_new_image_bytes(const char* tag, const char* name, const unsigned char* data, size_t len,
                          const fota_manifest_image* expect) {
    if (expect == nullptr) return 0;
    unsigned char got[FOTA_SHA256_SIZE] = {0};
    if (fota_sha256(data, len, got) == 0 && len == expect->result_size &&
        memcmp(got, expect->result_sha256, FOTA_SHA256_SIZE) == 0)
        return 0;
    return new_image_differs(tag, name, got, len, expect);
}
