/*
 * Reads a release directory and settles its version, orders version strings, and looks up
 * partition sizes in a profile. Reading a release takes the version file as the reference and then
 * requires the version inside the rootfs tree, where that file exists, to match it. A Release is
 * returned only after both tests, so its version has passed them.
 */
#include "release.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "container.h"
#include "device_profile.h"
#include "file_bytes.h"
#include "fota/dua.h"
#include "fota/package.h"
#include "fota/paths.h"

namespace pack {

// Follows symbolic links, so a link is judged by its target and a dangling one counts as Missing.
EntryState entry_state(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return EntryState::Missing;
    if (S_ISREG(st.st_mode)) return EntryState::File;
    if (S_ISDIR(st.st_mode)) return EntryState::Directory;
    return EntryState::Other;
}

// Walks both strings together and compares digit runs as text, so a long number cannot overflow.
// For "V9" and "V10" the V matches, then the runs have lengths 1 and 2, giving -1. "V01" and "V1"
// give 0, so equal order does not mean equal text.
int compare_versions(const std::string& a, const std::string& b) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie])) ++ie;
            while (je < b.size() && digit(b[je])) ++je;
            // Leading zeros carry no value; then the longer run is the larger number.
            while (i + 1 < ie && a[i] == '0') ++i;
            while (j + 1 < je && b[j] == '0') ++j;
            if (ie - i != je - j) return ie - i < je - j ? -1 : 1;
            // Both runs have the same length here, so bytewise order is numeric order.
            int c = a.compare(i, ie - i, b, j, je - j);
            if (c != 0) return c;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
            ++i;
            ++j;
        }
    }
    // The string with text left over comes later: "1.2" sorts before "1.2.1".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

Release read_release(const std::string& dir) {
    if (entry_state(dir) != EntryState::Directory) throw IoError("release " + dir + " is not a directory");
    Release r;
    r.dir = dir;
    std::vector<unsigned char> text = read_bytes(dir + "/version");
    r.version.assign(text.begin(), text.end());
    // Takes off a single line ending, LF or CRLF; further trailing bytes stay and go to
    // version_problem.
    if (!r.version.empty() && r.version.back() == '\n') r.version.pop_back();
    if (!r.version.empty() && r.version.back() == '\r') r.version.pop_back();
    std::string problem = version_problem(r.version);
    if (!problem.empty()) throw std::runtime_error(dir + "/version: " + problem);
    if (entry_state(dir + "/profile") == EntryState::File) r.profile_path = dir + "/profile";

    // The device reads its version from the root filesystem; a release whose
    // tree says otherwise would make every later package fail verification.
    std::string in_tree = dir + "/rootfs" FOTA_VERSION_FILE_PATH;
    if (entry_state(in_tree) == EntryState::File) {
        char* value = nullptr;
        int len = 0;
        int rc = read_key_value(in_tree.c_str(), FOTA_VERSION_KEY, &value, &len);
        // Copied before the buffer is freed; a null value becomes an empty version.
        std::string tree_version = value ? std::string(value, static_cast<size_t>(len)) : "";
        std::free(value);
        if (rc != 1 || tree_version != r.version)
            throw std::runtime_error(in_tree + " gives the version \"" + tree_version + "\", but " + dir +
                                     "/version says \"" + r.version + "\"");
    }
    return r;
}

uint64_t profile_partition_size(const std::string& profile_path, const std::string& partition) {
    sim::Profile profile = sim::load_profile(profile_path);
    const sim::Partition* p = profile.find(partition);
    if (!p) throw std::runtime_error("profile " + profile_path + " has no partition \"" + partition + "\"");
    return p->size;
}

}  // namespace pack
