#include "release.h"

#include <sys/stat.h>

#include <stdexcept>

#include "container.h"
#include "file_bytes.h"
#include "profile.h"

namespace pack {

EntryState entry_state(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return EntryState::Missing;
    if (S_ISREG(st.st_mode)) return EntryState::File;
    if (S_ISDIR(st.st_mode)) return EntryState::Directory;
    return EntryState::Other;
}

Release read_release(const std::string& dir) {
    if (entry_state(dir) != EntryState::Directory) throw std::runtime_error("release " + dir + " is not a directory");
    Release r;
    r.dir = dir;
    std::vector<unsigned char> text = read_bytes(dir + "/version");
    r.version.assign(text.begin(), text.end());
    if (!r.version.empty() && r.version.back() == '\n') r.version.pop_back();
    if (!r.version.empty() && r.version.back() == '\r') r.version.pop_back();
    std::string problem = version_problem(r.version);
    if (!problem.empty()) throw std::runtime_error(dir + "/version: " + problem);
    if (entry_state(dir + "/profile") == EntryState::File) r.profile_path = dir + "/profile";
    return r;
}

uint64_t profile_partition_size(const std::string& profile_path, const std::string& partition) {
    sim::Profile profile = sim::load_profile(profile_path);
    const sim::Partition* p = profile.find(partition);
    if (!p) throw std::runtime_error("profile " + profile_path + " has no partition \"" + partition + "\"");
    return p->size;
}

}  // namespace pack
