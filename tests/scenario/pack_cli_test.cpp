// The builder's program on the host (no device involved): its command lines
// with their exit statuses and first lines, the --json objects against the
// text, files that are no package, and keygen, a signed build and verify's
// exit status by key file, with the private key never in anything it prints.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fs_util.h"
#include "image_fixture.h"
#include "json_parse.h"
#include "package_writer.h"

using testutil::contains;
using testutil::read_file;
using testutil::write_file;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The words of a line, split at runs of spaces.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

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
        ASSERT_TRUE(write_file(dir_ + "/old/imagefs/nvrwall.bin", testutil::noise(3000, 3)));
        ASSERT_TRUE(write_file(dir_ + "/new/imagefs/nvrwall.bin", std::string(20000, 'n')));
    }
    void TearDown() override { testutil::remove_tree(dir_); }

    // Standard output and error apart; everything printed is also kept in all_.
    Outcome run(const std::string& args) {
        std::string cmd = std::string(FOTA_BINARY_DIR) + "/tools/wep_fota_pack " + args + " >" + dir_ +
                          "/stdout 2>" + dir_ + "/stderr </dev/null";
        int rc = std::system(cmd.c_str());
        Outcome r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(dir_ + "/stdout"), read_file(dir_ + "/stderr")};
        all_ += r.out + r.err;
        return r;
    }
    std::string dir_, all_;
};

TEST_F(PackCli, CommandLinesGiveTheirStatusAndFirstLine) {
    const std::string d = dir_;
    ASSERT_TRUE(testutil::make_dirs(d + "/outdir"));
    ASSERT_TRUE(write_file(d + "/empty", ""));
    ASSERT_TRUE(write_file(d + "/random", testutil::noise(100000, 7)));
    struct Row {
        std::string args;
        int status;
        bool on_stderr;      // the line checked is standard error's, else standard output's
        std::string starts;  // the first line starts so
    };
    const std::vector<Row> rows = {
        // usage errors
        {"", 2, true, "usage: wep_fota_pack COMMAND"},
        {"frobnicate", 2, true, "wep_fota_pack: unknown command \"frobnicate\""},
        {"build " + d + "/old " + d + "/new", 2, true, "wep_fota_pack build: build needs -o PACKAGE"},
        {"build --bogus " + d + "/old " + d + "/new -o x", 2, true, "wep_fota_pack build: unknown option --bogus"},
        {"build -o", 2, true, "wep_fota_pack build: option -o needs a value"},
        {"build " + d + "/old " + d + "/new -o x --jobs=zero", 2, true, "wep_fota_pack build: bad thread count: zero"},
        {"verify " + d + "/p", 2, true, "wep_fota_pack verify: verify needs PACKAGE --version V"},
        {"inspect --version=V1 " + d + "/p", 2, true, "wep_fota_pack inspect: unknown option --version=V1"},
        // help and version
        {"--version", 0, false, "wep_fota_pack 0."},
        {"--help", 0, false, "usage: wep_fota_pack COMMAND"},
        {"build --help", 0, false, "usage: wep_fota_pack build OLD NEW -o PACKAGE"},
        {"diff -h", 0, false, "usage: wep_fota_pack diff OLDFILE NEWFILE PATCH"},
        {"inspect --help", 0, false, "usage: wep_fota_pack inspect PACKAGE"},
        {"verify --help", 0, false, "usage: wep_fota_pack verify PACKAGE --version=V"},
        {"keygen --help", 0, false, "usage: wep_fota_pack keygen PRIVATE PUBLIC"},
        // missing or unwritable files: status 3, before any work
        {"inspect " + d + "/missing", 3, true,
         "wep_fota_pack inspect: error: cannot open " + d + "/missing: No such file or directory"},
        {"inspect " + d + "/bad\x1bname", 3, true, "wep_fota_pack inspect: error: cannot open " + d + "/bad\\x1bname"},
        {"verify " + d + "/missing --version V1", 3, true, "wep_fota_pack verify: error: cannot open " + d + "/missing"},
        {"inspect " + d + "/outdir", 3, true, "wep_fota_pack inspect: error: cannot read " + d + "/outdir: not a regular file"},
        {"diff " + d + "/missing " + d + "/random " + d + "/patch", 3, true,
         "wep_fota_pack diff: error: cannot open " + d + "/missing"},
        {"build " + d + "/old " + d + "/gone -o " + d + "/p", 3, true,
         "wep_fota_pack build: error: release " + d + "/gone is not a directory"},
        {"build --progress " + d + "/old " + d + "/new -o " + d + "/outdir", 3, true,
         "wep_fota_pack build: error: cannot write " + d + "/outdir: it is a directory"},
        {"build --progress " + d + "/old " + d + "/new -o " + d + "/nowhere/p", 3, true,
         "wep_fota_pack build: error: cannot write into " + d + "/nowhere: No such file or directory"},
        {"build --progress " + d + "/old " + d + "/new -o " + d + "/random/p", 3, true,
         "wep_fota_pack build: error: cannot write into " + d + "/random: not a directory"},
        // not a package
        {"inspect " + d + "/empty", 1, false, "not a package: the file is empty (0 bytes)"},
        {"inspect " + d + "/random", 1, false, "not a package: no package magic (the file starts with 0x"},
        {"verify " + d + "/random --version WEP_V1", 1, false, "not a package: no package magic"},
        // release pairs the builder refuses or warns about
        {"build " + d + "/old " + d + "/old -o " + d + "/same.package", 1, true,
         "wep_fota_pack build: error: no image the agent writes differs between " + d + "/old and " + d + "/old"},
        {"build " + d + "/new " + d + "/old -o " + d + "/down.package", 0, true,
         "warning: the new version \"WEP_V1\" orders before the old \"WEP_V2\": a downgrade"},
        {"build -q " + d + "/new " + d + "/old -o " + d + "/down.package", 0, true, "warning: the new version"},
        {"build --allow-downgrade " + d + "/new " + d + "/old -o " + d + "/down.package", 0, false,
         "package " + d + "/down.package: WEP_V2 -> WEP_V1, 3 members"},
        // success
        {"build " + d + "/old " + d + "/old --allow-empty -o " + d + "/same.package", 0, false,
         "package " + d + "/same.package: WEP_V1 -> WEP_V1, 1 members"},
        {"build " + d + "/old " + d + "/new --output=" + d + "/p", 0, false,
         "package " + d + "/p: WEP_V1 -> WEP_V2, 3 members"},
        {"build " + d + "/old " + d + "/new --output " + d + "/p -j 2 --profile=" +
             FOTA_SOURCE_DIR "/profile/default.profile",
         0, false,
         "package " + d + "/p: WEP_V1 -> WEP_V2"},
        {"inspect " + d + "/p", 0, false, "size:      "},
        {"verify --version=WEP_V1 " + d + "/p", 0, false, "size:      "},
        {"verify " + d + "/p --version WEP_V3", 1, false, "size:      "},
        {"diff " + d + "/old/imagefs/evb_cpuphy.bin " + d + "/new/imagefs/evb_cpuphy.bin " + d + "/patch", 0, true,
         "patch " + d + "/patch: "},
        {"diff -j2 " + d + "/old/imagefs/evb_cpuphy.bin " + d + "/new/imagefs/evb_cpuphy.bin " + d + "/patch", 0, true,
         "patch " + d + "/patch: "},
        {"diff --jobs=0 a b c", 2, true, "wep_fota_pack diff: bad thread count: 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        Outcome r = run(row.args);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        const std::string line = first_line(row.on_stderr ? r.err : r.out);
        EXPECT_EQ(line.compare(0, row.starts.size(), row.starts), 0) << line;
        // Whatever stops a build stops it before the work: no progress at all.
        if (row.status != 0) {
            EXPECT_FALSE(contains(r.err, "building")) << r.err;
        }
        if (row.status == 2) {
            EXPECT_TRUE(contains(r.err, "usage: ")) << r.err;
        }
    }
    // Only a written package is there afterwards, and the refused pair left none.
    EXPECT_FALSE(testutil::file_exists(d + "/same.package.tmp"));
    EXPECT_FALSE(testutil::file_exists(d + "/outdir/p"));
}

// What a file that is no package shows: the verdict, no table, no checksum
// of nothing, and no raw byte of it on the terminal.
TEST_F(PackCli, InspectJudgesTheHeadFirstAndPrintsOnlyText) {
    const std::string d = dir_;
    std::string junk = testutil::noise(70000, 9);
    junk[0] = '\x1b';
    testutil::PackageSpec huge;  // a sound magic, a member count that cannot fit
    huge.filetotal = 1892699936;
    huge.members.push_back({"a", "x", {}, {}, 0, 0});
    testutil::PackageSpec evil;  // a sound package whose names hold control bytes
    evil.version = "WEP_V1";
    evil.members.push_back({"evil\x1b[2J\x07name", "data", {}, {}, 0, 0});
    struct Case {
        std::string name, bytes, verdict;
    };
    const std::vector<Case> cases = {
        {"empty", "", "not a package: the file is empty (0 bytes)"},
        {"short", "\x88\x55\xaa\x55\x01", "not a package: the file is 5 bytes, shorter than the 68-byte package head"},
        {"random", junk, "not a package: no package magic (the file starts with 0x"},
        {"huge_count", testutil::build_package(huge), "not a package: the head gives 1892699936 members, whose table"},
        {"escaped_names", testutil::build_package(evil), "size:      "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(d + "/f", c.bytes));
        Outcome r = run("inspect " + d + "/f");
        EXPECT_EQ(r.status, c.name == "escaped_names" ? 0 : 1) << r.out << r.err;
        EXPECT_EQ(first_line(r.out).compare(0, c.verdict.size(), c.verdict), 0) << r.out;
        for (char ch : r.out + r.err)
            EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << "byte " << int(static_cast<unsigned char>(ch));
        if (c.name == "escaped_names") {
            EXPECT_TRUE(contains(r.out, "evil\\x1b[2J\\x07name")) << r.out;
            continue;
        }
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;  // verdict, the agent's verdict, result
        EXPECT_EQ(lines[1].compare(0, 14, "agent verdict "), 0) << lines[1];
        EXPECT_FALSE(contains(r.out, "Success")) << r.out;
        EXPECT_FALSE(contains(r.out, "(ok)")) << r.out;
        EXPECT_EQ(lines[2], "result: FAIL");
        JsonValue j = JsonReader::parse(run("inspect --json " + d + "/f").out);
        EXPECT_FALSE(j["package"].b);
        EXPECT_EQ(lines[0], "not a package: " + j["not_package"].s + " (" + std::to_string(c.bytes.size()) + " bytes)");
        EXPECT_TRUE(j["members"].items.empty());
        EXPECT_EQ(j["header"].kind, JsonValue::null);
        EXPECT_EQ(j["result"].s, "FAIL");
    }
}

// The --json objects parse and carry the figures the text shows.
TEST_F(PackCli, JsonCarriesTheFiguresOfTheText) {
    const std::string d = dir_;
    const std::string p = d + "/p";
    Outcome text = run("build " + d + "/old " + d + "/new -o " + p);
    ASSERT_EQ(text.status, 0) << text.err;
    Outcome json = run("build --json " + d + "/old " + d + "/new -o " + p);
    ASSERT_EQ(json.status, 0) << json.err;
    JsonValue b = JsonReader::parse(json.out);
    EXPECT_EQ(first_line(text.out), "package " + p + ": WEP_V1 -> WEP_V2, " + std::to_string(b["members"].items.size()) +
                                        " members, " + std::to_string(uint64_t(b["size"].n)) + " bytes");
    EXPECT_EQ(b["from"].s, "WEP_V1");
    EXPECT_EQ(b["to"].s, "WEP_V2");
    std::vector<std::string> rows = lines_of(text.out);
    ASSERT_GE(rows.size(), 3 + b["members"].items.size());
    for (size_t i = 0; i < b["members"].items.size(); ++i) {
        const JsonValue& m = b["members"][i];
        std::vector<std::string> w = words_of(rows[2 + i]);  // name kind... size full ratio
        SCOPED_TRACE(rows[2 + i]);
        ASSERT_GE(w.size(), 5u);
        EXPECT_EQ(w[0], m["name"].s);
        EXPECT_EQ(w[w.size() - 3], std::to_string(uint64_t(m["size"].n)));
        EXPECT_EQ(w[w.size() - 2], std::to_string(uint64_t(m["full_size"].n)));
        if (m["percent"].kind == JsonValue::null) {
            EXPECT_EQ(w.back(), "-");
        } else {
            EXPECT_NEAR(std::stod(w.back()), m["percent"].n, 0.006);
        }
    }
    EXPECT_FALSE(b["signed"].b);

    for (const std::string& cmd : {"inspect " + p, "verify " + p + " --version WEP_V1", "verify " + p + " --version V9"}) {
        SCOPED_TRACE(cmd);
        Outcome t = run(cmd);
        Outcome j = run(cmd + " --json");
        EXPECT_EQ(t.status, j.status);
        JsonValue v = JsonReader::parse(j.out);
        EXPECT_EQ(v["size"].n, static_cast<double>(b["size"].n));
        EXPECT_EQ(v["members"].items.size(), b["members"].items.size());
        std::vector<std::string> lines = lines_of(t.out);
        auto line_after = [&](const std::string& prefix) {
            for (const std::string& l : lines)
                if (l.compare(0, prefix.size(), prefix) == 0) return l.substr(prefix.size());
            return std::string("(no line " + prefix + ")");
        };
        char crc[16];
        std::snprintf(crc, sizeof crc, "0x%x", unsigned(v["header"]["crc"].n));
        EXPECT_EQ(line_after("crc:       ").compare(0, std::strlen(crc), crc), 0);
        EXPECT_TRUE(v["header"]["crc_ok"].b);
        EXPECT_EQ(line_after("version:   "), "\"" + v["header"]["version"].s + "\"");
        for (size_t i = 0; i < v["members"].items.size(); ++i) {
            const JsonValue& m = v["members"][i];
            EXPECT_EQ(m["name"].s, b["members"][i]["name"].s);  // the build's order
            EXPECT_EQ(m["size"].n, b["members"][i]["size"].n);
            bool listed = false;
            for (const std::string& l : lines) {
                std::vector<std::string> w = words_of(l);
                if (w.size() >= 7 && w[0] == m["name"].s && w[w.size() - 5] == std::to_string(int64_t(m["offset"].n)) &&
                    w[w.size() - 4] == std::to_string(int64_t(m["size"].n)))
                    listed = true;
            }
            EXPECT_TRUE(listed) << m["name"].s;
        }
        EXPECT_EQ(v["checks"].items.size(), size_t(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                      return l.compare(0, 10, "check:    ") == 0;
                  })));
        EXPECT_EQ(line_after("signature: "), v["signature"]["text"].s);
        EXPECT_EQ(lines.back(), "result: " + v["result"].s);
        EXPECT_EQ(v["passed"].b, t.status == 0);
        const std::string verdict = line_after("agent verdict ");
        if (v["agent"]["accepted"].b) {
            EXPECT_TRUE(contains(verdict, "): accepted")) << verdict;
        } else {
            EXPECT_TRUE(contains(verdict, "rejected: " + v["agent"]["reason"].s)) << verdict;
        }
    }
    JsonValue bad = JsonReader::parse(run("verify --json " + p + " --version V9").out);
    EXPECT_FALSE(bad["agent"]["accepted"].b);
    EXPECT_EQ(bad["agent"]["version"].s, "V9");
    EXPECT_TRUE(contains(bad["agent"]["reason"].s, "version")) << bad["agent"]["reason"].s;

    Outcome missing = run("inspect --json " + d + "/missing");
    EXPECT_EQ(missing.status, 3);
    JsonValue e = JsonReader::parse(missing.out);
    EXPECT_EQ(e["status"].n, 3);
    EXPECT_TRUE(contains(e["error"].s, "cannot open " + d + "/missing")) << e["error"].s;
}

// Progress goes to standard error only where asked for when it is no terminal.
TEST_F(PackCli, DiffProgressOnlyWhenAsked) {
    const std::string d = dir_;
    const std::string args = d + "/old " + d + "/new -o " + d + "/p";
    Outcome asked = run("build --progress " + args);
    ASSERT_EQ(asked.status, 0) << asked.err;
    EXPECT_TRUE(contains(asked.err, "cpuphy: 100% of the new image scanned")) << asked.err;
    EXPECT_TRUE(contains(asked.err, "cpuphy: building bsdiff member")) << asked.err;
    EXPECT_FALSE(contains(asked.err, "\r"));
    EXPECT_EQ(run("build " + args).err, "");
    EXPECT_EQ(run("build -q --progress " + args).err, "");
}

TEST_F(PackCli, SignsVerifiesAndNeverPrintsThePrivateKey) {
    const std::string d = dir_;
    ASSERT_EQ(run("keygen " + d + "/k " + d + "/k.pub").status, 0);
    ASSERT_EQ(run("keygen " + d + "/other " + d + "/other.pub").status, 0);
    EXPECT_EQ(run("keygen " + d + "/k " + d + "/k3.pub").status, 1);  // never replaces a key
    ASSERT_EQ(run("build " + d + "/old " + d + "/new -o " + d + "/s.package --sign " + d + "/k").status, 0);
    ASSERT_EQ(run("build " + d + "/old " + d + "/new -o " + d + "/u.package").status, 0);

    EXPECT_EQ(run("verify " + d + "/s.package --version WEP_V1 --pubkeys " + d + "/k.pub").status, 0);
    EXPECT_EQ(run("verify " + d + "/s.package --version WEP_V1 --pubkeys " + d + "/other.pub").status, 1);
    EXPECT_EQ(run("verify " + d + "/s.package --version WEP_V3 --pubkeys " + d + "/k.pub").status, 1);
    EXPECT_EQ(run("inspect " + d + "/u.package --pubkeys " + d + "/k.pub").status, 1);
    EXPECT_EQ(run("inspect " + d + "/u.package").status, 0);
    EXPECT_EQ(run("inspect " + d + "/s.package").status, 0);

    std::string pem = read_file(d + "/k");
    const std::string begin = "-----BEGIN PRIVATE KEY-----\n";
    ASSERT_EQ(pem.compare(0, begin.size(), begin), 0);
    std::string body = pem.substr(begin.size(), pem.find("\n-----END") - begin.size());
    ASSERT_GE(body.size(), 40u);
    const std::string& out = all_;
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
