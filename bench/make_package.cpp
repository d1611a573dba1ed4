// A package for the verification benchmarks, laid out as the builder writes
// one: a manifest with every member's size and SHA-256, then four members of
// random bytes, SIZE MiB in all, for a device running VERSION.
//   bench_package PATH SIZE_MIB VERSION
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "fota/package.h"
#include "manifest.h"
#include "package_writer.h"

int main(int argc, char** argv) {
    if (argc != 4 || std::atoi(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: bench_package PATH SIZE_MIB VERSION\n");
        return 2;
    }
    const size_t total = static_cast<size_t>(std::atoi(argv[2])) << 20;
    testutil::PackageSpec pkg;
    pkg.version = argv[3];
    pack::Manifest manifest;
    manifest.from_version = argv[3];
    manifest.to_version = std::string(argv[3]) + "-next";
    // The header, the table and the manifest take a few KiB of the total.
    const size_t member_bytes = (total - 68 - 272 * 5 - 4096) / 4;
    std::mt19937_64 rng(42);
    pkg.members.push_back({});
    for (int i = 0; i < 4; ++i) {
        testutil::PackageMember m;
        m.name = "member" + std::to_string(i);
        m.data.resize(member_bytes);
        for (size_t at = 0; at < member_bytes; at += 8) {
            const uint64_t v = rng();
            std::memcpy(&m.data[at], &v, std::min<size_t>(8, member_bytes - at));
        }
        manifest.members.push_back(
            {m.name, pack::sized_hash(reinterpret_cast<const unsigned char*>(m.data.data()), m.data.size())});
        pkg.members.push_back(std::move(m));
    }
    const std::vector<unsigned char> encoded = pack::encode_manifest(manifest);
    pkg.members[0].name = FOTA_MANIFEST_MEMBER;
    pkg.members[0].data.assign(encoded.begin(), encoded.end());
    return testutil::write_package(argv[1], pkg) ? 0 : 1;
}
