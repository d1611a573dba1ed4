// make_release: writes the demo's deterministic firmware releases.
//
//   make_release OUT_DIR 1|2|3 --profile FILE [--agent PATH]
//
// Release 1 is the factory firmware; release 2 changes every image the agent
// updates (boot loader and kloader partition images, the image files, the
// recovery program, the root filesystem tree: modified, added, deleted and
// re-moded files and directories); release 3 changes every image of release 2
// again, with other files of the tree. The same arguments always give the same
// bytes. Layout: docs/package-format.md. With --agent the recovery program is
// that agent with text appended that names each release (it stays a program
// this host can run, so the simulated recovery system can run what the package
// installed); without it, firmware-like bytes.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// The constructor folds the seed string into 64 bits and next() steps that state by xorshift.
// Unsigned 64-bit arithmetic wraps the same way on any host, so equal seeds give equal streams.
struct Rng {
    uint64_t s;
    explicit Rng(const std::string& seed) : s(1469598103934665603ull) {
        for (unsigned char c : seed) s = (s ^ c) * 1099511628211ull;
        // Zero is a fixed point of the shifts and XORs in next(): from it the stream would be 0
        // forever.
        if (!s) s = 1;
    }
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Yields 0 to n - 1 and uses up one draw; n must not be 0, since it is the divisor.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// Does not return: the exception travels up to main. The reason comes from errno, so call it
// directly after the call that failed.
void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Creates one level only, so the parent must exist already. A directory that is already there is
// accepted and just gets the new mode.
void make_dir(const std::string& path, mode_t mode = 0755) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir " + path);
    // mkdir filters its mode through the umask; chmod sets the exact bits, also on a directory
    // that existed before.
    if (::chmod(path.c_str(), mode) != 0) fail("chmod " + path);
}

void put(const std::string& path, const Bytes& data, mode_t mode = 0644) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // The flush pushes buffered bytes out inside this test, so a full disk shows up here and not
    // unnoticed in close().
    if (!f.write(data.data(), static_cast<std::streamsize>(data.size())) || !f.flush()) fail("write " + path);
    f.close();
    // The mode is set once the content is written, so a read-only mode such as 0444 does not
    // hinder writing a new file.
    if (::chmod(path.c_str(), mode) != 0) fail("chmod " + path);
}

Bytes slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) fail("read " + path);
    std::ostringstream s;
    // For an empty file this inserts nothing and sets the failbit of s; str() then still gives the
    // empty string that is wanted.
    s << f.rdbuf();
    return s.str();
}

// Machine-code-like bytes: words drawn from a small vocabulary, so the image
// compresses and diffs the way firmware does.
Bytes firmware(const std::string& name, size_t size) {
    // The size does not influence the draws, so for one name a shorter image is a prefix of a
    // longer one.
    Rng r(name);
    std::vector<uint32_t> vocab(96);
    for (auto& w : vocab) w = static_cast<uint32_t>(r.next());
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        uint32_t w = vocab[r.below(vocab.size())];
        // About one word in eight has its low 16 bits scrambled while the high half stays, which
        // gives near-repeats beside the exact repeats.
        if (r.below(8) == 0) w ^= static_cast<uint32_t>(r.next()) & 0xFFFF;
        // Low byte first, whatever the host order. The size test cuts the last word short: 300 *
        // 1024 + 517 = 307717 bytes are 76929 whole words and one byte.
        for (int i = 0; i < 4 && out.size() < size; ++i) out.push_back(static_cast<char>(w >> (8 * i)));
    }
    return out;
}

// Build `generation` of an image from the one before: a few changed spots, an
// inserted and a removed stretch.
Bytes rebuild(const Bytes& old, const std::string& name, int generation) {
    // The generation is part of the seed, so generations 2 and 3 change different spots. The input
    // must be longer than 64 bytes, or the subtraction below wraps or leaves a zero divisor.
    Rng r(name + "/v" + std::to_string(generation));
    Bytes out = old;
    for (int i = 0; i < 24; ++i) {
        size_t at = r.below(out.size() - 64);
        // The bound is drawn anew on each pass, so a run has at least 4 and at most 31 bytes,
        // inside the 64 kept free at the end. Drawing it once before the loop would change the
        // output of each rebuild.
        for (size_t k = 0; k < 4 + r.below(28); ++k) out[at + k] = static_cast<char>(r.next());
    }
    size_t cut = r.below(out.size() / 2);
    // Removes 1024 to 3071 bytes starting in the first half; erase stops at the end of a short
    // image.
    out.erase(cut, 1024 + r.below(2048));
    // Inserts 4096 to 12287 bytes. Their seed leaves out the generation, so two generations of one
    // image insert the same bytes up to the shorter length.
    out.insert(r.below(out.size()), firmware(name + "/insert", 4096 + r.below(8192)));
    return out;
}

Bytes with_version(Bytes image, const std::string& version) {
    std::string tag = "\nbuild " + version + "\n";
    // Overwrites in place, so the size stays: for "WEP_V1.0.0" the tag has 18 bytes and covers
    // offsets 64 to 81. An image shorter than 64 bytes makes replace throw.
    image.replace(64, tag.size(), tag);
    return image;
}

// config_text draws its index with a literal 16, the length of this table; change both together.
const char* const kWords[] = {"enable", "disable", "timeout", "retry", "interval", "band", "apn", "mtu",
                              "dns",    "route",   "level",   "port",  "mode",     "path", "limit", "cache"};

// Advances the caller's generator, so one more line or call shifts the text of everything drawn
// from r afterwards.
Bytes config_text(Rng& r, const std::string& title, size_t lines) {
    std::string s = "# " + title + "\n";
    for (size_t i = 0; i < lines; ++i)
        s += std::string(kWords[r.below(16)]) + "_" + std::to_string(r.below(40)) + "=" + std::to_string(r.below(100000)) +
             "\n";
    return s;
}

struct TreeFile {
    std::string path;
    Bytes data;
    mode_t mode;
};

// The factory tree: a few hundred small files under directories that a
// device's root filesystem carries beside its system directories.
std::vector<std::string> tree_dirs() {
    // Parents stand before their children, because run() creates the directories in list order and
    // make_dir makes one level at a time.
    return {"etc_ro",        "etc_ro/init.d", "etc_ro/ppp",   "www",          "www/js",       "www/css",
            "www/img",       "www/lang",      "opt",          "opt/app",      "opt/app/bin",  "opt/app/lib",
            "opt/app/conf",  "opt/app/share", "var",          "var/lib",      "var/lib/misc", "share",
            "share/certs",   "share/tones",   "share/legacy", "home",         "home/admin"};
}

// Text files and random sizes share the one stream r, whereas binary contents are seeded by their
// own names. Adding or reordering entries therefore changes later files, and also the positions by
// which updated_tree and third_tree pick files.
std::vector<TreeFile> factory_tree(const std::string& version) {
    std::vector<TreeFile> files;
    Rng r("rootfs");
    files.push_back({"etc_ro/wep_version", "wep_version=" + version + "\n", 0644});
    for (int i = 0; i < 40; ++i)
        files.push_back({"etc_ro/conf_" + std::to_string(i) + ".cfg", config_text(r, "conf " + std::to_string(i), 8 + r.below(40)), 0644});
    for (int i = 0; i < 24; ++i)
        files.push_back({"etc_ro/init.d/S" + std::to_string(10 + i) + "svc",
                         "#!/bin/sh\n# service " + std::to_string(i) + "\n" + config_text(r, "env", 6), 0755});
    for (int i = 0; i < 6; ++i) files.push_back({"etc_ro/ppp/peer" + std::to_string(i), config_text(r, "peer", 10), 0600});
    for (int i = 0; i < 50; ++i)
        files.push_back({"www/page" + std::to_string(i) + ".html",
                         "<html><body>\n" + config_text(r, "page", 20 + r.below(60)) + "</body></html>\n", 0644});
    for (int i = 0; i < 30; ++i)
        files.push_back({"www/js/mod" + std::to_string(i) + ".js", config_text(r, "js", 30 + r.below(80)), 0644});
    for (int i = 0; i < 12; ++i) files.push_back({"www/css/s" + std::to_string(i) + ".css", config_text(r, "css", 25), 0644});
    for (int i = 0; i < 30; ++i)
        files.push_back({"www/img/i" + std::to_string(i) + ".png", firmware("img" + std::to_string(i), 600 + r.below(3000)), 0644});
    for (int i = 0; i < 10; ++i) files.push_back({"www/lang/l" + std::to_string(i) + ".txt", config_text(r, "lang", 40), 0644});
    for (int i = 0; i < 16; ++i)
        files.push_back({"opt/app/bin/tool" + std::to_string(i), firmware("tool" + std::to_string(i), 4000 + r.below(12000)), 0755});
    for (int i = 0; i < 14; ++i)
        files.push_back({"opt/app/lib/lib" + std::to_string(i) + ".so", firmware("lib" + std::to_string(i), 6000 + r.below(16000)), 0644});
    for (int i = 0; i < 20; ++i) files.push_back({"opt/app/conf/c" + std::to_string(i) + ".conf", config_text(r, "app", 12), 0644});
    for (int i = 0; i < 20; ++i) files.push_back({"opt/app/share/d" + std::to_string(i) + ".dat", firmware("dat" + std::to_string(i), 300 + r.below(1500)), 0644});
    files.push_back({"var/lib/misc/empty.db", "", 0644});
    for (int i = 0; i < 8; ++i) files.push_back({"var/lib/state" + std::to_string(i), config_text(r, "state", 4), 0644});
    for (int i = 0; i < 18; ++i) files.push_back({"share/certs/ca" + std::to_string(i) + ".pem", firmware("ca" + std::to_string(i), 1200), 0444});
    for (int i = 0; i < 10; ++i) files.push_back({"share/tones/t" + std::to_string(i) + ".wav", firmware("tone" + std::to_string(i), 2000 + r.below(4000)), 0644});
    for (int i = 0; i < 6; ++i) files.push_back({"share/legacy/old" + std::to_string(i), config_text(r, "legacy", 5), 0644});
    files.push_back({"home/admin/.profile", "export PATH=/opt/app/bin:$PATH\n", 0600});
    return files;
}

// Release 2's tree: every kind of file-level change the delta carries.
std::vector<TreeFile> updated_tree(std::vector<TreeFile> files, const std::string& version, std::vector<std::string>& dirs) {
    Rng r("rootfs/v2");
    std::vector<TreeFile> out;
    for (size_t i = 0; i < files.size(); ++i) {
        TreeFile f = files[i];
        // The first matching branch wins, with i being the position in the incoming list. The peer
        // files sit at 65 to 70: peer0 and peer5 (65 and 70) are caught by the etc_ro/ branch and
        // gain text, so only peer1 and peer3 (66 and 68) get the new mode.
        if (f.path == "etc_ro/wep_version") f.data = "wep_version=" + version + "\n";
        else if (f.path.compare(0, 13, "share/legacy/") == 0) continue;             // directory removed
        else if (f.path.compare(0, 11, "www/img/i2") == 0) continue;                 // files removed
        else if (f.path == "var/lib/misc/empty.db") f.data = "db v2\n";                // empty file grows
        else if (f.path.compare(0, 12, "opt/app/bin/") == 0 && i % 3 == 0) f.data = rebuild(f.data, f.path, 2);
        else if (f.path.compare(0, 12, "opt/app/lib/") == 0 && i % 2 == 0) f.data = rebuild(f.data, f.path, 2);
        else if (f.path.compare(0, 7, "etc_ro/") == 0 && i % 5 == 0) f.data += config_text(r, "added in v2", 3);
        else if (f.path.compare(0, 7, "www/js/") == 0 && i % 4 == 0) f.data.replace(10, 40, config_text(r, "js v2", 2));
        else if (f.path.compare(0, 12, "etc_ro/ppp/p") == 0 && i % 2 == 0) f.mode = 0640;  // mode only
        out.push_back(f);
    }
    for (int i = 0; i < 12; ++i) out.push_back({"www/v2/new" + std::to_string(i) + ".html", config_text(r, "new page", 30), 0644});
    for (int i = 0; i < 6; ++i) out.push_back({"opt/app/plugins/p" + std::to_string(i) + ".so", firmware("plugin" + std::to_string(i), 5000), 0755});
    out.push_back({"var/lib/misc/new_empty", "", 0644});
    std::vector<std::string> d;
    for (const auto& x : dirs)
        if (x != "share/legacy") d.push_back(x);
    // Appended after www and opt/app, which are in the list already, so parents still come first.
    d.push_back("www/v2");
    d.push_back("opt/app/plugins");
    dirs = d;
    return out;
}

struct Images {
    Bytes uboot, kloader, userdata, nvro, cpuphy, cpuap, recovery_kernel, nvrw, nvrwo, cpurpm, recovery;
};

Images factory_images(const std::string& version, const Bytes& agent) {
    Images im;
    im.uboot = with_version(firmware("uboot", 300 * 1024 + 517), version);
    im.kloader = with_version(firmware("kloader", 96 * 1024 + 33), version);
    im.userdata = firmware("userdata", 256 * 1024);
    im.nvro = firmware("nvro", 128 * 1024);
    im.cpuphy = with_version(firmware("cpuphy", 256 * 1024 + 91), version);
    im.cpuap = with_version(firmware("cpuap", 448 * 1024 + 7), version);
    im.recovery_kernel = with_version(firmware("recovery-kernel", 192 * 1024 + 300), version);
    im.nvrw = firmware("nvrw", 64 * 1024);
    im.nvrwo = firmware("nvrwo", 64 * 1024);
    im.cpurpm = with_version(firmware("cpurpm", 48 * 1024 + 12), version);
    // A given agent is used as it is, since a tag written at offset 64 would overwrite part of the
    // program.
    im.recovery = agent.empty() ? with_version(firmware("recovery-program", 160 * 1024), version) : agent;
    return im;
}

// Works on the images of the release before, so generation 3 needs generation 2 applied first.
// With an agent the stamps add up: release 3's recovery program ends with the lines for 1.0.0,
// 2.0.0 and 3.0.0.
void update_images(Images& im, const std::string& version, bool agent_given, int generation) {
    // The pairs hold pointers, so assigning through image changes im itself. The tag goes in after
    // rebuild, which could otherwise overwrite or shift it.
    for (auto [image, name] : {std::pair<Bytes*, const char*>{&im.uboot, "uboot"}, {&im.kloader, "kloader"},
                               {&im.cpuphy, "cpuphy"}, {&im.cpuap, "cpuap"},
                               {&im.recovery_kernel, "recovery-kernel"}, {&im.cpurpm, "cpurpm"}})
        *image = with_version(rebuild(*image, name, generation), version);
    im.nvrw = rebuild(im.nvrw, "nvrw", generation);
    // The recovery program of a later release is the same agent, stamped as a new build.
    if (agent_given) im.recovery += "\nrelease " + version + "\n";
    else im.recovery = with_version(rebuild(im.recovery, "recovery-program", generation), version);
    // nvrwoall.bin stays: no image table of the agent walks "nvrwo", so the
    // builder refuses a change to it; userdata and nvro are never written.
}

// Release 3's tree from release 2's: other files rebuilt, release 2's new
// pages and its plugin directory removed, a directory of its own.
std::vector<TreeFile> third_tree(std::vector<TreeFile> files, const std::string& version, std::vector<std::string>& dirs) {
    Rng r("rootfs/v3");
    std::vector<TreeFile> out;
    for (size_t i = 0; i < files.size(); ++i) {
        TreeFile f = files[i];
        if (f.path == "etc_ro/wep_version") f.data = "wep_version=" + version + "\n";
        else if (f.path.compare(0, 16, "opt/app/plugins/") == 0) continue;          // directory removed
        else if (f.path.compare(0, 10, "www/v2/new") == 0 && i % 2 == 0) continue;   // files removed
        else if (f.path.compare(0, 12, "opt/app/lib/") == 0 && i % 2 == 1) f.data = rebuild(f.data, f.path, 3);
        else if (f.path.compare(0, 14, "etc_ro/init.d/") == 0 && i % 3 == 0) f.data += config_text(r, "v3", 2);
        else if (f.path.compare(0, 13, "share/certs/c") == 0 && i % 4 == 0) f.mode = 0644;  // mode only
        out.push_back(f);
    }
    for (int i = 0; i < 8; ++i) out.push_back({"opt/v3/m" + std::to_string(i) + ".bin", firmware("v3m" + std::to_string(i), 3000), 0644});
    std::vector<std::string> d;
    for (const auto& x : dirs)
        if (x != "opt/app/plugins") d.push_back(x);
    d.push_back("opt/v3");
    dirs = d;
    return out;
}

std::string release_profile(const std::string& text, const std::string& version) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        // Matches by prefix, so any line that begins with "version" is replaced whole. A profile
        // with no such line gets none added.
        if (line.compare(0, 7, "version") == 0) line = "version = " + version;
        out += line + "\n";
    }
    return out;
}

// Builds all content in memory first and writes afterwards, so bad arguments or an unreadable
// agent leave OUT_DIR untouched.
int run(int argc, char** argv) {
    std::string out, which, profile, agent;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option in last place has no value and falls through to the positional arguments.
        if ((a == "--profile" || a == "--agent") && i + 1 < argc) (a == "--profile" ? profile : agent) = argv[++i];
        else if (out.empty()) out = a;
        else if (which.empty()) which = a;
        else throw std::runtime_error("unexpected argument " + a);
    }
    if (out.empty() || (which != "1" && which != "2" && which != "3") || profile.empty())
        throw std::runtime_error("usage: make_release OUT_DIR 1|2|3 --profile FILE [--agent PATH]");
    const int generation = which[0] - '0';
    const std::string v1 = "WEP_V1.0.0";
    const std::string version = "WEP_V" + which + ".0.0";
    // Stamped as release 1 even for later releases, because update_images appends their lines.
    Bytes agent_bytes = agent.empty() ? Bytes() : slurp(agent) + "\nrelease " + v1 + "\n";

    Images im = factory_images(v1, agent_bytes);
    std::vector<std::string> dirs = tree_dirs();
    std::vector<TreeFile> files = factory_tree(v1);
    // Later releases replay the earlier steps from the factory state, so release 3 builds on
    // exactly the bytes that a separate run for release 2 writes.
    if (generation >= 2) {
        const std::string v2 = "WEP_V2.0.0";
        update_images(im, v2, !agent.empty(), 2);
        files = updated_tree(files, v2, dirs);
    }
    if (generation == 3) {
        update_images(im, version, !agent.empty(), 3);
        files = third_tree(files, version, dirs);
    }

    make_dir(out);
    for (const char* sub : {"/imagefs", "/recovery", "/rootfs"}) make_dir(out + sub);
    put(out + "/version", version + "\n");
    put(out + "/profile", release_profile(slurp(profile), version));
    put(out + "/uboot.bin", im.uboot);
    put(out + "/kloader.bin", im.kloader);
    put(out + "/userdata.bin", im.userdata);
    put(out + "/nvro.bin", im.nvro);
    put(out + "/imagefs/evb_cpuphy.bin", im.cpuphy);
    put(out + "/imagefs/ap_cpuap.bin", im.cpuap);
    put(out + "/imagefs/ap_recovery.bin", im.recovery_kernel);
    put(out + "/imagefs/nvrwall.bin", im.nvrw);
    put(out + "/imagefs/nvrwoall.bin", im.nvrwo);
    put(out + "/imagefs/evb_cpurpm.img", im.cpurpm);
    put(out + "/recovery/wep_fota_reco", im.recovery, 0755);
    for (const auto& d : dirs) make_dir(out + "/rootfs/" + d, d == "home/admin" ? 0700 : 0755);
    // Has to follow the loop above, whose make_dir would set the directory back to 0755.
    if (generation >= 2) make_dir(out + "/rootfs/www/img", 0750);  // a directory's mode changes
    // Runs after the directories exist, since opening a file does not create them.
    for (const auto& f : files) put(out + "/rootfs/" + f.path, f.data, f.mode);
    std::cout << "release " << version << " in " << out << ": " << files.size() << " rootfs files, " << dirs.size()
              << " directories\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "make_release: " << e.what() << "\n";
        return 1;
    }
}
