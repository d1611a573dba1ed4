// Package verification against a plain read() of the same file, in one run:
// the container's checks against the read, and the whole "verify" with the
// manifest (every member hashed) against a read that hashes the same bytes.
// Verification reads /etc_ro/wep_version, so this runs inside a simulated
// device ("fota-sim exec --fresh -- verify_bench"); it builds a 64 MiB
// package for the device's own version.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fota/crypto.h"
#include "fota/dua.h"
#include "fota/log.h"
#include "fota/package.h"
#include "fota/paths.h"
#include "manifest.h"
#include "package_writer.h"

namespace {

// Writes a package of random members with a manifest, then times four functions over it in turn
// and prints two ratios of medians. verify is set against plain_read, and verify_with_manifest
// against read_and_hash, so each check is compared with a pass over the same file that does the
// matching basic work. The package must be complete before the first round, and stdout is
// redirected during the rounds and restored before the figures are printed. A rejected package
// ends the program with status 1.
const char* const kPackage = "/tmp/verify_bench.package";
const size_t kPackageBytes = 64u << 20;
const int kRounds = 7;

double seconds_of(void (*run)()) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The buffer is static, so only the first call, the untimed warm-up, pays for allocating it.
void plain_read() {
    static std::vector<unsigned char> block(1u << 20);
    int fd = open(kPackage, O_RDONLY);
    if (fd < 0) std::exit(1);
    while (read(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
}

void read_and_hash() {
    static std::vector<unsigned char> block(1u << 20);
    int fd = open(kPackage, O_RDONLY);
    if (fd < 0) std::exit(1);
    fota_sha256_ctx ctx;
    if (fota_sha256_init(&ctx) != 0) std::exit(1);
    ssize_t n;
    // Hashes exactly the n bytes each read returned, as the last block is usually shorter than the
    // buffer.
    while ((n = read(fd, block.data(), block.size())) > 0)
        fota_sha256_update(&ctx, block.data(), static_cast<size_t>(n));
    unsigned char out[FOTA_SHA256_SIZE];
    fota_sha256_final(&ctx, out);
    close(fd);
}

void verify_with_manifest() {
    if (wep_verify_package(kPackage) != 0) {
        fprintf(stderr, "verify_bench: the package was rejected\n");
        std::exit(1);
    }
}

void verify() {
    if (wep_package_size_verify(kPackage) != 0) {
        fprintf(stderr, "verify_bench: the package was rejected\n");
        std::exit(1);
    }
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty; 7 rounds
// give index 3, the middle one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    char* version = nullptr;
    int version_len = 0;
    // The version is read from the device because the package has to be made for it. The returned
    // buffer is freed below, once the strings have copied it.
    if (read_key_value(FOTA_VERSION_FILE_PATH, FOTA_VERSION_KEY, &version, &version_len) != 1 ||
        version == nullptr) {
        fprintf(stderr, "verify_bench: no device version; run it inside fota-sim exec --fresh\n");
        return 2;
    }
    testutil::PackageSpec pkg;
    pkg.version = version;
    pack::Manifest manifest;
    manifest.from_version = version;
    manifest.to_version = std::string(version) + "-next";
    free(version);
    // A fixed seed gives the same package contents in every run.
    std::mt19937 rng(42);
    // Shares out what is left of 64 MiB among four members: (67108864 - 68 - 1360 - 4096) / 4 =
    // 16775835 bytes each. The factor 5 counts the manifest along with the four.
    const size_t member_bytes = (kPackageBytes - 68 - 272 * 5 - 4096) / 4;
    pkg.members.push_back({});  // the manifest, filled in below
    for (int i = 0; i < 4; ++i) {
        testutil::PackageMember m;
        m.name = "member" + std::to_string(i);
        m.data.resize(member_bytes);
        for (char& c : m.data) c = static_cast<char>(rng());
        // The hash must be taken before the member is moved into the package.
        manifest.members.push_back(
            {m.name, pack::sized_hash(reinterpret_cast<const unsigned char*>(m.data.data()), m.data.size())});
        pkg.members.push_back(std::move(m));
    }
    // Encoded only now, when the manifest holds the hashes of all four members; the empty first
    // entry kept its place at the front.
    std::vector<unsigned char> encoded = pack::encode_manifest(manifest);
    pkg.members[0].name = FOTA_MANIFEST_MEMBER;
    pkg.members[0].data.assign(encoded.begin(), encoded.end());
    if (!testutil::write_package(kPackage, pkg)) return 1;
    if (kvo_open_message_file(&g_log_info, "/tmp/verify_bench_log", 0) != 0) return 1;

    // The verifier's console lines would drown the figures.
    fflush(stdout);
    int saved_out = dup(1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    std::vector<double> verify_s, read_s, full_s, hashed_s;
    plain_read();  // warm the page cache
    // All four run in every round, so a passing load on the machine touches both sides of each
    // ratio.
    for (int r = 0; r < kRounds; ++r) {
        read_s.push_back(seconds_of(plain_read));
        verify_s.push_back(seconds_of(verify));
        hashed_s.push_back(seconds_of(read_and_hash));
        full_s.push_back(seconds_of(verify_with_manifest));
        // Empties the verifier's buffered lines into /dev/null before stdout is restored.
        fflush(stdout);
    }
    dup2(saved_out, 1);
    close(null_fd);
    close(saved_out);
    close_and_release_message_file();
    unlink(kPackage);

    double v = median(verify_s), rd = median(read_s), f = median(full_s), h = median(hashed_s);
    printf(
        "verify_bench: verify/read ratio %.2f (verify %.1f ms, read %.1f ms, 64 MiB, median of %d; goal <= "
        "1.3)\n",
        v / rd, v * 1e3, rd * 1e3, kRounds);
    printf(
        "verify_bench: verify with manifest/(read + SHA-256) ratio %.2f (%.1f ms against %.1f ms; goal <= "
        "1.1)\n",
        f / h, f * 1e3, h * 1e3);
    return 0;
}
