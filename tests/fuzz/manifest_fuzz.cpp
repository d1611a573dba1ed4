// The manifest parser on arbitrary bytes: it either refuses them or gives a
// struct whose counts, names and walk stay inside the bounds it promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fota/package.h"
#include "fota/records.h"

// Aborts rather than asserts, so the checks stay in builds with NDEBUG.
static void require(bool ok) {
    if (!ok) abort();
}

// An unterminated name makes strnlen return the full field size, which is refused without reading
// past the field.
static bool bounded_name(const char* name) {
    size_t n = strnlen(name, FOTA_MANIFEST_NAME_SIZE);
    return n > 0 && n < FOTA_MANIFEST_NAME_SIZE;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so a read past it is caught.
    unsigned char* bytes = static_cast<unsigned char*>(malloc(size ? size : 1));
    if (bytes == nullptr) return 0;
    if (size > 0) memcpy(bytes, data, size);

    // Static, so it still holds the previous input's manifest; its fields are read only once this
    // parse has returned 0.
    static fota_manifest m;
    const char* error = nullptr;
    int rc = fota_manifest_parse(bytes, size, &m, &error);
    require(rc == 0 || rc == -1);
    require((rc == 0) == (error == nullptr));
    if (rc == 0) {
        require(m.format == FOTA_MANIFEST_FORMAT);
        require(strnlen(m.from_version, FOTA_VERSION_FIELD_SIZE) < FOTA_VERSION_FIELD_SIZE);
        require(strnlen(m.to_version, FOTA_VERSION_FIELD_SIZE) < FOTA_VERSION_FIELD_SIZE);
        require(m.member_count >= 0 && m.member_count <= FOTA_MANIFEST_MAX_MEMBERS);
        require(m.image_count >= 0 && m.image_count <= FOTA_MANIFEST_MAX_IMAGES);
        for (int i = 0; i < m.member_count; ++i) {
            require(bounded_name(m.members[i].name) && m.members[i].size <= 0x7fffffffu);
            // Compares addresses, not names: if two members shared a name, the lookup could not
            // return both, and one of them would abort here.
            require(fota_manifest_find_member(&m, m.members[i].name) == &m.members[i]);
        }
        for (int i = 0; i < m.image_count; ++i) {
            require(bounded_name(m.images[i].name));
            require(fota_manifest_find_member(&m, m.images[i].name) != nullptr);
        }
        uint64_t pos = 0, walked = 0, last = 0;
        fota_manifest_file f;
        while (fota_manifest_next_file(&m, &pos, &f) == 1) {
            // Each step must move pos forward, the first one past 0, and never beyond the input,
            // so the walk is bound to end.
            require(bounded_name(f.name) && pos > last && pos <= size);
            require(f.operate == FILE_OP_MODIFY || f.operate == FILE_OP_ADD || f.operate == FILE_OP_DELETE);
            last = pos;
            ++walked;
        }
        // The loop ends on any result but 1, so a walk that breaks off early shows as a count
        // below file_count.
        require(walked == m.file_count);
        if (walked > 0) {
            // Walking again from 0 refills f with the first record, which the lookup by name must
            // then match field by field.
            pos = 0;
            require(fota_manifest_next_file(&m, &pos, &f) == 1);
            fota_manifest_file g;
            require(fota_manifest_find_file(&m, f.name, &g) == 1 && strcmp(f.name, g.name) == 0);
            require(f.operate == g.operate && f.old_size == g.old_size && f.new_size == g.new_size);
            require(memcmp(f.old_sha256, g.old_sha256, FOTA_SHA256_SIZE) == 0);
            require(memcmp(f.new_sha256, g.new_sha256, FOTA_SHA256_SIZE) == 0);
        }
    }
    free(bytes);
    return 0;
}
