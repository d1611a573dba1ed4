// Ed25519 package signatures: the device's public key file and the check.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "fota/crypto.h"
#include "init.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// One line without its '\n': blank or comment → 0, a key → 1, else -1.
int parse_line(const char* p, size_t n, unsigned char key[FOTA_ED25519_KEY_SIZE]) {
    size_t i = 0;
    while (i < n && is_blank(p[i])) ++i;
    if (i == n || p[i] == '#') return 0;
    for (int k = 0; k < FOTA_ED25519_KEY_SIZE; ++k) {
        // Too few digits make the whole line an error. The subtraction cannot wrap, since i never
        // passes n.
        if (n - i < 2) return -1;
        int hi = hex_value(p[i]), lo = hex_value(p[i + 1]);
        if (hi < 0 || lo < 0) return -1;
        // The pair "3f" gives 3 << 4 | 15, which is 63.
        key[k] = static_cast<unsigned char>(hi << 4 | lo);
        i += 2;
    }
    // After the key: blanks, then nothing or a comment.
    if (i < n && !is_blank(p[i])) return -1;
    while (i < n && is_blank(p[i])) ++i;
    return i == n || p[i] == '#' ? 1 : -1;
}

// These deleters let unique_ptr free the libcrypto objects on every return path of signed_by.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A failure inside libcrypto gives false just like a wrong signature, so the caller cannot tell
// them apart and treats both as not signed.
bool signed_by(const unsigned char key[FOTA_ED25519_KEY_SIZE], const unsigned char* message, size_t length,
               const unsigned char signature[FOTA_ED25519_SIG_SIZE]) {
    if (!fota_crypto_ready()) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, FOTA_ED25519_KEY_SIZE));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // Ed25519 hashes internally: no digest is named.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means valid; 0 and negative values are both failures, so the result must not be
    // tested as a plain truth value.
    return EVP_DigestVerify(ctx.get(), signature, FOTA_ED25519_SIG_SIZE, message, length) == 1;
}

}  // namespace

// One malformed line, or one key too many, rejects the whole text. The reported line counts from
// 1, and 0 means that no key was found at all. After an error, out may still hold keys from
// earlier lines.
int fota_parse_pubkeys(const char* text, size_t length, fota_pubkeys* out, int* o_line) {
    std::memset(out, 0, sizeof *out);
    int line = 0;
    size_t at = 0;
    while (at < length) {
        ++line;
        const char* end = static_cast<const char*>(std::memchr(text + at, '\n', length - at));
        size_t n = end ? static_cast<size_t>(end - (text + at)) : length - at;
        // A line that fails halfway may have filled part of this buffer, so a key is copied to out
        // only once its line is accepted.
        unsigned char key[FOTA_ED25519_KEY_SIZE];
        int r = parse_line(text + at, n, key);
        if (r < 0 || (r == 1 && out->count == FOTA_PUBKEYS_MAX)) {
            if (o_line) *o_line = line;
            return -1;
        }
        if (r == 1) std::memcpy(out->key[out->count++], key, FOTA_ED25519_KEY_SIZE);
        at += n + (end ? 1 : 0);
    }
    if (out->count == 0) {
        if (o_line) *o_line = 0;
        return -1;
    }
    return 0;
}

int fota_load_pubkeys(const char* path, fota_pubkeys* out) {
    std::memset(out, 0, sizeof *out);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // A missing file is no error: the result is 0 with an empty key set. Loaded keys give 1; an
    // unreadable, oversized or malformed file gives -1.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    // One byte more than allowed shows a file that is too large.
    char text[FOTA_PUBKEYS_FILE_MAX + 1];
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, text + got, sizeof text - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        // Stopping at a full buffer also avoids a read of zero bytes, which would look like the
        // end of the file.
        if (n == 0 || (got += static_cast<size_t>(n)) == sizeof text) break;
    }
    close(fd);
    if (got > FOTA_PUBKEYS_FILE_MAX) return -1;
    return fota_parse_pubkeys(text, got, out, nullptr) == 0 ? 1 : -1;
}

int fota_ed25519_verify(const fota_pubkeys* keys, const unsigned char* message, size_t length,
                        const unsigned char signature[FOTA_ED25519_SIG_SIZE], int* o_index) {
    // Keys are tried in file order and the first match supplies the index. An empty set accepts
    // nothing and returns -1.
    for (int i = 0; i < keys->count && i < FOTA_PUBKEYS_MAX; ++i) {
        if (signed_by(keys->key[i], message, length, signature)) {
            if (o_index) *o_index = i;
            return 0;
        }
    }
    return -1;
}
