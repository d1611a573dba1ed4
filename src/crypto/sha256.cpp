// SHA-256 through libcrypto's EVP interface, which picks the CPU's SHA
// instructions (x86 SHA-NI, ARMv8 crypto extensions) when present.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fota/crypto.h"
#include "init.h"

namespace {

// Large enough to keep the per-call overhead small, small enough for the stack.
constexpr size_t kChunk = 64 * 1024;

}  // namespace

// A non-null md marks a running hash that the context owns. On failure it is left null, so the
// caller has nothing to release.
int fota_sha256_init(fota_sha256_ctx* ctx) {
    ctx->md = fota_crypto_ready() ? EVP_MD_CTX_new() : nullptr;
    if (ctx->md == nullptr) return -1;
    if (EVP_DigestInit_ex(ctx->md, EVP_sha256(), nullptr) != 1) {
        fota_sha256_release(ctx);
        return -1;
    }
    return 0;
}

// A failure releases the context, so later updates and the final call return -1 and cannot yield a
// digest with a piece missing. A zero length succeeds without looking at data.
int fota_sha256_update(fota_sha256_ctx* ctx, const void* data, size_t length) {
    if (ctx->md == nullptr) return -1;
    if (length == 0) return 0;
    if (EVP_DigestUpdate(ctx->md, data, length) != 1) {
        fota_sha256_release(ctx);
        return -1;
    }
    return 0;
}

// The context is released whether or not this succeeds; another hash needs a new init.
int fota_sha256_final(fota_sha256_ctx* ctx, unsigned char out[FOTA_SHA256_SIZE]) {
    if (ctx->md == nullptr) return -1;
    unsigned int n = 0;
    int ok = EVP_DigestFinal_ex(ctx->md, out, &n) == 1 && n == FOTA_SHA256_SIZE;
    fota_sha256_release(ctx);
    return ok ? 0 : -1;
}

// EVP_MD_CTX_free accepts null, and clearing md makes a second release harmless.
void fota_sha256_release(fota_sha256_ctx* ctx) {
    EVP_MD_CTX_free(ctx->md);
    ctx->md = nullptr;
}

int fota_sha256(const void* data, size_t length, unsigned char out[FOTA_SHA256_SIZE]) {
    fota_sha256_ctx ctx;
    // The early returns leak nothing, because init and update release the context themselves when
    // they fail.
    if (fota_sha256_init(&ctx) != 0) return -1;
    if (fota_sha256_update(&ctx, data, length) != 0) return -1;
    return fota_sha256_final(&ctx, out);
}

int fota_sha256_fd(int fd, uint64_t offset, uint64_t length, unsigned char out[FOTA_SHA256_SIZE]) {
    // The range must end within INT64_MAX, the limit of a signed 64-bit offset. Subtracting avoids
    // the wrap that offset + length could suffer.
    if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - offset)
        return -1;
    fota_sha256_ctx ctx;
    if (fota_sha256_init(&ctx) != 0) return -1;
    unsigned char buf[kChunk];
    while (length > 0) {
        size_t want = length < kChunk ? static_cast<size_t>(length) : kChunk;
        // pread leaves the descriptor's own position alone. A length of 100000 is read as 65536
        // and then 34464 bytes; shorter reads just add rounds.
        ssize_t n = pread(fd, buf, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // End of file before the whole range is read counts as a failure, so no digest of a
        // shorter range is returned.
        if (n <= 0 || fota_sha256_update(&ctx, buf, static_cast<size_t>(n)) != 0) {
            fota_sha256_release(&ctx);
            return -1;
        }
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    return fota_sha256_final(&ctx, out);
}

int fota_sha256_file(const char* path, unsigned char out[FOTA_SHA256_SIZE], uint64_t* o_size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    fota_sha256_ctx ctx;
    if (fota_sha256_init(&ctx) != 0) {
        close(fd);
        return -1;
    }
    unsigned char buf[kChunk];
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Here the end of the file is the normal finish, since no length was promised.
        if (n == 0) break;
        if (n < 0 || fota_sha256_update(&ctx, buf, static_cast<size_t>(n)) != 0) {
            fota_sha256_release(&ctx);
            close(fd);
            return -1;
        }
        total += static_cast<uint64_t>(n);
    }
    close(fd);
    if (o_size != nullptr) *o_size = total;
    return fota_sha256_final(&ctx, out);
}

void fota_sha256_hex(const unsigned char digest[FOTA_SHA256_SIZE], char out[2 * FOTA_SHA256_SIZE + 1]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < FOTA_SHA256_SIZE; ++i) {
        // High half first: the byte 0xa5 becomes "a5".
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0x0f];
    }
    out[2 * FOTA_SHA256_SIZE] = '\0';
}
