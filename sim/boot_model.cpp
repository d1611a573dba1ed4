/*
 * Simulates a device's power-ons one after another. For each boot, boot_device picks a system from
 * the persisted flags, checks the boot loader and the boot images, mounts the root filesystem
 * partition as the device's tree, runs that system's script of agent commands and packs the tree
 * back into the partition. A reboot or power cut leads to the next round; settling, or a device
 * that cannot start, ends the loop. What must outlive a boot lies in the device directory:
 * ModelState in its state file, and the agent's flag, status and package files, which are read
 * afresh before each step.
 */
#include "boot_model.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "boot_images.h"
#include "capacity.h"
#include "cross/guest_program.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fota/status.h"
#include "rootfs_image.h"
#include "trace.h"

namespace sim {
namespace {

constexpr const char* kBootDir = ".sim/boot";
constexpr const char* kBootStateFile = ".sim/boot/state";

// The boot model's memory between boots, as key=value lines.
struct ModelState {
    // Numbers the boots across calls, so output files and planned cuts of different calls refer to
    // different boots.
    int boots = 0;              // boots so far in the device's life
    // Once set, an erased mtd5 is a mount failure and no longer a first boot.
    bool formatted = false;     // mtd5 has held a root filesystem image
    // Set by hand_over_package and cleared by run_script after the step marked starts_update has
    // run.
    bool new_package = false;   // the client's hand-over, not yet started
    bool boot_loader = false;   // "uboot" or its mirror has held a boot loader
};

// A missing state file gives the defaults, those of a device that never booted. Lines without '='
// and unknown keys are ignored.
ModelState load_state(const Device& dev) {
    ModelState st;
    std::ifstream f(dev.dir() + "/" + kBootStateFile);
    std::string line;
    while (std::getline(f, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "boots") st.boots = std::atoi(value.c_str());
        else if (key == "formatted") st.formatted = value == "1";
        else if (key == "new_package") st.new_package = value == "1";
        else if (key == "boot_loader") st.boot_loader = value == "1";
    }
    return st;
}

// Writes the whole state, so a caller holding an older copy would undo changes saved since it was
// loaded. Load again before saving when something else may have written.
void save_state(const Device& dev, const ModelState& st) {
    ::mkdir((dev.dir() + "/" + kBootDir).c_str(), 0755);
    std::ostringstream s;
    s << "boots=" << st.boots << "\nformatted=" << (st.formatted ? 1 : 0) << "\nnew_package=" << (st.new_package ? 1 : 0)
      << "\nboot_loader=" << (st.boot_loader ? 1 : 0) << "\n";
    dev.write_file(std::string("/") + kBootStateFile, s.str());
}

bool read_if_exists(const Device& dev, const std::string& path, std::string& out) {
    if (!dev.exists(path)) return false;
    out = dev.read_file(path);
    return true;
}

// The agent reads the status with "%d"; anything else counts as no status.
int parse_status(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    char* end = nullptr;
    errno = 0;
    // As with "%d", trailing text is ignored: "7\n" gives 7 and "7abc" gives 7, while an empty or
    // non-numeric text gives -1.
    long v = std::strtol(p, &end, 10);
    // The explicit bounds matter where long is wider than int: a value such as 4294967303 would
    // otherwise be narrowed by the cast and could come out as 7.
    if (end == p || errno != 0 || v < -2147483648L || v > 2147483647L) return -1;
    return static_cast<int>(v);
}

// Compares only the start of the file, so bytes after the flag text do not matter. An empty file
// is `other`, not `cleared`.
FlagFile classify_flag(const std::string& bytes) {
    if (bytes.compare(0, 15, FOTA_FLAG_POWER_FAIL_TEXT) == 0) return FlagFile::power_fail;
    if (bytes.compare(0, 13, FOTA_FLAG_RECOVERY_TEXT) == 0) return FlagFile::recovery;
    if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0xFF) return FlagFile::cleared;
    return FlagFile::other;
}

// The runner used when the caller supplies none. It ignores the system, because the program to run
// has already been chosen for it.
class AgentRunner : public StepRunner {
public:
    RunResult run(const Device& dev, System, const std::string& program, const std::string& command,
                  const RunOptions& opt) override {
        return run_agent(dev, program, command, opt);
    }
};

#if defined(__x86_64__)
// The CPU this simulator was built for, compared with e_machine in host_program_problem.
constexpr unsigned kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kHostMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned kHostMachine = EM_ARM;
#elif defined(__i386__)
constexpr unsigned kHostMachine = EM_386;
#elif defined(__riscv)
constexpr unsigned kHostMachine = EM_RISCV;
#else
constexpr unsigned kHostMachine = EM_NONE;  // not checked
#endif
constexpr unsigned char kHostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kHostData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

std::string machine_name(unsigned m) {
    switch (m) {
    case EM_X86_64: return "x86-64";
    case EM_386: return "32-bit x86";
    case EM_ARM: return "32-bit ARM";
    case EM_AARCH64: return "64-bit ARM (AArch64)";
    case EM_MIPS: return "MIPS";
    case EM_PPC: return "32-bit PowerPC";
    case EM_PPC64: return "64-bit PowerPC";
    case EM_RISCV: return "RISC-V";
    }
    return "machine " + std::to_string(m);
}

// Reads an ELF half word or word in the file's own byte order.
uint64_t elf_value(const unsigned char* p, size_t n, bool little) {
    uint64_t v = 0;
    // The bytes 28 00 read as little-endian and 00 28 read as big-endian both give 0x28, since the
    // index runs from the least significant byte in either case.
    for (size_t i = 0; i < n; ++i) v |= uint64_t(p[little ? i : n - 1 - i]) << (8 * i);
    return v;
}

// Copies the installed recovery program to `to` (mode 0755); its size and CRC-32.
void copy_program(const std::string& from, const std::string& to, uint64_t& size, uint32_t& crc) {
    std::ifstream in(from, std::ios::binary);
    std::ostringstream bytes;
    // Inserting a stream buffer that yields no characters sets failbit, so an empty program is
    // reported as unreadable too.
    if (!(bytes << in.rdbuf())) throw Error("cannot read " + from);
    std::string b = bytes.str();
    ::unlink(to.c_str());
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out.write(b.data(), static_cast<std::streamsize>(b.size())) || !out.flush()) throw Error("cannot write " + to);
    out.close();
    // A file created through ofstream gets no execute permission, so the mode is set explicitly.
    if (::chmod(to.c_str(), 0755) != 0) throw Error("cannot chmod " + to + ": " + std::strerror(errno));
    // Both values come from the bytes in memory that were written, not from a second read of the
    // installed file, which the agent may replace later.
    size = b.size();
    crc = crc32_bytes(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

void keep_output(const Device& dev, int boot, System system, size_t step, const std::string& command,
                 const RunResult& r) {
    // Step 1 of a recovery boot numbered 3 gives "/.sim/boot/3-recovery-1-update_system", with
    // .out and .err added below.
    std::string base = "/" + std::string(kBootDir) + "/" + std::to_string(boot) + "-" + system_name(system) + "-" +
                       std::to_string(step) + "-" + command;
    dev.write_file(base + ".out", r.out);
    dev.write_file(base + ".err", r.err);
}

// The first condition that holds wins; the exit status is shown only when no power cut, timeout or
// reboot while waiting ended the run.
std::string result_words(const RunResult& r) {
    if (r.power_cut) return "power cut";
    if (r.timed_out) return "hung, ended by the simulator";
    if (r.rebooted) return "rebooted while waiting";
    std::string s = "exit " + std::to_string(r.exit_status);
    if (r.reboot_requested) s += ", reboot";
    return s;
}

}  // namespace

const char* system_name(System s) {
    switch (s) {
    case System::main: return "main";
    case System::recovery: return "recovery";
    }
    // The switch has no default, so compilers can warn about an enumerator without a name. Only a
    // value outside the enumeration gets here.
    return "?";
}

const char* flag_file_name(FlagFile f) {
    switch (f) {
    case FlagFile::absent: return "absent";
    case FlagFile::cleared: return "cleared";
    case FlagFile::recovery: return "FOTA-RECOVERY";
    case FlagFile::power_fail: return "FOTA-POWER-FAIL";
    case FlagFile::other: return "other text";
    }
    return "?";
}

const char* boot_end_name(BootRecord::End e) {
    switch (e) {
    case BootRecord::End::rebooted: return "rebooted";
    case BootRecord::End::power_cut: return "power cut";
    case BootRecord::End::settled: return "settled";
    case BootRecord::End::idle_reboot: return "agent returned without reboot; the scripts rebooted";
    case BootRecord::End::no_rootfs: return "root filesystem cannot be mounted";
    case BootRecord::End::no_boot_loader: return "the boot loader cannot be read";
    case BootRecord::End::program_refused: return "the installed recovery program cannot run on this host";
    case BootRecord::End::bricked: return "bricked";
    }
    return "?";
}

const char* update_result_name(UpdateResult u) {
    switch (u) {
    case UpdateResult::none: return "none";
    case UpdateResult::succeeded: return "succeeded";
    case UpdateResult::failed: return "failed";
    }
    return "?";
}

// A file that is absent leaves the field at its default, so this works on a device that has never
// seen an update. The boot-mode byte is taken only from a file long enough to contain it.
BootState read_boot_state(const Device& dev) {
    BootState s;
    std::string bytes;
    if (read_if_exists(dev, FOTA_PART_UPDATED_FLAG_PATH, bytes) && bytes.size() > FOTA_BOOT_MODE_OFFSET)
        s.boot_mode = static_cast<unsigned char>(bytes[FOTA_BOOT_MODE_OFFSET]);
    if (read_if_exists(dev, FOTA_FLAG_FILE_PATH, bytes)) s.flag = classify_flag(bytes);
    if (read_if_exists(dev, FOTA_UPDATE_STATUS_PATH, bytes)) s.update_status = parse_status(bytes);
    s.package_staged = dev.exists(FOTA_PACKAGE_PATH);
    s.new_package = load_state(dev).new_package;
    return s;
}

// The boot loader. "FOTA-POWER-FAIL" means the root filesystem was cut off
// mid-update: come up from the mirror so the guard can copy it back. The
// recovery system is entered only when the agent confirmed the hand-over on
// both sides (boot-mode byte and flag file); a failed hand-over clears the
// flag file, which sends the device back to the main system.
const std::vector<BootRule>& boot_rules() {
    // The first matching rule wins. With a recovery flag but another boot mode, the second rule
    // fails and the last one starts the main system from mtd5. The last rule accepts any state, so
    // it has to stay at the end.
    static const std::vector<BootRule> rules = {
        {false, FlagFile::power_fail, kAnyBootMode, System::recovery, 7},
        {false, FlagFile::recovery, RECOVERY_SYSTEM, System::recovery, 5},
        {true, FlagFile::absent, kAnyBootMode, System::main, 5},
    };
    return rules;
}

BootChoice choose_boot(const BootState& s) {
    for (const auto& r : boot_rules()) {
        if (!r.any_flag && r.flag != s.flag) continue;
        if (r.boot_mode != kAnyBootMode && r.boot_mode != s.boot_mode) continue;
        return {r.system, r.mtd_num};
    }
    return {};
}

// The main system starts an update the client handed over and carries on one
// that a reboot or power cut interrupted (status 7 or 0); after an update it
// acknowledges the result. The recovery system applies the update.
const std::vector<ScriptStep>& boot_script(System s) {
    // The order counts, because run_script judges each step by the state the previous one left. A
    // finished update is acknowledged before a new package is started, and one boot can go on from
    // the hand-over to verify and then to update_recoveryfs as the status advances.
    static const std::vector<ScriptStep> main_steps = {
        {"set_update_flag", StepWhen::update_done, false},
        {"clear_update_flag", StepWhen::new_package_blocked, false},
        {"set_update_flag", StepWhen::new_package, true},
        {"verify", StepWhen::requested, false},
        {"update_recoveryfs", StepWhen::verified, false},
    };
    static const std::vector<ScriptStep> recovery_steps = {
        {"update_system", StepWhen::always, false},
    };
    return s == System::main ? main_steps : recovery_steps;
}

// The conditions are not exclusive: with a new package staged and a status of none, both
// new_package_blocked and new_package hold, so clear_update_flag runs ahead of the starting
// set_update_flag.
bool step_applies(const ScriptStep& step, const BootState& s) {
    switch (step.when) {
    case StepWhen::always: return true;
    case StepWhen::update_done: return s.update_status == UPDATE_STATUS_SYSTEM_DONE;
    case StepWhen::new_package_blocked:
        return s.new_package && s.package_staged &&
               (s.update_status == UPDATE_STATUS_NONE || s.update_status == UPDATE_STATUS_SYSTEM_DONE);
    case StepWhen::new_package: return s.new_package && s.package_staged;
    case StepWhen::requested: return s.update_status == UPDATE_STATUS_REQUESTED;
    case StepWhen::verified: return s.update_status == UPDATE_STATUS_VERIFY_OK;
    }
    return false;
}

// Decides how a script that ran to its end without a reboot is recorded: the main system settles,
// the recovery system goes round again.
bool reboots_when_idle(System s) { return s == System::recovery; }

std::unique_ptr<StepRunner> agent_runner() { return std::make_unique<AgentRunner>(); }

// Describes the first obstacle found, or returns an empty string when none is found.
std::string host_program_problem(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "not found";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (::access(path.c_str(), X_OK) != 0) {
        char mode[8];
        // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
        // type.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("not executable (mode ") + mode + ")";
    }
    std::ifstream f(path, std::ios::binary);
    std::string head(sizeof(Elf64_Ehdr), '\0');
    f.read(&head[0], static_cast<std::streamsize>(head.size()));
    // A file shorter than the header is cut to what was read, so the size tests below see the real
    // length.
    head.resize(static_cast<size_t>(f.gcount()));
    const auto* h = reinterpret_cast<const unsigned char*>(head.data());
    // Twenty bytes reach just past e_machine, two bytes at offset 18; e_type at offset 16 is
    // covered as well. These offsets are the same in 32-bit and 64-bit ELF files.
    if (head.size() < 20 || std::memcmp(h, ELFMAG, SELFMAG) != 0)
        return "not an ELF program (a script or data); the recovery system runs a compiled program";
    bool little = h[EI_DATA] == ELFDATA2LSB;
    unsigned machine = static_cast<unsigned>(elf_value(h + 18, 2, little));
    // Must come before the comparison with the host's CPU, which would refuse such a program on
    // any host that is not 32-bit ARM.
    if (is_armhf_program(path)) return armhf_program_problem(path);
    if (kHostMachine != EM_NONE && machine != kHostMachine)
        return "built for " + machine_name(machine) + ", not for this host's " + machine_name(kHostMachine) + " CPU";
    auto bits = [](unsigned char c) { return c == ELFCLASS32 ? "32" : c == ELFCLASS64 ? "64" : "unknown"; };
    if (h[EI_CLASS] != kHostClass)
        return std::string("a ") + bits(h[EI_CLASS]) + "-bit program; this host runs " + bits(kHostClass) + "-bit ones";
    if (h[EI_DATA] != kHostData) return "byte order differs from this host's";
    unsigned type = static_cast<unsigned>(elf_value(h + 16, 2, little));
    if (type != ET_EXEC && type != ET_DYN) return "not an executable (ELF type " + std::to_string(type) + ")";
    if (kHostClass != ELFCLASS64) return "";  // the linking is checked on 64-bit hosts only
    if (head.size() < sizeof(Elf64_Ehdr)) return "truncated ELF header";
    Elf64_Ehdr eh;
    // Copied out because the string's buffer need not be aligned for an Elf64_Ehdr. The fields can
    // be used directly, since class and byte order have been matched with the host's by now.
    std::memcpy(&eh, h, sizeof eh);
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        f.clear();
        // With e_phoff 64 and e_phentsize 56, entry 2 lies at 64 + 2 * 56 = 176. The product is
        // formed in 64 bits.
        f.seekg(static_cast<std::streamoff>(eh.e_phoff + uint64_t(i) * eh.e_phentsize));
        if (!f.read(reinterpret_cast<char*>(&ph), sizeof ph)) break;
        // PT_INTERP names the dynamic loader, and it is the dynamic loader that brings a preloaded
        // library into the process.
        if (ph.p_type == PT_INTERP) return "";
    }
    return "statically linked; the simulator's preload shim needs a dynamically linked program";
}

std::string installed_program_copy(int boot) {
    // A path as the device sees it; the callers map it with host_path. The boot number in the name
    // keeps the copies of earlier boots.
    return "/" + std::string(kBootDir) + "/" + std::to_string(boot) + "-recovery-wep_fota_reco";
}

std::string read_package(const Device& dev, const std::string& package_path) {
    std::ifstream f(package_path, std::ios::binary);
    if (!f) throw Error("cannot read package " + package_path);
    std::ostringstream bytes;
    // An empty package also sets failbit on the insertion; peeking for the end of the file lets it
    // pass instead of reporting a read error.
    if (!(bytes << f.rdbuf()) && f.peek() != std::ifstream::traits_type::eof())
        throw Error("cannot read package " + package_path);
    // The client's download would end with ENOSPC: no hand-over.
    for (const auto& fs : sized_filesystems(dev.profile())) {
        if (fs.path != "/cache") continue;
        uint64_t used = space_used(dev.host_path(fs.path), dev.host_path(FOTA_PACKAGE_PATH));
        uint64_t size = bytes.str().size();
        // The comparison uses space_of(size) and not the bare byte count, so the limit can be
        // reached although the two byte counts in the message add up to less. An exact fit is
        // accepted.
        if (used + space_of(size) > fs.bytes)
            throw Error("package " + package_path + " (" + std::to_string(size) + " bytes) cannot fit in /cache: partition " +
                        fs.partition + " holds " + std::to_string(fs.bytes) + " bytes, " + std::to_string(used) +
                        " of them in use");
    }
    return bytes.str();
}

void stage_package(const Device& dev, const std::string& package_path) {
    hand_over_package(dev, read_package(dev, package_path));
}

// The order matters: the package must be in place before its manifest is read, and the hand-over
// is saved last, so an exception on the way leaves no new package pending.
void hand_over_package(const Device& dev, const std::string& bytes) {
    dev.write_file(FOTA_PACKAGE_PATH, bytes);
    remember_package_images(dev);
    ModelState st = load_state(dev);
    st.new_package = true;
    save_state(dev, st);
}

std::string boot_output_dir(const Device& dev) { return dev.dir() + "/" + kBootDir; }

namespace {

// Mounts the root filesystem from `mtd`; false (with a note) when it cannot.
bool mount_rootfs(const Device& dev, ModelState& st, int mtd, const std::set<std::string>& skip, BootRecord& rec) {
    std::vector<unsigned char> part = dev.read_partition(mtd);
    RootfsCheck chk = check_rootfs(part);
    // All three conditions are needed. After the first successful mount an erased mtd5 is damage,
    // and an erased mtd7 is damage on the very first boot too.
    if (chk.state == RootfsCheck::State::erased && !st.formatted && mtd == 5) {
        // A device that never booted: its tree becomes the factory image.
        pack_device_rootfs(dev, mtd, skip);
        rec.notes.push_back("first boot: mtd5 formatted with the device's tree");
    } else if (chk.state != RootfsCheck::State::valid) {
        rec.notes.push_back("mtd" + std::to_string(mtd) + ": " + chk.reason);
        return false;
    } else {
        unpack_tree(part, dev.dir(), skip);
    }
    // Set after an unpack as well as after the formatting, so a device delivered with a valid
    // image also counts as formatted.
    st.formatted = true;
    save_state(dev, st);
    return true;
}

// The boot ROM starts "uboot", or "uboot-mirr" when the first page of "uboot"
// is erased. Once the device has had a boot loader, losing both stops it.
bool boot_loader_readable(const Device& dev, ModelState& st) {
    // `any` tells a profile without boot loader partitions, which passes, from one whose
    // partitions are both erased.
    bool any = false, readable = false;
    for (const char* name : {FOTA_PART_UBOOT, FOTA_PART_UBOOT_MIRROR}) {
        const Partition* p = dev.profile().find(std::string(name));
        if (!p) continue;
        any = true;
        std::vector<unsigned char> part = dev.read_partition(p->number);
        size_t page = std::min<size_t>(part.size(), dev.profile().page_size);
        readable = readable || std::any_of(part.begin(), part.begin() + static_cast<long>(page),
                                           [](unsigned char c) { return c != 0xFF; });
    }
    if (!any) return true;
    // Latches the first sight of a boot loader. It is saved at once, so a later loss is noticed in
    // another call too.
    if (readable && !st.boot_loader) {
        st.boot_loader = true;
        save_state(dev, st);
    }
    // Two erased partitions pass as long as no boot loader was ever seen; after that they stop the
    // device.
    return readable || !st.boot_loader;
}

// The quarantined packages by inode, to tell a quarantine of this call from an older one.
std::map<std::string, ino_t> quarantined(const Device& dev) {
    std::map<std::string, ino_t> out;
    for (const char* suffix : {FOTA_VERIFY_FAILED_SUFFIX, FOTA_RECO_FAILED_SUFFIX, FOTA_SYSTEM_FAILED_SUFFIX}) {
        struct stat st;
        std::string name = std::string(FOTA_PACKAGE_PATH) + suffix;
        // lstat looks at the entry itself and does not follow a link. Names that do not exist are
        // left out of the map.
        if (::lstat(dev.host_path(name).c_str(), &st) == 0) out[name] = st.st_ino;
    }
    return out;
}

// What the steps of this call did to the update.
struct UpdateTrack {
    bool involved = false;      // a command ran
    // Set when the update_done step exits with 0 and reset when a step starts another update, so
    // it speaks of the latest one.
    bool acknowledged = false;  // the last update was acknowledged as done
};

// Called once the device has settled. Failure signs outweigh an acknowledgement, and an update
// with neither counts as failed, with the status given as the reason.
void judge_update(const Device& dev, const UpdateTrack& t, const std::map<std::string, ino_t>& before,
                  BootReport& report) {
    if (!t.involved) return;
    std::vector<std::string> why;
    int status = read_boot_state(dev).update_status;
    if (status == UPDATE_STATUS_VERIFY_FAILED || status == UPDATE_STATUS_SYSTEM_FAILED ||
        status == UPDATE_STATUS_RECOVERY_FAILED)
        why.push_back("update status " + std::to_string(status));
    for (const auto& [name, ino] : quarantined(dev)) {
        // The same name with another inode is a package quarantined during this call in place of
        // an older one.
        auto it = before.find(name);
        if (it == before.end() || it->second != ino) why.push_back("package quarantined as " + name);
    }
    if (why.empty() && t.acknowledged) {
        report.update = UpdateResult::succeeded;
        return;
    }
    report.update = UpdateResult::failed;
    if (why.empty()) why.push_back("no finished update, update status " + std::to_string(status));
    for (const auto& w : why) report.update_detail += (report.update_detail.empty() ? "" : ", ") + w;
}

// `step` counts from 1 over the commands that ran in the boot, not over the rows of the script.
const PlannedCut* planned_cut(const BootOptions& opt, int boot, int step) {
    for (const auto& c : opt.cuts)
        if (c.boot == boot && c.step == step) return &c;
    return nullptr;
}

// Runs the system's script; returns how the boot ended.
BootRecord::End run_script(const Device& dev, StepRunner& runner, const BootOptions& opt, BootRecord& rec,
                           UpdateTrack& track) {
    for (const auto& step : boot_script(rec.system)) {
        // The state is read again for each row, because the command before may have changed the
        // status or the flags.
        if (!step_applies(step, read_boot_state(dev))) continue;
        StepRecord sr;
        sr.command = step.command;
        RunOptions ro;
        ro.timeout_seconds = opt.timeout_seconds;
        ro.lose_unsynced = opt.lose_unsynced;
        ro.block_failures = opt.block_failures;
        // The command about to run is number steps.size() + 1. If the first two rows of the script
        // did not apply, the third row's command is step 1.
        if (const PlannedCut* c = planned_cut(opt, rec.number, static_cast<int>(rec.steps.size()) + 1)) {
            ro.power_cut = c->cut;
            sr.cut_planned = true;
        }
        auto start = std::chrono::steady_clock::now();
        sr.result = runner.run(dev, rec.system, rec.program, step.command, ro);
        sr.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        keep_output(dev, rec.number, rec.system, rec.steps.size() + 1, step.command, sr.result);
        const RunResult& r = sr.result;
        track.involved = true;
        // An earlier acknowledgement belongs to the update before this one and must not make the
        // new one look successful.
        if (step.starts_update) track.acknowledged = false;
        if (step.when == StepWhen::update_done) track.acknowledged = r.exited && r.exit_status == 0;
        if (sr.cut_planned && !r.power_cut) rec.notes.push_back(std::string("planned power cut in ") + step.command + " did not come");
        rec.steps.push_back(std::move(sr));
        if (r.power_cut) return BootRecord::End::power_cut;
        // A hang ends the boot like a power cut, so the remaining steps are dropped and the next
        // boot goes by what the command left behind.
        if (r.timed_out) {
            rec.notes.push_back(std::string(step.command) + " hung; the device was power-cycled");
            return BootRecord::End::power_cut;
        }
        // Reached only when the command was neither cut nor hung, so an interrupted hand-over
        // stays pending and is tried again at the next boot. The exit status plays no part.
        if (step.starts_update) {
            ModelState st = load_state(dev);
            st.new_package = false;
            save_state(dev, st);
        }
        // The rest of the script is dropped; the next boot judges its steps by the state it finds.
        if (r.rebooted || r.reboot_requested) return BootRecord::End::rebooted;
    }
    return reboots_when_idle(rec.system) ? BootRecord::End::idle_reboot : BootRecord::End::settled;
}

// Chooses the program the booted system runs; false (with a note) when the
// installed recovery program cannot run on this host.
bool choose_program(const Device& dev, const BootOptions& opt, BootRecord& rec) {
    // opt.recovery_agent affects only the recovery system; the main system runs agent_path either
    // way.
    if (rec.system != System::recovery || opt.recovery_agent == RecoveryAgent::build) {
        rec.program = opt.agent_path;
        return true;
    }
    // Set before the check, while `program` is filled in only after it. format_boot recognises a
    // refused program by this flag together with an empty program.
    rec.installed_program = true;
    std::string installed = dev.host_path(FOTA_RECOVERY_PROGRAM_PATH);
    std::string problem = host_program_problem(installed);
    if (!problem.empty()) {
        rec.notes.push_back(std::string("installed ") + FOTA_RECOVERY_PROGRAM_PATH + ": " + problem);
        return false;
    }
    // The run goes from a copy kept with the boot's output: the agent may
    // replace the installed program while it runs (the file's own path stays
    // free: no busy text file, no read-only bind over /recovery/bin), and the
    // copy records what ran.
    rec.program = dev.host_path(installed_program_copy(rec.number));
    copy_program(installed, rec.program, rec.program_size, rec.program_crc);
    return true;
}

}  // namespace

BootReport boot_device(const Device& dev, const BootOptions& opt) {
    std::unique_ptr<StepRunner> own;
    // A runner passed in is borrowed and stays the caller's; the default one is owned here and
    // lives until the function returns. An agent path is demanded only for the default.
    StepRunner* runner = opt.runner;
    if (!runner) {
        if (opt.agent_path.empty()) throw Error("no agent program to boot with");
        own = agent_runner();
        runner = own.get();
    }
    ModelState st = load_state(dev);
    const std::set<std::string>& skip = non_rootfs_names();
    // Taken before the first boot, so judge_update can leave out packages that were quarantined
    // earlier.
    const std::map<std::string, ino_t> quarantined_before = quarantined(dev);
    UpdateTrack track;
    std::vector<KnownImage> also_known;
    for (const auto& r : opt.known_releases) {
        auto images = release_images(r);
        also_known.insert(also_known.end(), images.begin(), images.end());
    }

    BootReport report;
    // A boot that ends the loop without settling.
    auto stop = [&](BootRecord& rec, BootRecord::End end, const std::string& outcome) {
        // Used for ends that skip the normal close of a round. It does not pack the tree, so a
        // caller that has already mounted the root filesystem must do that first.
        rec.end = end;
        append_trace(dev, "shutdown", {boot_end_name(rec.end)});
        report.boots.push_back(rec);
        report.outcome = outcome;
        return report;
    };
    for (int i = 1; i <= opt.max_boots; ++i) {
        BootRecord rec;
        // Saved before anything can end the boot, so failed boots use up a number too. With 4
        // boots in the state file and max_boots 3, this call makes boots 5, 6 and 7.
        rec.number = ++st.boots;
        save_state(dev, st);
        BootChoice choice = choose_boot(read_boot_state(dev));
        rec.system = choice.system;
        rec.mtd_num = choice.mtd_num;
        // Comes before power_on, which passes over a pair of erased boot loaders and leaves the
        // verdict to this check.
        if (!boot_loader_readable(dev, st)) {
            append_trace(dev, "boot", {std::to_string(rec.number), "none", "none"});
            rec.notes.push_back(std::string("the first page of ") + FOTA_PART_UBOOT + " and of " + FOTA_PART_UBOOT_MIRROR +
                                " is erased");
            return stop(rec, BootRecord::End::no_boot_loader,
                        "the device does not boot: its boot loader cannot be read (" + rec.notes.back() + ")");
        }
        PowerOn on = power_on(dev, rec.system, also_known);
        if (!on.note.empty()) rec.notes.push_back(on.note);
        if (!on.brick.empty()) {
            append_trace(dev, "boot", {std::to_string(rec.number), "none", "none"});
            rec.notes.push_back(on.brick);
            report.bricked = on.brick;
            return stop(rec, BootRecord::End::bricked, "bricked: the device does not boot: " + on.brick);
        }
        dev.set_ubi_mtd_num(choice.mtd_num);
        append_trace(dev, "boot", {std::to_string(rec.number), system_name(rec.system), "mtd" + std::to_string(rec.mtd_num)});
        if (!mount_rootfs(dev, st, rec.mtd_num, skip, rec))
            return stop(rec, BootRecord::End::no_rootfs,
                        "the device does not boot: the " + std::string(system_name(rec.system)) +
                            " system cannot mount its root filesystem (" + rec.notes.back() + ")");
        // Taken after the mount, so formatting on a first boot is not mistaken for a raw write by
        // a command.
        std::vector<unsigned char> mounted = dev.read_partition(rec.mtd_num);
        if (!choose_program(dev, opt, rec)) {
            pack_device_rootfs(dev, rec.mtd_num, skip);
            return stop(rec, BootRecord::End::program_refused,
                        "stopped: the recovery system's program cannot run on this host (" + rec.notes.back() +
                            "); the build's agent can stand in for it");
        }
        rec.end = run_script(dev, *runner, opt, rec, track);
        // run_script may have cleared new_package in the state file. Without this reload, the save
        // at the next boot would bring the old value back.
        st = load_state(dev);
        if (dev.read_partition(rec.mtd_num) != mounted)
            rec.notes.push_back("mtd" + std::to_string(rec.mtd_num) +
                                " was written raw while its filesystem was mounted; the mounted tree replaces it");
        // Done after a power cut as well, so the next mount finds the tree as the cut left it.
        pack_device_rootfs(dev, rec.mtd_num, skip);
        append_trace(dev, "shutdown", {boot_end_name(rec.end)});
        report.boots.push_back(rec);
        if (rec.end == BootRecord::End::settled) {
            // The commands may have rewritten boot images while the system was running. Checking
            // the next power-on here keeps a device that could not start again from being reported
            // as settled.
            PowerOn next = power_on(dev, System::main, also_known);
            if (!next.brick.empty()) {
                report.bricked = next.brick;
                report.outcome = "bricked: the main system came up, but the next power-on finds " + next.brick;
                return report;
            }
            report.settled = true;
            judge_update(dev, track, quarantined_before, report);
            report.outcome = "settled: the main system is up with nothing pending after " +
                             std::to_string(report.boots.size()) + " boot(s)";
            if (report.update == UpdateResult::failed)
                report.outcome += "; the update FAILED (" + report.update_detail + ")";
            return report;
        }
    }
    // Reached when every allowed boot ended in a reboot, a power cut or an idle reboot.
    report.outcome = "did not settle within " + std::to_string(opt.max_boots) + " boots";
    return report;
}

// Turns a run into one planned cut for each write point it counted: 3 points in step 1 of boot 2
// give three cuts, at points 1, 2 and 3. The boot numbers count over the device's life, so they
// fit a replay only if it starts from the same boot count.
std::vector<PlannedCut> every_write_point(const BootReport& clean) {
    std::vector<PlannedCut> out;
    for (const auto& b : clean.boots)
        for (size_t s = 0; s < b.steps.size(); ++s)
            for (uint64_t p = 1; p <= b.steps[s].result.points; ++p)
                out.push_back({b.number, static_cast<int>(s) + 1, PowerCut::at_write_point(p)});
    return out;
}

std::string format_boot(const BootRecord& b) {
    std::ostringstream s;
    s << "boot " << b.number << ": " << system_name(b.system) << " system, root filesystem from mtd" << b.mtd_num << "\n";
    if (b.installed_program && !b.program.empty()) {
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08x", b.program_crc);
        s << "  program: installed " << FOTA_RECOVERY_PROGRAM_PATH << " (" << b.program_size << " bytes, CRC-32 " << crc
          << "), run as " << b.program << "\n";
    } else if (b.installed_program) {
        s << "  program: installed " << FOTA_RECOVERY_PROGRAM_PATH << ", refused\n";
    } else if (!b.program.empty()) {
        s << "  program: build agent " << b.program << "\n";
    }
    if (b.steps.empty()) s << "  (no command)\n";
    for (const auto& st : b.steps) {
        s << "  " << st.command;
        // Pads to 24 columns: "verify" gets 18 spaces, and a longer text is printed in full
        // without padding.
        for (size_t i = st.command.size(); i < 24; ++i) s << ' ';
        std::string words = result_words(st.result);
        s << words;
        for (size_t i = words.size(); i < 24; ++i) s << ' ';
        char secs[32];
        std::snprintf(secs, sizeof secs, "%7.3f s", st.seconds);
        s << secs << (st.cut_planned ? "  [power cut planned]" : "") << "\n";
    }
    for (const auto& n : b.notes) s << "  note: " << n << "\n";
    s << "  => " << boot_end_name(b.end) << "\n";
    return s.str();
}

}  // namespace sim
