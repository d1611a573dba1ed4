// The delta package container: member lookup and the byte-sum checksum of
// packages and of the file-level delta's files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fota/crypto.h"
#include "fota/records.h"

// -1 on failure, 0 when not found, else the entry's position counted from 1.
int wep_get_partfile_info(const char* i_package_path, const char* i_infile_name, file_info* o_file_info);
// The same lookup without its log lines, for the members only this agent
// knows (the manifest), so a package without them logs as before.
int find_member_quietly(const char* i_package_path, const char* i_infile_name, file_info* o_file_info);

// Wrapping 32-bit sum of the bytes; written so the compiler vectorises it.
uint32_t fota_byte_sum(const unsigned char* bytes, size_t length, uint32_t sum);

// The two's complement of the wrapping 32-bit sum of all bytes as unsigned values.
uint32_t calc_checksum(const unsigned char* bytes, size_t length);
int get_file_checksum(const char* path, uint32_t* out);
// calc_checksum of the file's bytes, read in blocks, printing nothing. -1 when
// it cannot be opened or read.
int file_checksum_quiet(const char* path, uint32_t* out);

// ---- Manifest: hashes of the members, images and rootfs files -----------------
// The member layout is in docs/package-format.md. The parser checks every
// length against the bytes given and copies the fixed-size parts; rootfs
// file entries stay in the caller's bytes, which must outlive the struct.

#define FOTA_MANIFEST_MEMBER "fota.manifest"
#define FOTA_MANIFEST_SIG_MEMBER "fota.manifest.sig"
#define FOTA_MANIFEST_FORMAT 1
#define FOTA_MANIFEST_MAX_SIZE (8u << 20)
#define FOTA_MANIFEST_MAX_MEMBERS 32
#define FOTA_MANIFEST_MAX_IMAGES 16
#define FOTA_MANIFEST_NAME_SIZE 256  // longest name 255 bytes, NUL-terminated here
#define FOTA_MANIFEST_MAGIC "FOMF"     // first 4 bytes
#define FOTA_MANIFEST_HEAD_SIZE 8
#define FOTA_MANIFEST_TAG_RELEASE 1
#define FOTA_MANIFEST_TAG_MEMBER 2
#define FOTA_MANIFEST_TAG_IMAGE 3
#define FOTA_MANIFEST_TAG_FILE 4

struct fota_manifest_member {
    char name[FOTA_MANIFEST_NAME_SIZE];
    uint64_t size;
    unsigned char sha256[FOTA_SHA256_SIZE];
};

// An image member: the image it applies to, as the agent reads it, and the
// image it produces.
struct fota_manifest_image {
    char name[FOTA_MANIFEST_NAME_SIZE];
    uint64_t source_size;
    unsigned char source_sha256[FOTA_SHA256_SIZE];
    uint64_t result_size;
    unsigned char result_sha256[FOTA_SHA256_SIZE];
};

// A regular file a rootfs record changes: old content for modify and delete,
// new content for modify and add; the unused side is zero.
struct fota_manifest_file {
    char name[FOTA_MANIFEST_NAME_SIZE];
    uint32_t operate;  // FILE_OP_MODIFY, FILE_OP_ADD or FILE_OP_DELETE
    uint64_t old_size;
    unsigned char old_sha256[FOTA_SHA256_SIZE];
    uint64_t new_size;
    unsigned char new_sha256[FOTA_SHA256_SIZE];
};

struct fota_manifest {
    uint32_t format;
    char from_version[FOTA_VERSION_FIELD_SIZE];
    char to_version[FOTA_VERSION_FIELD_SIZE];
    int member_count;
    fota_manifest_member members[FOTA_MANIFEST_MAX_MEMBERS];
    int image_count;
    fota_manifest_image images[FOTA_MANIFEST_MAX_IMAGES];
    uint32_t file_count;
    const unsigned char* bytes;  // the parsed manifest, for the file entries
    uint64_t size;
};

// 0 when the manifest is well formed, -1 otherwise; o_error (may be null)
// receives a fixed text naming the fault.
int fota_manifest_parse(const unsigned char* bytes, uint64_t size, fota_manifest* out, const char** o_error);

// Null when the manifest lists no such member or image.
const fota_manifest_member* fota_manifest_find_member(const fota_manifest* m, const char* name);
const fota_manifest_image* fota_manifest_find_image(const fota_manifest* m, const char* name);

// Rootfs file entries in manifest order (the order of their records):
// *io_pos starts at 0; 1 with the next entry, 0 after the last.
int fota_manifest_next_file(const fota_manifest* m, uint64_t* io_pos, fota_manifest_file* out);
// The first entry for the name: 1 found, 0 not.
int fota_manifest_find_file(const fota_manifest* m, const char* name, fota_manifest_file* out);
