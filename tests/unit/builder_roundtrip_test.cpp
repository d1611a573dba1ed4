// A rootfs tree pair built into a package and carried out on the device by
// the agent's own file-level delta ends equal to the new tree, modes included.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fota/crypto.h"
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

// Each test writes an old and a new tree under kDir, packs them with pack::build_package and
// judges the result through the agent's own functions. One test copies the old tree to kLive,
// applies the rootfs member there and compares snapshots. Another parses the manifest and compares
// its sizes and hashes with the source files, and the last expects the build to throw for certain
// paths. SetUp clears both places and writes the version files, so a test only fills the rootfs
// directories. Record names are paths below rootfs with a leading slash, so a tree meant for kLive
// sits in rootfs/rt.
const std::string kDir = "/tmp/builder_roundtrip_test";
const std::string kLive = "/rt";  // where the records land on the device

// The assertions return from this helper only: after a failure the test is marked failed but its
// body goes on with the next call. The path needs a slash, because what stands before the last one
// is created as the parent directory.
void put(const std::string& path, const std::string& bytes, mode_t mode) {
    ASSERT_TRUE(make_dirs(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(write_file(path, bytes));
    // The mode is set explicitly because the umask trims the mode of a new file, and it comes
    // after the write because writing can clear a setuid bit such as the one in 04755.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Also serves for a directory that already exists, so a parent that put() created can be given its
// mode afterwards.
void dir(const std::string& path, mode_t mode) {
    ASSERT_TRUE(make_dirs(path));
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// kind, mode and content of every entry below root, by relative path
std::map<std::string, std::string> snapshot(const std::string& root, const std::string& rel = "") {
    std::map<std::string, std::string> out;
    std::string here = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(here.c_str());
    // A directory that cannot be opened adds nothing here; below the root, its own entry has
    // already been stored by the caller.
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Keys leave the root out, so trees at different places on disk can be compared directly.
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        // lstat describes a link itself, so a link to a directory is not descended into.
        lstat((root + "/" + child).c_str(), &st);
        char mode[16];
        // The mask keeps the setuid, setgid and sticky bits: 04755 becomes "4755" and 0644 becomes
        // "0644".
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (S_ISDIR(st.st_mode)) {
            out[child] = std::string("dir ") + mode;
            // The recursive call gets child as its prefix, so the keys it returns are already
            // relative to the top root and cannot clash with those stored here.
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
        // cp -a into an existing /rt would create /rt/rt instead of /rt, so nothing may be left
        // from an earlier run.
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
    // The 300 inserted bytes shift everything after offset 5000 but leave it otherwise equal,
    // which a patch can express briefly. substr(5000) throws if the program is shorter than that.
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
    // The put above created a, b and c as plain parents; only a is given its own mode here, so the
    // nested directories end with differing modes.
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
    // Checks the starting point: the device copy must equal the old tree before the delta runs, or
    // the final comparison would prove little.
    ASSERT_EQ(snapshot(kLive), snapshot(o));

    pack::BuildOptions opt;
    opt.old_dir = kDir + "/old";
    opt.new_dir = kDir + "/new";
    opt.output = FOTA_PACKAGE_PATH;
    pack::BuildSummary s = pack::build_package(opt);
    std::map<std::string, uint32_t> ops;
    // If a path has several records, the last one wins in this map.
    for (const pack::RootfsRecord& r : s.rootfs_records) ops[r.name] = r.operate;
    EXPECT_EQ(ops["/rt/bin/prog"], uint32_t{FILE_OP_MODIFY});
    // ADD does not imply that the path is new: this file is in both trees, and its record carries
    // the whole content.
    EXPECT_EQ(ops["/rt/noise.bin"], uint32_t{FILE_OP_ADD});
    // Despite its name, this operation is also the record for a regular file whose mode alone
    // changed.
    EXPECT_EQ(ops["/rt/etc/conf"], uint32_t{FILE_OP_MODIFY_DIR});
    // count() is used because operator[] would insert the missing name with the value 0.
    EXPECT_EQ(ops.count("/rt/same"), 0u);

    file_info info{};
    ASSERT_GT(wep_get_partfile_info(FOTA_PACKAGE_PATH, "rootfs", &info), 0);
    EXPECT_EQ(info.file_count, s.rootfs_records.size());
    // Offset and size select the rootfs member inside the package. The records hold absolute names
    // such as /rt/bin/prog, so this call changes the live tree under /rt.
    ASSERT_EQ(wep_fota_update_rootfs("rootfs", FOTA_PACKAGE_PATH, info.offset, info.size, info.file_count, 0), 0);
    EXPECT_EQ(snapshot(kLive), snapshot(n));
}

std::string sha(const std::string& bytes) {
    unsigned char d[FOTA_SHA256_SIZE];
    // EXPECT is used since ASSERT needs a function that returns void.
    EXPECT_EQ(fota_sha256(bytes.data(), bytes.size(), d), 0);
    return std::string(reinterpret_cast<const char*>(d), sizeof d);
}
// The length is passed explicitly because a digest may contain zero bytes, which would end a C
// string early.
std::string field(const unsigned char* d) { return std::string(reinterpret_cast<const char*>(d), FOTA_SHA256_SIZE); }

// A refused build leaves here as an exception; only the test that expects refusals catches it.
pack::BuildSummary build_trees(const std::string& out) {
    pack::BuildOptions opt;
    opt.old_dir = kDir + "/old";
    opt.new_dir = kDir + "/new";
    opt.output = out;
    return pack::build_package(opt);
}

// Every modify, add and delete of a regular file has its entry, in record
// order, with the hashes of the trees' own files.
TEST_F(BuilderRoundTrip, TheManifestHoldsTheHashesOfTheFilesTheRecordsChange) {
    // These trees have no rt level, so names come out as /bin/prog. That is harmless to the
    // running system because this test only reads the package and never applies it.
    const std::string o = kDir + "/old/rootfs", n = kDir + "/new/rootfs";
    std::string blob = noise(20000, 2);
    put(o + "/bin/prog", blob, 0755);  // modify
    put(n + "/bin/prog", blob.substr(0, 9000) + "edit" + blob.substr(9000), 0755);
    put(n + "/etc/new", "hello\n", 0644);  // add
    put(o + "/etc/old", "bye\n", 0644);    // delete
    put(o + "/gone/x", "x", 0644);         // deleted with its directory
    put(o + "/etc/mode", "same", 0644);    // chmod only: no entry
    put(n + "/etc/mode", "same", 0600);
    put(o + "/etc/target", "t", 0644);
    put(n + "/etc/target", "t", 0644);
    // The target exists unchanged in both trees, so following the link would find content to hash,
    // while the link itself is only in the old tree and therefore gets a delete record.
    ASSERT_EQ(symlink("target", (o + "/etc/link").c_str()), 0);  // a deleted link: no content, no entry

    pack::BuildSummary s = build_trees(FOTA_PACKAGE_PATH);
    file_info info{};
    ASSERT_GT(wep_get_partfile_info(FOTA_PACKAGE_PATH, FOTA_MANIFEST_MEMBER, &info), 0);
    std::string bytes = read_file(FOTA_PACKAGE_PATH).substr(static_cast<size_t>(info.offset), static_cast<size_t>(info.size));
    fota_manifest m;
    ASSERT_EQ(fota_manifest_parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &m, nullptr), 0);
    EXPECT_EQ(m.image_count, 0);  // the tree has entries, not an image hash
    ASSERT_NE(fota_manifest_find_member(&m, "rootfs"), nullptr);

    // recorded is the builder's own list cut down to the operations that carry file content; the
    // link is excluded by name because its delete record looks like that of a file.
    std::vector<std::string> recorded, listed;
    for (const pack::RootfsRecord& r : s.rootfs_records)
        if ((r.operate == FILE_OP_MODIFY || r.operate == FILE_OP_ADD || r.operate == FILE_OP_DELETE) &&
            r.name != "/etc/link")
            recorded.push_back(r.name);
    uint64_t pos = 0;
    fota_manifest_file f;
    // The loop ends on any result other than 1, so an early stop shows up afterwards as a listed
    // that is shorter than recorded.
    while (fota_manifest_next_file(&m, &pos, &f) == 1) {
        SCOPED_TRACE(f.name);
        listed.push_back(f.name);
        // The absent side of an add or delete has size 0 and a digest field of zero bytes, which
        // differs from the SHA-256 of empty content.
        const std::string zero(FOTA_SHA256_SIZE, '\0');
        std::string old_file = o + f.name, new_file = n + f.name;
        if (f.operate == FILE_OP_ADD) {
            EXPECT_EQ(f.old_size, 0u);
            EXPECT_EQ(field(f.old_sha256), zero);
        } else {
            EXPECT_EQ(f.old_size, read_file(old_file).size());
            EXPECT_EQ(field(f.old_sha256), sha(read_file(old_file)));
        }
        if (f.operate == FILE_OP_DELETE) {
            EXPECT_EQ(f.new_size, 0u);
            EXPECT_EQ(field(f.new_sha256), zero);
        } else {
            EXPECT_EQ(f.new_size, read_file(new_file).size());
            EXPECT_EQ(field(f.new_sha256), sha(read_file(new_file)));
        }
    }
    EXPECT_EQ(listed, recorded);
    // Spells the order out, so that two lists wrong in the same way cannot pass: deletes come
    // first, then the modify, then the add, although /bin/prog sorts before the others.
    EXPECT_EQ(listed, (std::vector<std::string>{"/gone/x", "/etc/old", "/bin/prog", "/etc/new"}));
}

// The builder refuses a record the agent would refuse, naming the path, and
// nothing else: an unchanged file under a mount, or a name that only starts
// like one, builds.
TEST_F(BuilderRoundTrip, RefusesRecordsOnPathsTheAgentRefuses) {
    struct Case {
        const char* label;
        std::vector<std::string> old_files, new_files;  // under the trees' roots
        const char* refused;                            // the path named; null: builds
    };
    // The path named depends on which record meets the check. With /tmp/keep in both trees, /tmp
    // itself has no record and the new file is named; for the delete, the file is named and not
    // the /mnt directory that disappears with it.
    const Case cases[] = {
        {"add_under_tmp", {}, {"/tmp/x"}, "/tmp"},  // its directory's record comes first
        {"add_into_kept_tmp", {"/tmp/keep"}, {"/tmp/keep", "/tmp/x"}, "/tmp/x"},
        {"add_under_cache", {}, {"/cache/wep_fota/update_status"}, "/cache"},
        {"delete_under_mnt", {"/mnt/imagefs/old"}, {}, "/mnt/imagefs/old"},
        {"add_under_dev", {}, {"/dev/mtd0"}, "/dev"},
        {"add_under_proc", {}, {"/proc/x"}, "/proc"},
        {"add_under_sys", {}, {"/sys/x"}, "/sys"},
        {"unchanged_under_tmp", {"/tmp/same"}, {"/tmp/same"}, nullptr},
        {"look_alikes", {}, {"/cachex/a", "/devices/b", "/tmpfile", "/etc/tmp/c"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const char* rel : {"old", "new"}) {
            // Every case starts from bare trees holding only etc, so files of the previous case
            // cannot add records.
            testutil::remove_tree(kDir + "/" + rel + "/rootfs");
            ASSERT_TRUE(make_dirs(kDir + "/" + rel + "/rootfs/etc"));
        }
        // Both sides get the same content and mode, so a path in both lists is an unchanged file.
        for (const std::string& f : c.old_files) put(kDir + "/old/rootfs" + f, "same", 0644);
        for (const std::string& f : c.new_files) put(kDir + "/new/rootfs" + f, "same", 0644);
        put(kDir + "/new/rootfs/etc/changed", "so the trees differ", 0644);
        // A package left by an earlier case that built would make the check for no output fail.
        std::remove((kDir + "/p").c_str());
        std::string error;
        try {
            build_trees(kDir + "/p");
        } catch (const std::runtime_error& e) {
            // An empty string after the try means that the build succeeded; exceptions of other
            // types are not caught and fail the test.
            error = e.what();
        }
        if (c.refused) {
            EXPECT_NE(error.find(std::string("rootfs path ") + c.refused), std::string::npos) << error;
            EXPECT_NE(error.find("lies on one of the device's own mounts"), std::string::npos) << error;
            EXPECT_FALSE(testutil::file_exists(kDir + "/p"));
        } else {
            EXPECT_EQ(error, "");
        }
    }
}
}  // namespace
