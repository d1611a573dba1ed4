// The inspector reads a package in passes side by side, one per member: the
// sum it computes and the hashes it checks must be those of the whole file
// however the members lie (overlapping, over the head and table, with gaps,
// outside the file).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fota/package.h"
#include "fota/records.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "manifest.h"
#include "package_inspector.h"
#include "package_writer.h"

namespace {

const std::string kPath = "/tmp/package_inspect_test.package";

pack::SizedHash hash_of(const std::string& bytes) {
    return pack::sized_hash(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// A manifest listing the members' content as they lie in the file.
std::string manifest_for(const std::string& bytes, const std::vector<testutil::PackageMember>& members) {
    pack::Manifest m{"WEP_V1", "WEP_V2", {}, {}, {}};
    for (size_t i = 1; i < members.size(); ++i) {
        file_info e{};
        decode_file_info(reinterpret_cast<const unsigned char*>(bytes.data()) + FOTA_HEAD_INFO_SIZE +
                             FOTA_FILE_INFO_SIZE * i,
                         &e);
        m.members.push_back({members[i].name, hash_of(bytes.substr(size_t(e.offset), size_t(e.size)))});
    }
    std::vector<unsigned char> encoded = pack::encode_manifest(m);
    return std::string(encoded.begin(), encoded.end());
}

TEST(PackageInspect, SumAndHashesCoverTheWholeFileOnce) {
    const std::string a = testutil::noise(300000, 1), b = testutil::noise(70000, 2);
    struct Layout {
        const char* name;
        std::vector<testutil::PackageMember> members;  // after the manifest, filled in below
        std::string trailer;
    };
    const std::vector<Layout> layouts = {
        {"back_to_back", {{"a", a, {}, {}, 0, 0}, {"b", b, {}, {}, 0, 0}}, ""},
        {"gap_after", {{"a", a, {}, {}, 0, 0}, {"b", b, {}, {}, 0, 0}}, testutil::noise(5000, 3)},
        // b lies inside a, c over the member table
        {"overlapping", {{"a", a, {}, {}, 0, 0}, {"b", "", 1000, {}, 0, 0}, {"c", "", 500, FOTA_HEAD_INFO_SIZE, 0, 0}}, ""},
        // b claims bytes past the end: left out of every pass
        {"outside", {{"a", a, {}, {}, 0, 0}, {"b", "", 2000000, 100, 0, 0}}, "tail"},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        testutil::PackageSpec pkg;
        pkg.version = "WEP_V1";
        pkg.members.push_back({FOTA_MANIFEST_MEMBER, "", {}, {}, 0, 0});
        for (const testutil::PackageMember& m : l.members) pkg.members.push_back(m);
        pkg.trailer = l.trailer;
        // The overlapping member b sits inside a; place it there once a's offset is known.
        if (std::string(l.name) == "overlapping")
            pkg.members[2].offset = static_cast<int32_t>(testutil::member_data_offset(pkg, 1) + 5000);
        // Two rounds: the manifest's size moves every offset after it.
        for (int round = 0; round < 2; ++round)
            pkg.members[0].data = manifest_for(testutil::build_package(pkg), pkg.members);
        const std::string bytes = testutil::build_package(pkg);
        ASSERT_TRUE(testutil::write_file(kPath, bytes));

        pack::Inspection in = pack::inspect_package(kPath, std::nullopt);
        EXPECT_EQ(in.not_package, "");
        EXPECT_EQ(in.computed_crc, testutil::package_checksum(bytes.substr(FOTA_HEAD_INFO_SIZE)));
        EXPECT_EQ(in.crc, in.computed_crc);
        bool outside = std::string(l.name) == "outside";
        EXPECT_EQ(in.accepted, !outside) << in.failure;
        for (const pack::Check& c : in.checks)
            EXPECT_TRUE(c.ok || (outside && c.text == "member b: outside the file")) << c.text;
        EXPECT_EQ(in.passed(), !outside);
    }
}

}  // namespace
