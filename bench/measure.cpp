/*
 * Builds an argument list around the launcher, starts it with its standard output on a pipe, and
 * parses the single line of figures it prints. alternate calls measure for one run at a time and
 * files each result under its command's index, so after an early stop the columns can differ in
 * length. For that reason all_ok has to pass before the columns that ms_of and kib_of extract are
 * compared.
 */
#include "measure.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace bench {

Measure measure(const std::string& launcher, const Command& cmd) {
    std::vector<std::string> args;
    // The launcher inherits its affinity from taskset and hands it on to the program through fork
    // and exec.
    if (!cmd.cpus.empty()) args = {"taskset", "-c", cmd.cpus};
    args.push_back(launcher);
    if (!cmd.stdout_file.empty()) {
        args.push_back("-o");
        args.push_back(cmd.stdout_file);
    }
    args.push_back("--");
    args.insert(args.end(), cmd.argv.begin(), cmd.argv.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change until the spawn has
    // returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    Measure m;
    int fds[2];
    if (pipe(fds) != 0) return m;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to be closed before the read loop, or read would never see end of
    // file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return m;
    }
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // The launcher exits 0 even when the program fails and reports that status in its line; a
    // nonzero exit here means no figures, and m keeps status -1.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return m;
    if (std::sscanf(out.c_str(), "%lf %ld %d", &m.seconds, &m.peak_kib, &m.status) != 3) m.status = -1;
    return m;
}

std::vector<std::vector<Measure>> alternate(const std::string& launcher, const std::vector<Command>& cmds,
                                            int rounds, const std::string& progress) {
    std::vector<std::vector<Measure>> out(cmds.size());
    for (int r = 0; r < rounds; ++r) {
        std::fprintf(stderr, "bench: %s, round %d/%d\n", progress.c_str(), r + 1, rounds);
        for (size_t k = 0; k < cmds.size(); ++k) {
            // With three commands, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0.
            const size_t c = (k + static_cast<size_t>(r)) % cmds.size();
            const Measure m = measure(launcher, cmds[c]);
            out[c].push_back(m);
            if (m.status != 0) {
                std::fprintf(stderr, "bench: %s failed (status %d)\n", cmds[c].argv[0].c_str(), m.status);
                return out;
            }
        }
    }
    return out;
}

bool all_ok(const std::vector<std::vector<Measure>>& m, int rounds) {
    for (const std::vector<Measure>& v : m) {
        if (static_cast<int>(v.size()) != rounds) return false;
        for (const Measure& x : v)
            if (x.status != 0) return false;
    }
    return true;
}

std::vector<double> ms_of(const std::vector<Measure>& m) {
    std::vector<double> v;
    for (const Measure& x : m) v.push_back(x.seconds * 1e3);
    return v;
}

std::vector<double> kib_of(const std::vector<Measure>& m) {
    std::vector<double> v;
    for (const Measure& x : m) v.push_back(static_cast<double>(x.peak_kib));
    return v;
}

}  // namespace bench
