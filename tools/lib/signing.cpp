/*
 * Creates Ed25519 key pairs and signs messages with a private key kept in a PEM file. Reading a
 * key goes through one function that tests the file's type and mode before its contents, and both
 * the key check and the signing use it. A new pair is written as two files, the private key in PEM
 * and the public key as a line of hex digits. OpenSSL objects are held in owning pointers, so a
 * throw on the way releases them.
 */
#include "signing.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "file_bytes.h"

namespace pack {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Key bytes are wiped before the memory is given back.
struct SecretBuffer {
    std::vector<unsigned char> bytes;
    ~SecretBuffer() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Builds its message from errno, so it suits only failures of system calls that set it.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw IoError(what + " " + path + ": " + std::strerror(errno));
}

void write_all(int fd, const unsigned char* p, size_t n, const std::string& path) {
    // One write may take only part of the data, so the loop goes on from where it stopped. An
    // interrupted call is repeated; a result of 0 counts as failure, as it could otherwise repeat
    // without end.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) fail("cannot write", path);
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// A new file, created with the given mode whatever the umask says.
void write_new_file(const std::string& path, const unsigned char* p, size_t n, mode_t mode) {
    // O_EXCL makes creation fail when the path exists, even as a symbolic link, so an existing key
    // is not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) throw std::runtime_error("will not replace " + path);
    if (fd < 0) fail("cannot create", path);
    if (::fchmod(fd, mode) != 0) {
        ::close(fd);
        fail("cannot set the mode of", path);
    }
    write_all(fd, p, n, path);
    // fsync comes first so that an error in storing the data is reported instead of being lost
    // after the close.
    if (::fsync(fd) != 0 || ::close(fd) != 0) fail("cannot write", path);
}

PublicKey raw_public_key(EVP_PKEY* key) {
    PublicKey pub{};
    size_t n = pub.size();
    // n goes in as the room available and comes back as the length written; both it and the return
    // value must be right.
    if (EVP_PKEY_get_raw_public_key(key, pub.data(), &n) != 1 || n != pub.size())
        throw std::runtime_error("cannot read the Ed25519 public key");
    return pub;
}

Pkey read_private_key(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("cannot open the signing key", path);
    struct stat st {};
    // Type and mode are read from the open descriptor, not the path, so they belong to the very
    // file that is read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("signing key " + path + " is not a regular file");
    }
    // Any permission bit for group or others refuses the key: 0640 leaves 040 and fails, while
    // 0600 and 0400 leave 0.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw std::runtime_error("signing key " + path + " is open to others (mode " + mode +
                                 "); chmod 600 it first");
    }
    SecretBuffer text;
    // One spare byte lets the end of the file show without growing the buffer: 119 bytes get 120,
    // and the next read returns 0.
    text.bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
        ssize_t r = ::read(fd, text.bytes.data() + got, text.bytes.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ::close(fd);
            fail("cannot read the signing key", path);
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
        if (got == text.bytes.size()) text.bytes.resize(got * 2);
    }
    ::close(fd);
    // The BIO reads from text without copying it, so text has to outlive it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.bytes.data(), static_cast<int>(got)));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw std::runtime_error("signing key " + path + " is not an Ed25519 private key in PEM form");
    return key;
}

}  // namespace

std::string public_key_line(const PublicKey& key) {
    static const char digits[] = "0123456789abcdef";
    std::string line;
    for (unsigned char b : key) {
        line.push_back(digits[b >> 4]);
        line.push_back(digits[b & 0x0f]);
    }
    return line;
}

PublicKey generate_keypair(const std::string& private_path, const std::string& public_path) {
    if (private_path == public_path)
        throw std::runtime_error("the private and the public key need two files");
    struct stat st {};
    // Both paths are tested before a key is made, so an existing public key file does not leave a
    // new private key without its partner. The exclusive create still catches a file that appears
    // later.
    for (const std::string& path : {private_path, public_path})
        if (::lstat(path.c_str(), &st) == 0) throw std::runtime_error("will not replace " + path);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw std::runtime_error("Ed25519 key generation failed");
    // Takes ownership at once, so the throws below free the key.
    Pkey key(raw);
    PublicKey pub = raw_public_key(key.get());

    // Secure-heap BIO: the PEM text is wiped when freed.
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot encode the private key");
    char* pem = nullptr;
    // pem points into the BIO's own memory and is valid only while bio lives; it must not be freed
    // separately.
    long n = BIO_get_mem_data(bio.get(), &pem);
    if (n <= 0 || pem == nullptr) throw std::runtime_error("cannot encode the private key");
    write_new_file(private_path, reinterpret_cast<const unsigned char*>(pem), static_cast<size_t>(n), 0600);
    std::string line = public_key_line(pub) + "\n";
    write_new_file(public_path, reinterpret_cast<const unsigned char*>(line.data()), line.size(), 0644);
    return pub;
}

void check_signing_key(const std::string& private_path) {
    // The key is dropped at once; what counts is that reading it throws under the same conditions
    // as signing would.
    read_private_key(private_path);
}

Signature sign_with_key_file(const std::string& private_path, const std::vector<unsigned char>& message,
                             PublicKey* public_key) {
    Pkey key = read_private_key(private_path);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Signature sig{};
    size_t n = sig.size();
    // Ed25519 does its own hashing, so the digest argument is null and the whole message is passed
    // in one call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != sig.size())
        throw std::runtime_error("Ed25519 signing failed");
    // Set only after signing has succeeded, so a failure leaves the caller's value untouched.
    if (public_key) *public_key = raw_public_key(key.get());
    return sig;
}

}  // namespace pack
