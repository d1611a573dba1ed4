// The manifest member: parsed once, every length checked against the bytes
// in 64-bit arithmetic before it is used (layout: docs/package-format.md).
#include <cstring>

#include "fota/bytes.h"
#include "fota/package.h"
#include "fota/records.h"

namespace {

constexpr uint64_t kHeadSize = FOTA_MANIFEST_HEAD_SIZE;
constexpr uint64_t kRecordHeadSize = 4;

// Fixed parts before the name; a record may carry bytes after its name that
// a later format defines, and they are skipped.
constexpr uint64_t kMemberFixed = 8 + FOTA_SHA256_SIZE;
// Two size and hash pairs, source then result: 2 * (8 + 32) = 80 bytes, so an image's name length
// byte sits at offset 80.
constexpr uint64_t kImageFixed = 2 * (8 + FOTA_SHA256_SIZE);
// The leading byte is the operation, which puts the old pair at offset 1, the new pair at 41 and
// the name length byte at 81.
constexpr uint64_t kFileFixed = 1 + 2 * (8 + FOTA_SHA256_SIZE);

// Members are addressed with signed 32-bit offsets; images and files with
// 32-bit sizes.
constexpr uint64_t kMemberSizeMax = 0x7fffffffu;
constexpr uint64_t kImageSizeMax = 0xffffffffu;

uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint64_t le64(const unsigned char* p) {
    return static_cast<uint64_t>(fota::get_le32(p)) | static_cast<uint64_t>(fota::get_le32(p + 4)) << 32;
}

// A length-prefixed text at v[*at]: 1..max bytes, no NUL. Copied with its NUL.
bool take_text(const unsigned char* v, uint64_t len, uint64_t* at, uint64_t max, char* out) {
    // This check also keeps len - *at - 1 below from wrapping. With len 10 and *at 6, at most 3
    // text bytes can follow the length byte.
    if (*at >= len) return false;
    uint64_t n = v[*at];
    if (n == 0 || n > max || n > len - *at - 1) return false;
    const unsigned char* text = v + *at + 1;
    if (std::memchr(text, 0, static_cast<size_t>(n)) != nullptr) return false;
    std::memcpy(out, text, static_cast<size_t>(n));
    // The terminator makes out need max + 1 bytes, which is why callers pass their field size
    // minus one.
    out[n] = '\0';
    *at += 1 + n;
    return true;
}

// The size/hash pair at v (8 + 32 bytes).
uint64_t take_sized_hash(const unsigned char* v, unsigned char sha[FOTA_SHA256_SIZE]) {
    std::memcpy(sha, v + 8, FOTA_SHA256_SIZE);
    return le64(v);
}

const char* decode_release(const unsigned char* v, uint64_t len, fota_manifest* m) {
    // The offset carries over from the first text to the second; bytes after the second are
    // ignored.
    uint64_t at = 0;
    if (!take_text(v, len, &at, FOTA_VERSION_FIELD_SIZE - 1, m->from_version) ||
        !take_text(v, len, &at, FOTA_VERSION_FIELD_SIZE - 1, m->to_version))
        return "bad release versions";
    return nullptr;
}

// Returns nullptr on success or a constant error text. The record is written straight into out, so
// after an error out may be partly filled and must not be used.
const char* decode_member(const unsigned char* v, uint64_t len, fota_manifest_member* out) {
    if (len < kMemberFixed) return "member record too short";
    // The pair is read without a bounds check of its own; the length test above covers it.
    out->size = take_sized_hash(v, out->sha256);
    if (out->size > kMemberSizeMax) return "member size too large";
    uint64_t at = kMemberFixed;
    if (!take_text(v, len, &at, FOTA_MANIFEST_NAME_SIZE - 1, out->name)) return "bad member name";
    if (std::strcmp(out->name, FOTA_MANIFEST_MEMBER) == 0 ||
        std::strcmp(out->name, FOTA_MANIFEST_SIG_MEMBER) == 0)
        return "manifest lists itself";
    return nullptr;
}

const char* decode_image(const unsigned char* v, uint64_t len, fota_manifest_image* out) {
    if (len < kImageFixed) return "image record too short";
    out->source_size = take_sized_hash(v, out->source_sha256);
    out->result_size = take_sized_hash(v + 8 + FOTA_SHA256_SIZE, out->result_sha256);
    if (out->source_size > kImageSizeMax || out->result_size > kImageSizeMax) return "image size too large";
    uint64_t at = kImageFixed;
    if (!take_text(v, len, &at, FOTA_MANIFEST_NAME_SIZE - 1, out->name)) return "bad image name";
    return nullptr;
}

const char* decode_file(const unsigned char* v, uint64_t len, fota_manifest_file* out) {
    if (len < kFileFixed) return "file record too short";
    out->operate = v[0];
    // The operation is checked before anything else is decoded, so an unknown value rejects the
    // record whatever its sizes and name hold.
    if (out->operate != FILE_OP_MODIFY && out->operate != FILE_OP_ADD && out->operate != FILE_OP_DELETE)
        return "bad file operation";
    out->old_size = take_sized_hash(v + 1, out->old_sha256);
    out->new_size = take_sized_hash(v + 1 + 8 + FOTA_SHA256_SIZE, out->new_sha256);
    if (out->old_size > kImageSizeMax || out->new_size > kImageSizeMax) return "file size too large";
    uint64_t at = kFileFixed;
    if (!take_text(v, len, &at, FOTA_MANIFEST_NAME_SIZE - 1, out->name)) return "bad file name";
    return nullptr;
}

// The record at *pos: its tag and value; false when it does not fit.
bool next_record(const unsigned char* bytes, uint64_t size, uint64_t* pos, uint16_t* tag,
                 const unsigned char** value, uint64_t* len) {
    // Testing *pos > size first keeps the subtraction from wrapping when a caller passes in a
    // saved position. *pos moves only on success.
    if (*pos > size || size - *pos < kRecordHeadSize) return false;
    *tag = le16(bytes + *pos);
    *len = le16(bytes + *pos + 2);
    // Compared by subtraction from what is left: with 12 bytes remaining, a value may take up to 8
    // after the 4-byte record head.
    if (*len > size - *pos - kRecordHeadSize) return false;
    *value = bytes + *pos + kRecordHeadSize;
    *pos += kRecordHeadSize + *len;
    return true;
}

}  // namespace

// On success out keeps a pointer to bytes instead of a copy, so the buffer must stay alive and
// unchanged while the manifest is used; the file walk reads it again. On failure out is all zero
// and o_error, if given, gets a constant text.
int fota_manifest_parse(const unsigned char* bytes, uint64_t size, fota_manifest* out, const char** o_error) {
    const char* error = nullptr;
    std::memset(out, 0, sizeof *out);
    bool have_release = false;
    uint64_t pos = kHeadSize;
    // The size test must come before the magic comparison and the format read, which both touch
    // the head.
    if (bytes == nullptr || size < kHeadSize || std::memcmp(bytes, FOTA_MANIFEST_MAGIC, 4) != 0) {
        error = "not a manifest";
    } else if (size > FOTA_MANIFEST_MAX_SIZE) {
        error = "manifest too large";
    } else if ((out->format = le16(bytes + 4)) != FOTA_MANIFEST_FORMAT) {
        error = "unknown manifest format";
    }
    // A valid manifest ends exactly where its last record ends; one to three stray bytes fail as a
    // record that does not fit.
    while (error == nullptr && pos < size) {
        uint16_t tag = 0;
        const unsigned char* v = nullptr;
        uint64_t len = 0;
        if (!next_record(bytes, size, &pos, &tag, &v, &len)) {
            error = "record runs past the end";
            break;
        }
        switch (tag) {
            case FOTA_MANIFEST_TAG_RELEASE:
                error = have_release ? "second release record" : decode_release(v, len, out);
                have_release = true;
                break;
            case FOTA_MANIFEST_TAG_MEMBER:
                if (out->member_count == FOTA_MANIFEST_MAX_MEMBERS) {
                    error = "too many members";
                } else if ((error = decode_member(v, len, &out->members[out->member_count])) == nullptr) {
                    // The new entry sits in the first slot past the count, so the search sees only
                    // earlier entries and cannot match the new one. Counting it afterwards is what
                    // makes it visible.
                    if (fota_manifest_find_member(out, out->members[out->member_count].name) != nullptr)
                        error = "member listed twice";
                    else
                        ++out->member_count;
                }
                break;
            case FOTA_MANIFEST_TAG_IMAGE:
                if (out->image_count == FOTA_MANIFEST_MAX_IMAGES) {
                    error = "too many images";
                } else if ((error = decode_image(v, len, &out->images[out->image_count])) == nullptr) {
                    if (fota_manifest_find_image(out, out->images[out->image_count].name) != nullptr)
                        error = "image listed twice";
                    else
                        ++out->image_count;
                }
                break;
            // File records are checked and counted but not stored; they are decoded again from the
            // bytes when walked.
            case FOTA_MANIFEST_TAG_FILE: {
                fota_manifest_file file;
                error = decode_file(v, len, &file);
                ++out->file_count;
                break;
            }
            default:
                break;  // a key of a later format
        }
    }
    if (error == nullptr && !have_release) error = "no release record";
    // Runs only after all records are read, because an image record may come before the member
    // record it depends on.
    for (int i = 0; error == nullptr && i < out->image_count; ++i)
        if (fota_manifest_find_member(out, out->images[i].name) == nullptr)
            error = "image without its member";
    // Wiping everything also removes half-decoded entries and leaves bytes null, so a later file
    // walk finds nothing.
    if (error != nullptr) {
        std::memset(out, 0, sizeof *out);
        if (o_error) *o_error = error;
        return -1;
    }
    out->bytes = bytes;
    out->size = size;
    if (o_error) *o_error = nullptr;
    return 0;
}

// The result points into m, so it becomes stale once m is parsed into again or goes away.
const fota_manifest_member* fota_manifest_find_member(const fota_manifest* m, const char* name) {
    for (int i = 0; i < m->member_count && i < FOTA_MANIFEST_MAX_MEMBERS; ++i)
        if (std::strcmp(m->members[i].name, name) == 0) return &m->members[i];
    return nullptr;
}

const fota_manifest_image* fota_manifest_find_image(const fota_manifest* m, const char* name) {
    for (int i = 0; i < m->image_count && i < FOTA_MANIFEST_MAX_IMAGES; ++i)
        if (std::strcmp(m->images[i].name, name) == 0) return &m->images[i];
    return nullptr;
}

// Start with *io_pos at 0 and pass the same variable back each time. It holds the byte offset
// behind the last file returned. Returns 1 with out filled, or 0 at the end, where further calls
// keep returning 0.
int fota_manifest_next_file(const fota_manifest* m, uint64_t* io_pos, fota_manifest_file* out) {
    // Any position inside the head, such as the initial 0, is moved to the first record.
    uint64_t pos = *io_pos < kHeadSize ? kHeadSize : *io_pos;
    uint16_t tag = 0;
    const unsigned char* v = nullptr;
    uint64_t len = 0;
    while (m->bytes != nullptr && next_record(m->bytes, m->size, &pos, &tag, &v, &len)) {
        if (tag != FOTA_MANIFEST_TAG_FILE || decode_file(v, len, out) != nullptr) continue;
        *io_pos = pos;
        return 1;
    }
    *io_pos = m->size;
    return 0;
}

// Decodes file records in order until the name matches, so the first of several equal names wins.
// After a return of 0, out may still hold the last file looked at.
int fota_manifest_find_file(const fota_manifest* m, const char* name, fota_manifest_file* out) {
    uint64_t pos = 0;
    while (fota_manifest_next_file(m, &pos, out) == 1)
        if (std::strcmp(out->name, name) == 0) return 1;
    return 0;
}
