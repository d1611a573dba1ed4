// The package's manifest as the agent uses it: loaded once per command,
// checked whole by "verify", and consulted for every image at use.
#pragma once

#include <cstdint>

#include "fota/image_registry.h"
#include "fota/package.h"

struct package_manifest {
    fota_manifest m;
    unsigned char* bytes;  // the manifest member, from malloc
    bool signed_package;   // the package has a signature member
    int32_t sig_offset;
    int32_t sig_size;
};

// 1 with the manifest loaded (release with release_package_manifest), 0 when
// the package has none (a package of another builder), -1 when it has one
// that cannot be read or parsed, after a line saying why.
int load_package_manifest(const char* package_path, package_manifest* out);
void release_package_manifest(package_manifest* pm);

// Hashes of the members the manifest lists, taken while the container's sum is
// read, so "verify" reads the package once.
struct member_digest {
    uint64_t start, end;  // the member's bytes in the package
    fota_sha256_ctx ctx;
    unsigned char sha256[FOTA_SHA256_SIZE];
    bool taken;  // the whole range was hashed
};
struct package_digests {
    int count;  // entries of the table, in order; ranges of unlisted members are empty
    member_digest entry[FOTA_MANIFEST_MAX_MEMBERS + 2];
    bool summed;   // the pass ran whole, and sum is its byte sum
    uint32_t sum;
};

// Ranges of the table's entries (read without a line), or count 0 when the
// table cannot be read or has more entries than a manifest lists.
void plan_member_digests(const char* package_path, const package_manifest* pm, package_digests* out);
// Ranges of every entry of the table, read through fd: for a pass made before
// the manifest is known.
void plan_every_member_digest(int fd, package_digests* out);
// Takes from `from` (finished) the digest of every entry `into` plans, and
// releases those of `into`; false, leaving `into` as it was, when `from`
// lacks one of them or has it for another range.
bool adopt_member_digests(package_digests* into, const package_digests* from);
// Feeds the bytes at package offset pos into the digests they belong to.
// Threads may feed at once when no member spans the ranges of two of them.
void feed_member_digests(package_digests* d, uint64_t pos, const unsigned char* bytes, size_t len);
// Finishes every digest (call once, after the last byte) and releases them.
void finish_member_digests(package_digests* d);

// The checks beyond the container with the manifest loaded (loaded as
// load_package_manifest returned) and the digests of the container's pass.
int check_package_manifest(const char* package_path, int loaded, const package_manifest* pm,
                           const package_digests* digests);

enum image_state {
    IMAGE_AT_SOURCE,  // the image the package applies to
    IMAGE_AT_RESULT,  // the image the package makes
    IMAGE_ELSE,       // neither, or unreadable
};

// The image as the agent reads it (the whole partition, the image file or
// the recovery program) against the manifest's source and result. o_sha256
// receives the hash of what is there, for the lines that name it.
image_state current_image_state(const image_kind* image, const fota_manifest_image* entry,
                                unsigned char o_sha256[FOTA_SHA256_SIZE]);

// Says on the console and in the log under tag that the image holds neither
// image, naming the three hashes.
void report_foreign_image(const char* tag, const char* name, const fota_manifest_image* entry,
                          const unsigned char found[FOTA_SHA256_SIZE]);

// The device reports the release the package makes while the package applies
// to an older one: an update that failed part-way left the version file new.
// True for such a retry, with the manifest's "from" in o_from: the version to
// check the package's header against; the images are checked by
// wep_verify_package as for any other package.
bool retry_version(const package_manifest* pm, const char* current, char o_from[FOTA_VERSION_FIELD_SIZE]);
