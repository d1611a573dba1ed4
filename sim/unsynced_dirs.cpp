/*
 * Reads a journal of directory operations and reverses those that no later sync covers, by real
 * file system calls. The log is walked from newest to oldest, so a sync is met before the changes
 * it protects, and each undo finds the names as they stood right after its change. Added names are
 * taken away, removed ones are restored from saved records and renames are turned round. The first
 * failure ends the walk and leaves older changes as they are.
 */
#include "unsynced_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "capacity.h"

namespace sim {
namespace {

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::istringstream s(line);
    for (std::string x; std::getline(s, x, '\t');) f.push_back(x);
    return f;
}

// The root is special so that "/" and "etc" give "/etc" and not "//etc".
std::string join(const std::string& dir, const std::string& name) { return (dir == "/" ? "" : dir) + "/" + name; }

// The part before the first '-' names the device: "8-12" gives "8". A key without '-' is returned
// whole.
std::string dev_of(const std::string& key) { return key.substr(0, key.find('-')); }

// Brings a removed name back as what it stood for: KIND, MODE, DATA.
bool restore(const std::string& records, const std::string& path, const std::string& kind, const std::string& mode_text,
             const std::string& data) {
    auto mode = static_cast<mode_t>(std::strtoul(mode_text.c_str(), nullptr, 8));
    if (kind == "d") return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
    if (kind == "l") return ::symlink(data.c_str(), path.c_str()) == 0 || errno == EEXIST;
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) return false;
    // No record: it was created since the last sync, so its synced content is nothing.
    int in = ::open((records + "/" + data).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = in < 0 || copy_stream(in, out);
    // The mode given to open is cut by the umask and ignored for an existing file, so it is set
    // again here.
    ok = ::fchmod(out, mode) == 0 && ok;
    if (in >= 0) ::close(in);
    ::close(out);
    return ok;
}

// Takes the name away, a directory with all it holds.
void take_away(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link to a directory is unlinked and the directory behind
    // it keeps its contents.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        empty_dir(path);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

}  // namespace

std::string undo_directory_changes(const std::string& records_dir) {
    std::ifstream f(records_dir + "/dirs.log");
    std::vector<std::vector<std::string>> log;
    for (std::string line; std::getline(f, line);) log.push_back(fields(line));
    std::set<std::string> synced_dirs, synced_devs;
    bool all_synced = false;
    auto durable = [&](const std::string& key) {
        return all_synced || synced_dirs.count(key) || synced_devs.count(dev_of(key));
    };
    // With the entries create x, sync of its directory, create y, the walk removes y, notes the
    // sync and then leaves x alone.
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        const auto& e = *it;
        if (e.empty() || e[0].size() != 1) continue;
        char op = e[0][0];
        if (op == 'A') all_synced = true;
        if (op == 'A' || all_synced) continue;
        if (op == 'S' && e.size() >= 2) synced_dirs.insert(e[1]);
        if (op == 'F' && e.size() >= 2) synced_devs.insert(e[1]);
        if (op == 'S' || op == 'F' || e.size() < 4 || durable(e[1])) continue;
        std::string path = join(e[2], e[3]);
        if (op == 'C' || op == 'M') {
            take_away(path);
        } else if (op == 'U' && e.size() >= 7) {
            if (!restore(records_dir, path, e[4], e[5], e[6])) return "bring back " + path;
        } else if (op == 'R' && e.size() >= 7) {
            // A journaled file system commits a rename as one: either
            // directory's sync keeps it.
            if (durable(e[4])) continue;
            std::string to = join(e[5], e[6]);
            // ENOENT is tolerated: with the name already gone there is nothing to move back.
            if (::rename(to.c_str(), path.c_str()) != 0 && errno != ENOENT) return "undo the rename of " + path;
            // The file that the rename replaced can return only now, after the move back has freed
            // its name.
            if (e.size() >= 10 && !restore(records_dir, to, e[7], e[8], e[9])) return "bring back " + to;
        }
    }
    return "";
}

}  // namespace sim
