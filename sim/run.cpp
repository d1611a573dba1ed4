/*
 * Runs one host program in a simulated device's sandbox and turns what happened into a RunResult.
 * run_program checks the program, clears the control files left by the last run, writes the run's
 * settings as key=value text and starts the sandbox, then collects output until the sandbox's init
 * has ended. Settings go in and counters and markers come out through files in the device's
 * directory, so these must be reset and written before the sandbox starts and read after it is
 * reaped. Blocks that wear out are appended to a file there, which the next run's settings
 * include.
 */
#include "run.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "cross/guest_program.h"
#include "host_exec.h"
#include "rootfs_image.h"
#include "sandbox.h"
#include "sim_trace.h"
#include "trace.h"

#ifndef FOTA_SIM_RUNTIME_DIR
#define FOTA_SIM_RUNTIME_DIR ""
#endif

extern char** environ;

namespace sim {

// The factories only fill in fields. A zero count or a relative path is rejected later by
// write_run_config, when the run is set up.
PowerCut PowerCut::after_nth_write(std::string path, uint64_t n) {
    PowerCut c;
    c.kind = Kind::after_writes;
    c.path = std::move(path);
    c.writes = n;
    return c;
}

PowerCut PowerCut::when_file_appears(std::string path) {
    PowerCut c;
    c.kind = Kind::file_appears;
    c.path = std::move(path);
    return c;
}

PowerCut PowerCut::at_random_write(uint64_t seed, uint64_t random_max) {
    PowerCut c;
    c.kind = Kind::random_write;
    c.seed = seed;
    c.random_max = random_max;
    return c;
}

PowerCut PowerCut::at_write_point(uint64_t point) {
    PowerCut c;
    c.kind = Kind::at_point;
    c.point = point;
    return c;
}

// The order matters when several flags are set: a cut comes first, then a reboot, then a timeout.
// run_program clears power_cut on a timeout so that "timeout" can show. A run whose init was
// killed from outside has no flag set and reads "exit -1".
std::string RunResult::end() const {
    if (power_cut) return "power-cut";
    if (rebooted) return "rebooted";
    if (timed_out) return "timeout";
    return "exit " + std::to_string(exit_status);
}

// Parses the "mtd:block" lines that read_counters appends, for example "5:12" as {5, 12}. A device
// without the file has no worn blocks, so a failed open simply gives an empty list.
std::vector<std::pair<int, uint32_t>> grown_bad_blocks(const Device& dev) {
    std::vector<std::pair<int, uint32_t>> out;
    std::ifstream f(dev.dir() + "/" + kGrownBadFile);
    int mtd;
    uint32_t block;
    char colon;
    while (f >> mtd >> colon >> block) out.emplace_back(mtd, block);
    return out;
}

// A non-empty FOTA_SIM_RUNTIME wins over the directory built in. The reboot stub is the file whose
// presence marks a usable directory.
std::string runtime_dir() {
    const char* env = std::getenv("FOTA_SIM_RUNTIME");
    std::string dir = env && *env ? env : FOTA_SIM_RUNTIME_DIR;
    struct stat st;
    if (dir.empty() || ::stat((dir + "/reboot").c_str(), &st) != 0)
        throw Error("simulator runtime (stubs and shim) not found in '" + dir + "'; set FOTA_SIM_RUNTIME");
    return dir;
}

void check_program(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw Error(path + ": not found");
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) throw Error(path + ": not an executable file");
    std::ifstream f(path, std::ios::binary);
    Elf64_Ehdr eh{};
    // A file too short for an ELF header takes the same way out as one without the ELF magic.
    if (!f.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return;  // a script: its interpreter is dynamically linked host software
    // This has to come before the class test below, which would turn away a 32-bit ARM program.
    if (is_armhf_program(path)) {
        std::string problem = armhf_program_problem(path);
        if (!problem.empty()) throw Error(path + ": " + problem);
        return;
    }
    if (eh.e_ident[EI_CLASS] != ELFCLASS64) throw Error(path + ": not a 64-bit program for this host");
    // Looks for the header that names a dynamic loader. The table is walked by the file's own
    // stride: with e_phoff 64 and e_phentsize 56, header 2 is read at 176. A table that is cut
    // short ends the walk and counts as having no loader.
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        f.seekg(static_cast<std::streamoff>(eh.e_phoff + uint64_t(i) * eh.e_phentsize));
        if (!f.read(reinterpret_cast<char*>(&ph), sizeof ph)) break;
        if (ph.p_type == PT_INTERP) return;
    }
    throw Error(path + ": not dynamically linked; the simulator's preload shim needs a dynamic program");
}

namespace {

constexpr size_t kMaxBlockFailures = SIM_MAX_FAIL;

std::string real_path(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) throw Error(p + ": " + std::strerror(errno));
    return buf;
}

// The whole text is built in memory and the file opened only at the end, so options that are
// rejected with an Error leave the earlier settings file untouched.
void write_run_config(const Device& dev, const RunOptions& opt) {
    const Profile& p = dev.profile();
    std::ostringstream c;
    c << "erase_size=" << p.erase_size << "\npage_size=" << p.page_size
      << "\nreboot_comes=" << (opt.reboot_comes ? 1 : 0) << "\nhost_libs=" << host_library_path() << "\n";
    for (const auto& part : p.partitions) {
        c << "part=" << part.number << ":" << part.size << "\n";
        for (uint32_t b : part.bad_blocks) c << "bad=" << part.number << ":" << b << "\n";
    }
    // Bad blocks come from three places, all written as the same kind of line: the profile, this
    // run's options and the wear kept from earlier runs.
    for (const auto& b : opt.bad_blocks) c << "bad=" << b.first << ":" << b.second << "\n";
    for (const auto& b : grown_bad_blocks(dev)) c << "bad=" << b.first << ":" << b.second << "\n";
    if (opt.block_failures.size() > kMaxBlockFailures) throw Error("at most 8 block failures per run");
    for (const auto& f : opt.block_failures) {
        if (!p.find(f.mtd)) throw Error("block failure on mtd" + std::to_string(f.mtd) + ", which the device has not");
        // The third field is a bit mask, 1 for erase and 2 for program. A default BlockFailure on
        // mtd 5 becomes "fail=5:-1:1:0": any block, erases only, failing from the first one.
        c << "fail=" << f.mtd << ":" << f.block << ":" << ((f.erase ? 1 : 0) | (f.program ? 2 : 0)) << ":" << f.after
          << "\n";
    }
    if (opt.lose_unsynced)
        for (const auto& fs : sized_filesystems(p)) c << "unsynced_fs=" << fs.path << "\n";
    const PowerCut& cut = opt.power_cut;
    switch (cut.kind) {
    case PowerCut::Kind::none: break;
    case PowerCut::Kind::after_writes:
        if (cut.path.empty() || cut.path[0] != '/' || cut.writes == 0)
            throw Error("power cut after writes needs an absolute device path and N >= 1");
        c << "cut=writes\ncut_path=" << cut.path << "\ncut_n=" << cut.writes << "\n";
        break;
    case PowerCut::Kind::file_appears:
        if (cut.path.empty() || cut.path[0] != '/') throw Error("power cut on a file needs an absolute device path");
        c << "cut=appear\ncut_path=" << cut.path << "\n";
        break;
    case PowerCut::Kind::random_write: {
        if (cut.random_max == 0) throw Error("random power cut needs a range of at least 1");
        // The draw is made here, so the settings hold a plain number and the same seed and range
        // give the same cut again. With random_max 100, a remainder of 0 gives write 1 and 99
        // gives write 100.
        std::mt19937_64 rng(cut.seed);
        c << "cut=random\ncut_n=" << (1 + rng() % cut.random_max) << "\n";
        break;
    }
    case PowerCut::Kind::at_point:
        if (cut.point == 0) throw Error("power cut at a write point needs a point >= 1");
        c << "cut=point\ncut_n=" << cut.point << "\n";
        break;
    }
    std::ofstream f(dev.dir() + "/" + kRunConfigFile, std::ios::trunc);
    f << c.str();
    // The flush brings a write error, such as a full disk, to light before the sandbox starts on
    // incomplete settings.
    if (!f.flush()) throw Error("cannot write " + dev.dir() + "/" + kRunConfigFile);
}

// The markers are set by being non-empty: the sandbox binds each of them.
void reset_run_state(const Device& dev) {
    // Truncating matters as much as creating: run_program takes a non-empty reboot marker as a
    // request made in this run, so one left from an earlier run would be misread.
    for (const char* f : {kRebootMarker, kPowerCutMarker}) {
        std::string path = dev.dir() + "/" + f;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw Error("cannot reset " + path + ": " + std::strerror(errno));
        ::close(fd);
    }
    std::string counters = dev.dir() + "/" + kCountersFile;
    // Cutting the file to nothing and then extending it makes every byte read as zero, so counts
    // start afresh and read_counters finds the full size it insists on.
    int fd = ::open(counters.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The counters, the names the shim shares, the blocks gone bad (shim.h).
    if (fd < 0 || ::ftruncate(fd, SIM_COUNTERS_SIZE) != 0) throw Error("cannot reset " + counters);
    ::close(fd);
}

std::vector<std::string> sandbox_env(const std::string& runtime, const RunOptions& opt) {
    std::vector<std::string> env;
    // Leak checking stops the world from a helper task that blocks every
    // signal, and the shim's write filter needs SIGSYS: it would hang at exit.
    // A failed allocation returns null, as on the device, so the code's own
    // handling of it is what gets tested.
    std::string asan = "verify_asan_link_order=0:detect_leaks=0:allocator_may_return_null=1";
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        // These are dropped because the sandbox sets its own values below, and the host's would
        // name paths that mean something else inside.
        if (v.compare(0, 11, "LD_PRELOAD=") == 0 || v.compare(0, 5, "PATH=") == 0 ||
            v.compare(0, 7, "TMPDIR=") == 0 || v.compare(0, 5, "HOME=") == 0)
            continue;
        if (v.compare(0, 13, "ASAN_OPTIONS=") == 0) {
            asan = v.substr(13) + ":" + asan;  // ours last, so they win
            continue;
        }
        env.push_back(v);
    }
    env.push_back("PATH=" SIM_SEARCH_PATH);
    env.push_back("HOME=/");
    env.push_back("TMPDIR=/tmp");
    env.push_back("ASAN_OPTIONS=" + asan);
    struct stat st;
    // The file is looked for at its host path, but the variable holds the path the program sees
    // inside the sandbox.
    if (::stat((runtime + "/libfota_shim.so").c_str(), &st) == 0) env.push_back("LD_PRELOAD=" SIM_SHIM_PATH);
    for (const auto& e : opt.extra_env) env.push_back(e);
    return env;
}

// The device's /proc is its own directory; its self is the sandbox's own
// process view, which the init mounts (see sandbox.cpp).
void link_process_view(const Device& dev) {
    std::string link = dev.dir() + "/proc/self";
    struct stat st;
    // lstat rather than stat, because the link's target exists only inside the sandbox: seen from
    // the host it dangles, and stat would report it missing on every later run.
    if (::lstat(link.c_str(), &st) != 0 && ::symlink((std::string("/") + kProcMount + "/self").c_str(), link.c_str()) != 0)
        throw Error("cannot link " + link + ": " + std::strerror(errno));
}

// The points the run passed and the blocks that went bad in it, which the
// device keeps for the runs after it.
void read_counters(const Device& dev, RunResult& r) {
    std::ifstream f(dev.dir() + "/" + kCountersFile, std::ios::binary);
    std::string c((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (c.size() < SIM_COUNTERS_SIZE) return;
    // Reads an n-byte little-endian number whatever the host's byte order: bytes 2c 01 00 00 give
    // 44 + 256 = 300.
    auto word = [&](size_t at, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t(static_cast<unsigned char>(c[at + i])) << (8 * i);
        return v;
    };
    r.points = word(SIM_POINTS_AT, 8);
    // The count is capped at the number of 8-byte records the file has room for, so a larger value
    // cannot lead the loop past the end of the buffer.
    uint64_t n = std::min<uint64_t>(word(SIM_GROWN_COUNT_AT, 4), SIM_MAX_GROWN);
    std::ostringstream keep;
    for (uint64_t i = 0; i < n; ++i) {
        auto mtd = static_cast<int>(static_cast<int32_t>(word(SIM_GROWN_AT + 8 * i, 4)));
        auto block = static_cast<uint32_t>(word(SIM_GROWN_AT + 8 * i + 4, 4));
        r.grown_bad_blocks.emplace_back(mtd, block);
        keep << mtd << ":" << block << "\n";
    }
    if (n == 0) return;
    // Opened for appending, so the wear of earlier runs stays.
    std::ofstream out(dev.dir() + "/" + kGrownBadFile, std::ios::app);
    if (!(out << keep.str()) || !out.flush()) throw Error(std::string("cannot write ") + kGrownBadFile);
}

// Does a single read, so it should be called only once poll has reported the descriptor ready, or
// it may block. At end of file or on an error it closes the descriptor and sets it to -1, which is
// how the caller's loop knows the stream is finished; an interrupted read leaves it open for
// another try.
void drain(int& fd, std::string& into) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

RunResult run_program(const Device& dev, const std::vector<std::string>& argv_in, const RunOptions& opt) {
    if (argv_in.empty()) throw Error("no program to run");
    check_program(argv_in[0]);
    SandboxSpec box;
    box.device_dir = dev.dir();
    box.runtime_dir = real_path(runtime_dir());
    box.argv = argv_in;
    box.program = real_path(argv_in[0]);
    // A program in one of the host's directories is already visible inside. For any other, its
    // directory is bound too: "/opt/t/agent" adds "/opt/t".
    if (!in_host_dirs(box.program)) box.program_dirs.push_back(box.program.substr(0, box.program.rfind('/')));
    box.env = sandbox_env(box.runtime_dir, opt);
    box.host_view = opt.host_view;
    box.lose_unsynced = opt.lose_unsynced;
    box.sized = sized_filesystems(dev.profile());
    box.kept_out = non_rootfs_names();

    // All of this precedes start_sandbox, whose init opens the control files. The trace line comes
    // last, so a run with rejected options leaves no "run" record.
    reset_run_state(dev);
    write_run_config(dev, opt);
    link_process_view(dev);
    append_trace(dev, "run", box.argv);

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (opt.capture_output) {
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
            throw Error(std::string("pipe: ") + std::strerror(errno));
        box.stdout_fd = out_pipe[1];
        box.stderr_fd = err_pipe[1];
    }
    int report_fd = -1;
    pid_t pid;
    try {
        pid = start_sandbox(box, report_fd);
    } catch (...) {
        for (int f : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (f >= 0) ::close(f);
        throw;
    }
    // Our copies of the write ends must go, or the pipes would never reach end of file and the
    // loop below would not finish.
    if (opt.capture_output) {
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
    }

    RunResult r;
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    // Lets poll wait for the process along with the pipes. If the kernel refuses, the value is -1
    // and the loop asks waitpid every 5 ms instead.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(opt.timeout_seconds);
    bool ended = false;
    // Goes on after the init has ended until both pipes are empty, so output still buffered at the
    // exit is not lost.
    while (!ended || out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (!ended && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
        int wait_ms = pidfd >= 0 ? 1000 : 5;
        // A timeout of zero or less means no limit.
        if (opt.timeout_seconds > 0 && !ended) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // As a power cut, so the init writes back what reached the file systems.
                ::kill(pid, kPowerCutSignal);
                // Setting ended stops the clock and the watch on the process, while the pipes are
                // still drained. pid stays set, so the waitpid after the loop reaps the init once
                // its write-back is done.
                r.timed_out = true;
                ended = true;
                continue;
            }
            // The millisecond added makes up for the rounding down: with 300.7 ms left, the wait
            // is 301 rather than 300, so poll does not wake just short of the deadline.
            wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count() + 1));
        }
        ::poll(fds, static_cast<nfds_t>(n), ended ? -1 : wait_ms);
        for (int i = 0; i < n; ++i) {
            // A pipe whose writers are gone may report only POLLHUP, and drain must still run to
            // see the end of file.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (fds[i].fd == out_fd) drain(out_fd, r.out);
            else if (fds[i].fd == err_fd) drain(err_fd, r.err);
            else ended = true;
        }
        if (!ended && pidfd < 0) {
            int st;
            if (::waitpid(pid, &st, WNOHANG | __WALL) == pid) {
                ended = true;
                // Marks the process as reaped, so that the blocking waitpid below is skipped.
                pid = -1;
            }
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (pid > 0) {
        int st;
        while (::waitpid(pid, &st, __WALL) < 0 && errno == EINTR) {
        }
    }
    SandboxEnd end;
    try {
        // The outcome comes from the init's report, not from its wait status. Reading to end of
        // file cannot hang here, since the init, which held the write end, has been reaped.
        end = read_sandbox_end(report_fd);
    } catch (const Error&) {
        ::close(report_fd);
        append_trace(dev, "end", {"setup-failed"});
        throw;
    }
    ::close(report_fd);

    struct stat st;
    r.reboot_requested = ::stat((dev.dir() + "/" + kRebootMarker).c_str(), &st) == 0 && st.st_size > 0;
    switch (end.kind) {
    case SandboxEnd::Kind::exited:
        r.exited = true;
        r.exit_status = end.status;
        break;
    case SandboxEnd::Kind::reboot: r.rebooted = true; break;
    case SandboxEnd::Kind::power_cut: r.power_cut = true; break;
    case SandboxEnd::Kind::killed: break;
    }
    // A timeout is delivered as a power cut, so the init normally reports one, or an exit that
    // came just before the signal. Both are cleared to let the run count as a timeout.
    if (r.timed_out) r.exited = r.power_cut = false;
    // Done for cut and timed-out runs too, so blocks that wore out in them stay bad.
    read_counters(dev, r);
    append_trace(dev, "end", split_trace_line(r.end()));
    return r;
}

RunResult run_agent(const Device& dev, const std::string& agent_path, const std::string& command,
                    const RunOptions& opt) {
    return run_program(dev, {agent_path, command}, opt);
}

}  // namespace sim
