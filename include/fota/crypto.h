// SHA-256 and Ed25519 signature checks, both from OpenSSL's libcrypto
// (docs/security.md says why that library).
#pragma once

#include <cstddef>
#include <cstdint>

#define FOTA_SHA256_SIZE 32
#define FOTA_ED25519_KEY_SIZE 32
#define FOTA_ED25519_SIG_SIZE 64
#define FOTA_PUBKEYS_MAX 16
// A key file line: 64 hex digits, optional spaces, a comment (docs/security.md).
#define FOTA_PUBKEYS_FILE_MAX 4096

struct evp_md_ctx_st;

// Streaming SHA-256. The context holds a libcrypto object: init allocates it,
// final and release free it (release is safe on any context, also twice).
struct fota_sha256_ctx {
    evp_md_ctx_st* md;
};

// 0 on success, -1 on failure (the context is then released).
int fota_sha256_init(fota_sha256_ctx* ctx);
int fota_sha256_update(fota_sha256_ctx* ctx, const void* data, size_t length);
int fota_sha256_final(fota_sha256_ctx* ctx, unsigned char out[FOTA_SHA256_SIZE]);
void fota_sha256_release(fota_sha256_ctx* ctx);

// One-shot forms. fd: exactly `length` bytes from `offset` (pread; a short
// file is a failure). file: the whole file (a device node up to its end);
// o_size (may be null) receives the number of bytes hashed.
int fota_sha256(const void* data, size_t length, unsigned char out[FOTA_SHA256_SIZE]);
int fota_sha256_fd(int fd, uint64_t offset, uint64_t length, unsigned char out[FOTA_SHA256_SIZE]);
int fota_sha256_file(const char* path, unsigned char out[FOTA_SHA256_SIZE], uint64_t* o_size);

// Lowercase hex of a digest, NUL-terminated.
void fota_sha256_hex(const unsigned char digest[FOTA_SHA256_SIZE], char out[2 * FOTA_SHA256_SIZE + 1]);

struct fota_pubkeys {
    int count;
    unsigned char key[FOTA_PUBKEYS_MAX][FOTA_ED25519_KEY_SIZE];
};

// Parses key file text. 0 with at least one key, -1 when malformed or empty;
// o_line (may be null) receives the 1-based line at fault.
int fota_parse_pubkeys(const char* text, size_t length, fota_pubkeys* out, int* o_line);
// 1 keys loaded, 0 no key file (signatures are then not required),
// -1 present but unreadable, too large or malformed.
int fota_load_pubkeys(const char* path, fota_pubkeys* out);

// 0 when `signature` is an Ed25519 signature of the message by one of the
// keys (o_index, may be null, receives which), -1 otherwise.
int fota_ed25519_verify(const fota_pubkeys* keys, const unsigned char* message, size_t length,
                        const unsigned char signature[FOTA_ED25519_SIG_SIZE], int* o_index);
