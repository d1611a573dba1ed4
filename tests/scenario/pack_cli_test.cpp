// The builder's program on the host (no device involved): keygen, a signed
// build and verify's exit status by key file, with the private key never in
// anything it prints.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fs_util.h"
#include "image_fixture.h"

using testutil::read_file;
using testutil::write_file;

namespace {

class PackCli : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = "/tmp/pack_cli_test." + std::to_string(getpid());
        testutil::remove_tree(dir_);
        for (const char* rel : {"old", "new"})
            ASSERT_TRUE(testutil::make_dirs(dir_ + "/" + rel + "/imagefs"));
        const std::string phy = testutil::noise(50000, 1);
        ASSERT_TRUE(write_file(dir_ + "/old/version", "WEP_V1\n"));
        ASSERT_TRUE(write_file(dir_ + "/new/version", "WEP_V2\n"));
        ASSERT_TRUE(write_file(dir_ + "/old/imagefs/evb_cpuphy.bin", phy));
        ASSERT_TRUE(write_file(dir_ + "/new/imagefs/evb_cpuphy.bin", testutil::revised(phy, 2)));
    }
    void TearDown() override { testutil::remove_tree(dir_); }

    // Exit status; everything printed is collected in dir_/out.
    int run(const std::string& args) {
        std::string cmd =
            std::string(FOTA_BINARY_DIR) + "/tools/wep_fota_pack " + args + " >>" + dir_ + "/out 2>&1";
        int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    std::string dir_;
};

TEST_F(PackCli, SignsVerifiesAndNeverPrintsThePrivateKey) {
    const std::string d = dir_;
    ASSERT_EQ(run("keygen " + d + "/k " + d + "/k.pub"), 0);
    ASSERT_EQ(run("keygen " + d + "/other " + d + "/other.pub"), 0);
    EXPECT_EQ(run("keygen " + d + "/k " + d + "/k3.pub"), 1);  // never replaces a key
    ASSERT_EQ(run("build " + d + "/old " + d + "/new -o " + d + "/s.package --sign " + d + "/k"), 0);
    ASSERT_EQ(run("build " + d + "/old " + d + "/new -o " + d + "/u.package"), 0);

    EXPECT_EQ(run("verify " + d + "/s.package --version WEP_V1 --pubkeys " + d + "/k.pub"), 0);
    EXPECT_EQ(run("verify " + d + "/s.package --version WEP_V1 --pubkeys " + d + "/other.pub"), 1);
    EXPECT_EQ(run("verify " + d + "/s.package --version WEP_V3 --pubkeys " + d + "/k.pub"), 1);
    EXPECT_EQ(run("inspect " + d + "/u.package --pubkeys " + d + "/k.pub"), 1);
    EXPECT_EQ(run("inspect " + d + "/u.package"), 0);
    EXPECT_EQ(run("inspect " + d + "/s.package"), 0);

    std::string pem = read_file(d + "/k");
    const std::string begin = "-----BEGIN PRIVATE KEY-----\n";
    ASSERT_EQ(pem.compare(0, begin.size(), begin), 0);
    std::string body = pem.substr(begin.size(), pem.find("\n-----END") - begin.size());
    ASSERT_GE(body.size(), 40u);
    std::string out = read_file(d + "/out");
    EXPECT_EQ(out.find(body.substr(0, 16)), std::string::npos);
    EXPECT_EQ(out.find(body.substr(body.size() - 16)), std::string::npos);
    EXPECT_NE(out.find(read_file(d + "/k.pub").substr(0, 64)), std::string::npos);  // the public key is shown
    EXPECT_NE(out.find("signature: good: signed by key 1 of " + d + "/k.pub"), std::string::npos);
    EXPECT_NE(out.find("signature: BAD: not signed by any of the 1 keys in " + d + "/other.pub"),
              std::string::npos);
    EXPECT_NE(out.find("check:     FAILED  manifest goes from \"WEP_V1\", the device runs \"WEP_V3\""),
              std::string::npos)
        << out;
}

}  // namespace
