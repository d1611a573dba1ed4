/*
 * Judges from ELF headers whether a file is a 32-bit ARM program, and whether this host can run
 * it. armhf_program_problem relies on is_armhf_program having accepted the path, as it doesn't
 * test class or machine again. It then checks the program, its loader, the emulator and the guest
 * shim in turn, and returns the first obstacle as text for the user. Nothing is cached, so each
 * call looks at the files afresh.
 */
#include "guest_program.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "run.h"

namespace sim {

namespace {

// Appended to a finished message, hence the leading semicolon.
constexpr const char* kInstall =
    "; on Debian: dpkg --add-architecture armhf && apt-get update && "
    "apt-get install qemu-user libc6:armhf libbz2-1.0:armhf libssl3:armhf";

bool read_at(std::ifstream& f, uint64_t at, void* out, size_t n) {
    // A read past the end leaves the stream failed, and every later read would fail too without
    // this.
    f.clear();
    f.seekg(static_cast<std::streamoff>(at));
    return static_cast<bool>(f.read(static_cast<char*>(out), static_cast<std::streamsize>(n)));
}

// The program's PT_INTERP, "" for a static one.
std::string interpreter(std::ifstream& f) {
    Elf32_Ehdr eh{};
    if (!read_at(f, 0, &eh, sizeof eh)) return "";
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph{};
        // The 64-bit product keeps a large offset in the file from wrapping at 32 bits.
        if (!read_at(f, eh.e_phoff + uint64_t(i) * eh.e_phentsize, &ph, sizeof ph)) break;
        // The size comes from the file, so the limit bounds the allocation below; a longer entry
        // is passed over.
        if (ph.p_type != PT_INTERP || ph.p_filesz == 0 || ph.p_filesz > 4096) continue;
        std::vector<char> s(ph.p_filesz);
        if (!read_at(f, ph.p_offset, s.data(), s.size())) return "";
        // The stored path normally ends in a NUL, which is dropped here; strnlen stays inside the
        // buffer if there is none.
        return std::string(s.data(), strnlen(s.data(), s.size()));
    }
    return "";
}

// qemu-arm as the sandbox finds it: on the host's program directories.
std::string host_emulator() {
    // A fixed list, searched in this order; PATH is not consulted.
    for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string p = std::string(dir) + "/qemu-arm";
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Preloading is the dynamic loader's work, so an emulator that names no loader would run without
// the host shim. An unreadable or 32-bit file also gives false.
bool has_interpreter_64(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!read_at(f, 0, &eh, sizeof eh) || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (!read_at(f, eh.e_phoff + uint64_t(i) * eh.e_phentsize, &ph, sizeof ph)) break;
        if (ph.p_type == PT_INTERP) return true;
    }
    return false;
}

}  // namespace

bool is_armhf_program(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    Elf32_Ehdr eh{};
    // The read comes first so that the header is tested only when complete. The float ABI is not
    // looked at: a soft-float ARM file passes as well.
    return read_at(f, 0, &eh, sizeof eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
           eh.e_ident[EI_CLASS] == ELFCLASS32 && eh.e_ident[EI_DATA] == ELFDATA2LSB && eh.e_machine == EM_ARM;
}

std::string armhf_program_problem(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    Elf32_Ehdr eh{};
    if (!read_at(f, 0, &eh, sizeof eh)) return "built for 32-bit ARM: truncated ELF header";
    // Position-independent executables have type ET_DYN, as shared libraries do, so both types go
    // on to the loader check.
    if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN)
        return "built for 32-bit ARM: not an executable (ELF type " + std::to_string(eh.e_type) + ")";
    std::string interp = interpreter(f);
    if (interp.empty())
        return "built for 32-bit ARM and statically linked; the simulator's guest shim needs a dynamically linked "
               "program (make cross builds one: build-arm-sim/src/wep_fota_reco)";
    struct stat st;
    // The loader is looked up at the very path the program names, in the host's own file tree.
    if (::stat(interp.c_str(), &st) != 0) return "built for 32-bit ARM: this host has no " + interp + kInstall;
    std::string qemu = host_emulator();
    if (qemu.empty()) return std::string("built for 32-bit ARM: this host has no qemu-arm") + kInstall;
    if (!has_interpreter_64(qemu))
        return "built for 32-bit ARM: " + qemu +
               " is statically linked; the simulator needs Debian's qemu-user (dynamically linked), whose writes "
               "the host shim sees";
    std::string shim = runtime_dir() + "/libfota_shim_armhf.so";
    if (::stat(shim.c_str(), &st) != 0)
        return "built for 32-bit ARM: the simulator was built without its guest shim (" + shim +
               "); install g++-arm-linux-gnueabihf and build again";
    return "";
}

}  // namespace sim
