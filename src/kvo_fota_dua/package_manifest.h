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

// Everything "verify" checks beyond the container, against the device: the
// signature when the device has a key file, the release, every member's size
// and hash against the table, every image and every root filesystem file the
// delta changes at its source or its result. 0 when accepted (also for a
// package without a manifest on a device without a key file), else -1 after
// lines saying why.
int verify_package_manifest(const char* package_path);

// The device reports the release the package makes while the package applies
// to an older one: an update that failed part-way left the version file new.
// True for such a retry, with the manifest's "from" in o_from: the version to
// check the package's header against; the images are checked by
// verify_package_manifest as for any other package.
bool retry_version(const char* package_path, const char* current, char o_from[FOTA_VERSION_FIELD_SIZE]);
