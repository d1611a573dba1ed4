// A rootfs tree pair built into a package and carried out on the device by
// the agent's own file-level delta ends equal to the new tree, modes included.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>

#include "fota/package.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "package_builder.h"

using testutil::make_dirs;
using testutil::noise;
using testutil::read_file;
using testutil::write_file;

namespace {

const std::string kDir = "/tmp/builder_roundtrip_test";
const std::string kLive = "/rt";  // where the records land on the device

void put(const std::string& path, const std::string& bytes, mode_t mode) {
    ASSERT_TRUE(make_dirs(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(write_file(path, bytes));
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void dir(const std::string& path, mode_t mode) {
    ASSERT_TRUE(make_dirs(path));
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// kind, mode and content of every entry below root, by relative path
std::map<std::string, std::string> snapshot(const std::string& root, const std::string& rel = "") {
    std::map<std::string, std::string> out;
    std::string here = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(here.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        lstat((root + "/" + child).c_str(), &st);
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (S_ISDIR(st.st_mode)) {
            out[child] = std::string("dir ") + mode;
            for (auto& kv : snapshot(root, child)) out.insert(kv);
        } else {
            out[child] = std::string("file ") + mode + " " + read_file(root + "/" + child);
        }
    }
    closedir(d);
    return out;
}

class BuilderRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        testutil::remove_tree(kDir);
        testutil::remove_tree(kLive);
        ASSERT_TRUE(make_dirs(FOTA_WORK_DIR));
        for (const char* rel : {"old", "new"}) {
            std::string d = kDir + "/" + rel;
            ASSERT_TRUE(make_dirs(d + "/rootfs"));
            ASSERT_TRUE(write_file(d + "/version", std::string("WEP_") + rel + "\n"));
        }
    }
    void TearDown() override { testutil::remove_tree(kLive); }
};

TEST_F(BuilderRoundTrip, TheAgentsDeltaTurnsTheOldTreeIntoTheNewOne) {
    const std::string o = kDir + "/old/rootfs/rt", n = kDir + "/new/rootfs/rt";
    std::string prog = read_file("/bin/ls");
    std::string prog2 = prog.substr(0, 5000) + noise(300, 1) + prog.substr(5000);
    std::string blob = noise(20000, 2);

    dir(o, 0755);
    dir(n, 0755);
    put(o + "/bin/prog", prog, 0755);             // changed: modify with a patch
    put(n + "/bin/prog", prog2, 0755);
    put(o + "/noise.bin", blob, 0644);            // rewritten: the patch is no smaller
    put(n + "/noise.bin", noise(20000, 3), 0644);
    put(o + "/etc/conf", "key=1\n", 0644);        // mode only
    put(n + "/etc/conf", "key=1\n", 0600);
    put(o + "/etc/both", blob, 0644);             // mode and content
    put(n + "/etc/both", blob + "tail", 04755);
    dir(o + "/etc", 0755);                        // directory mode
    dir(n + "/etc", 0750);
    put(o + "/old.txt", "bye\n", 0644);           // deleted
    put(n + "/new.txt", "hello\n", 0640);         // added
    put(n + "/a/b/c/f", "deep\n", 0600);          // nested new directories
    dir(n + "/a", 0711);
    dir(n + "/a/b/empty", 0700);
    put(o + "/gone/x", "x", 0644);                // deleted directory with contents
    put(o + "/gone/sub/y", "y", 0644);
    put(o + "/emptied", blob, 0644);              // emptied file
    put(n + "/emptied", "", 0644);
    put(o + "/was_empty", "", 0644);              // empty old file gets content
    put(n + "/was_empty", blob.substr(0, 100), 0644);
    put(o + "/swap", "i was a file", 0644);       // file replaced by a directory
    put(n + "/swap/inner.txt", "now a dir", 0644);
    put(o + "/swap2/inside", "i was a dir", 0644);  // directory replaced by a file
    put(n + "/swap2", "now a file", 0600);
    put(o + "/same", blob, 0644);                 // untouched
    put(n + "/same", blob, 0644);

    ASSERT_EQ(std::system(("cp -a " + o + " " + kLive).c_str()), 0);
    ASSERT_EQ(snapshot(kLive), snapshot(o));

    pack::BuildOptions opt;
    opt.old_dir = kDir + "/old";
    opt.new_dir = kDir + "/new";
    opt.output = FOTA_PACKAGE_PATH;
    pack::BuildSummary s = pack::build_package(opt);
    std::map<std::string, uint32_t> ops;
    for (const pack::RootfsRecord& r : s.rootfs_records) ops[r.name] = r.operate;
    EXPECT_EQ(ops["/rt/bin/prog"], uint32_t{FILE_OP_MODIFY});
    EXPECT_EQ(ops["/rt/noise.bin"], uint32_t{FILE_OP_ADD});
    EXPECT_EQ(ops["/rt/etc/conf"], uint32_t{FILE_OP_MODIFY_DIR});
    EXPECT_EQ(ops.count("/rt/same"), 0u);

    file_info info{};
    ASSERT_GT(wep_get_partfile_info(FOTA_PACKAGE_PATH, "rootfs", &info), 0);
    EXPECT_EQ(info.file_count, s.rootfs_records.size());
    ASSERT_EQ(wep_fota_update_rootfs("rootfs", FOTA_PACKAGE_PATH, info.offset, info.size, info.file_count, 0), 0);
    EXPECT_EQ(snapshot(kLive), snapshot(n));
}

}  // namespace
