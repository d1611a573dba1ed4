/*
 * Serialises a Manifest: magic, format number and a reserved field, then tagged records for the
 * release, the members, the images and the files, in that order. Each record's value is built in a
 * scratch vector first, because its length is written ahead of it. A field that does not fit
 * throws, so a cut-off manifest is not returned.
 */
#include "manifest.h"

#include <stdexcept>

#include "fota/crypto.h"
#include "fota/package.h"
#include "fota/records.h"

namespace pack {

namespace {

// Least significant byte first whatever the host's order: 0x1234 is stored as 34 12.
void put16(std::vector<unsigned char>& out, uint16_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

void put64(std::vector<unsigned char>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Stores the length in one byte, so max must not exceed 255. Empty texts and embedded NULs are
// refused, and no terminator is written.
void put_text(std::vector<unsigned char>& out, const std::string& s, size_t max, const char* what) {
    if (s.empty() || s.size() > max || s.find('\0') != std::string::npos)
        throw std::runtime_error(std::string("manifest: bad ") + what + " \"" + s + "\"");
    out.push_back(static_cast<unsigned char>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

void put_hash(std::vector<unsigned char>& out, const SizedHash& h) {
    put64(out, h.size);
    out.insert(out.end(), h.sha256.begin(), h.sha256.end());
}

// The length field has 16 bits, which limits a value to 65535 bytes; tag and length add 4 bytes in
// front.
void put_record(std::vector<unsigned char>& out, uint16_t tag, const std::vector<unsigned char>& value) {
    if (value.size() > 0xffff) throw std::runtime_error("manifest: record too large");
    put16(out, tag);
    put16(out, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

SizedHash sized_hash(const unsigned char* data, size_t size) {
    SizedHash h;
    h.size = size;
    if (fota_sha256(data, size, h.sha256.data()) != 0) throw std::runtime_error("SHA-256 failed");
    return h;
}

std::string hex(const Digest& d) {
    // Two digits per byte and the terminating NUL: 65 characters for a 32-byte digest.
    char text[2 * FOTA_SHA256_SIZE + 1];
    fota_sha256_hex(d.data(), text);
    return text;
}

std::vector<unsigned char> encode_manifest(const Manifest& m) {
    // One less than the field sizes, which leaves room for a terminating NUL.
    const size_t name_max = FOTA_MANIFEST_NAME_SIZE - 1, version_max = FOTA_VERSION_FIELD_SIZE - 1;
    std::vector<unsigned char> out(FOTA_MANIFEST_MAGIC, FOTA_MANIFEST_MAGIC + 4);
    put16(out, FOTA_MANIFEST_FORMAT);
    put16(out, 0);  // reserved
    std::vector<unsigned char> v;
    put_text(v, m.from_version, version_max, "version");
    put_text(v, m.to_version, version_max, "version");
    put_record(out, FOTA_MANIFEST_TAG_RELEASE, v);
    for (const ManifestMember& mem : m.members) {
        // The scratch vector is reused; without the clear, each record would repeat the ones
        // before it.
        v.clear();
        put_hash(v, mem.content);
        put_text(v, mem.name, name_max, "member name");
        put_record(out, FOTA_MANIFEST_TAG_MEMBER, v);
    }
    for (const ManifestImage& img : m.images) {
        v.clear();
        // Each hash takes 8 + 32 = 40 bytes, so the value for "uboot" is 40 + 40 + 1 + 5 = 86
        // bytes long.
        put_hash(v, img.source);
        put_hash(v, img.result);
        put_text(v, img.name, name_max, "image name");
        put_record(out, FOTA_MANIFEST_TAG_IMAGE, v);
    }
    for (const ManifestFile& f : m.files) {
        v.clear();
        v.push_back(static_cast<unsigned char>(f.operate));
        // Both hashes are written for each operation, which keeps the name at a fixed place in the
        // record; one left unset goes out as zeros.
        put_hash(v, f.old_content);
        put_hash(v, f.new_content);
        put_text(v, f.name, name_max, "file name");
        put_record(out, FOTA_MANIFEST_TAG_FILE, v);
    }
    if (out.size() > FOTA_MANIFEST_MAX_SIZE)
        throw std::runtime_error("manifest of " + std::to_string(out.size()) +
                                 " bytes exceeds the agent's limit of " +
                                 std::to_string(FOTA_MANIFEST_MAX_SIZE));
    return out;
}

}  // namespace pack
