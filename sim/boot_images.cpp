/*
 * Keeps a per-device list of accepted image hashes and holds the boot images against it at
 * power-on. The remember functions append to the list, either from a release directory or from the
 * manifest inside the staged package. power_on reads the lines back, adds the images named for the
 * call and stops at the first image that matches no entry. Nothing here removes a line, so an
 * image once given stays acceptable, and a single "unchecked" line switches the comparison off for
 * each later power-on that reads the list.
 */
#include "boot_images.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "fota/crypto.h"
#include "fota/image_registry.h"
#include "fota/package.h"
#include "fota/paths.h"

namespace sim {
namespace {

// The images the device was given, one "NAME SIZE SHA256" a line, or
// "unchecked" after a package without a manifest; in the boot model's directory.
std::string known_images_file(const Device& dev) { return boot_output_dir(dev) + "/images"; }
constexpr const char* kUnchecked = "unchecked";

// The checked images: where the release keeps each, and where the device does.
struct BootImage {
    // Joins a table row to its KnownImage entries: the same string stands in the list file and in
    // the package manifest.
    const char* name;
    const char* release_file;  // in a release directory
    const char* partition;     // or null
    const char* device_file;   // or null
};

const char* image_file_of(const char* name) { return find_image_kind(name)->image_file; }

// Each row sets either partition or device_file, and power_on branches on partition, so a new row
// must set exactly one of the two. The table is built on the first call, which is when
// image_file_of looks up the registry.
const std::vector<BootImage>& boot_images() {
    static const std::vector<BootImage> images = {
        {"uboot", "uboot.bin", FOTA_PART_UBOOT, nullptr},
        {"kloader", "kloader.bin", "kloader", nullptr},
        {"cpuap", "imagefs/ap_cpuap.bin", nullptr, image_file_of("cpuap")},
        {"recovery-kernel", "imagefs/ap_recovery.bin", nullptr, image_file_of("recovery-kernel")},
    };
    return images;
}

std::string sha256_hex(const unsigned char* data, size_t size) {
    unsigned char d[FOTA_SHA256_SIZE];
    char hex[2 * FOTA_SHA256_SIZE + 1];
    if (fota_sha256(data, size, d) != 0) throw Error("SHA-256 failed");
    fota_sha256_hex(d, hex);
    return hex;
}

std::string read_host(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void remember(const Device& dev, const std::string& lines) {
    ::mkdir(boot_output_dir(dev).c_str(), 0755);
    // Append mode keeps the images of earlier releases and packages valid.
    std::ofstream f(known_images_file(dev), std::ios::app);
    if (!(f << lines) || !f.flush()) throw Error("cannot write " + known_images_file(dev));
}

// The image: its first `size` bytes with that hash, and (a partition) erased flash after them.
bool holds(const std::vector<unsigned char>& bytes, bool padded, const std::vector<KnownImage>& known,
           const std::string& name) {
    for (const auto& k : known) {
        // A padded image may be shorter than its partition, while a file has to match in size
        // exactly. The test for k.size > bytes.size() also keeps the range below and the hash
        // inside the buffer.
        if (k.name != name || k.size > bytes.size() || (!padded && k.size != bytes.size())) continue;
        // For a 100-byte image in a 4096-byte partition, bytes 100 to 4095 must all be 0xFF and
        // the hash covers bytes 0 to 99. For a file this range is empty.
        if (std::any_of(bytes.begin() + static_cast<long>(k.size), bytes.end(), [](unsigned char c) { return c != 0xFF; }))
            continue;
        if (sha256_hex(bytes.data(), static_cast<size_t>(k.size)) == k.sha256) return true;
    }
    return false;
}

bool known_name(const std::vector<KnownImage>& known, const std::string& name) {
    return std::any_of(known.begin(), known.end(), [&](const KnownImage& k) { return k.name == name; });
}

bool first_page_erased(const std::vector<unsigned char>& part, uint32_t page) {
    // The clamp covers a partition shorter than a page; an empty one counts as erased, because
    // all_of is true for an empty range.
    size_t n = std::min<size_t>(part.size(), page);
    return std::all_of(part.begin(), part.begin() + static_cast<long>(n), [](unsigned char c) { return c == 0xFF; });
}

const char* const kNotARelease = " holds no image of a release the device was given (torn or foreign)";

}  // namespace

std::vector<KnownImage> release_images(const std::string& release_dir) {
    std::vector<KnownImage> out;
    for (const auto& img : boot_images()) {
        std::string path = release_dir + "/" + img.release_file;
        struct stat st;
        // A release without this file contributes no entry for it, which is not an error.
        if (::stat(path.c_str(), &st) != 0) continue;
        std::string b = read_host(path);
        out.push_back({img.name, b.size(), sha256_hex(reinterpret_cast<const unsigned char*>(b.data()), b.size())});
    }
    return out;
}

void remember_release_images(const Device& dev, const std::string& release_dir) {
    std::ostringstream s;
    for (const auto& k : release_images(release_dir)) s << k.name << " " << k.size << " " << k.sha256 << "\n";
    remember(dev, s.str());
}

// Reads the package from its staged path, so the package has to be written there before this is
// called.
void remember_package_images(const Device& dev) {
    std::string path = dev.host_path(FOTA_PACKAGE_PATH);
    file_info fi{};
    auto m = std::make_unique<fota_manifest>();
    std::string bytes;
    // Size and offset are tested before they reach resize and seekg.
    bool found = find_member_quietly(path.c_str(), FOTA_MANIFEST_MEMBER, &fi) > 0 && fi.size > 0 && fi.offset >= 0;
    if (found) {
        std::ifstream f(path, std::ios::binary);
        bytes.resize(static_cast<size_t>(fi.size));
        // The chain parses the manifest only after a complete read; a short read counts as having
        // no readable manifest.
        found = f.seekg(fi.offset) && f.read(&bytes[0], fi.size) &&
                fota_manifest_parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), m.get(),
                                    nullptr) == 0;
    }
    if (!found) {
        remember(dev, std::string(kUnchecked) + "\n");
        return;
    }
    std::ostringstream s;
    char hex[2 * FOTA_SHA256_SIZE + 1];
    // Both hashes are recorded because the device holds the source image until the update rewrites
    // it and the result afterwards, and it has to boot with either.
    for (int i = 0; i < m->image_count; ++i) {
        const fota_manifest_image& img = m->images[i];
        fota_sha256_hex(img.source_sha256, hex);
        s << img.name << " " << img.source_size << " " << hex << "\n";
        fota_sha256_hex(img.result_sha256, hex);
        s << img.name << " " << img.result_size << " " << hex << "\n";
    }
    remember(dev, s.str());
}

PowerOn power_on(const Device& dev, System system, const std::vector<KnownImage>& more) {
    PowerOn r;
    std::vector<KnownImage> known = more;
    std::ifstream f(known_images_file(dev));
    for (std::string line; std::getline(f, line);) {
        // One such line decides for the whole list: checked stays false, and the entries already
        // read and those in `more` go unused.
        if (line == kUnchecked) {
            r.note = "the boot images are not checked: the device was given a package without a readable manifest";
            return r;
        }
        std::istringstream s(line);
        KnownImage k;
        // A line that does not parse as name, size and hash is skipped.
        if (s >> k.name >> k.size >> k.sha256) known.push_back(k);
    }
    // Without a single known image the result stays unchecked, with neither brick nor note.
    if (known.empty()) return r;
    r.checked = true;
    const Profile& p = dev.profile();
    for (const auto& img : boot_images()) {
        // No hash of this name was ever given, so there is nothing to compare with and the image
        // passes.
        if (!known_name(known, img.name)) continue;
        if (img.partition) {
            const Partition* part = p.find(std::string(img.partition));
            if (!part) continue;
            std::vector<unsigned char> bytes = dev.read_partition(part->number);
            // The boot ROM checks the boot loader it reads and falls back to the
            // mirror when that is no image (erased or torn): the mirror holds
            // the old boot loader while the new one is written.
            const Partition* mirror = img.name == std::string("uboot") ? p.find(std::string(FOTA_PART_UBOOT_MIRROR)) : nullptr;
            // The mirror is looked at only when "uboot" itself matches nothing, so a good boot
            // loader passes whatever the mirror holds.
            if (mirror && !holds(bytes, true, known, img.name)) {
                std::vector<unsigned char> second = dev.read_partition(mirror->number);
                if (first_page_erased(bytes, p.page_size) && first_page_erased(second, p.page_size))
                    continue;  // no boot loader at all: the boot model's own verdict
                // A torn "uboot" with a good mirror still boots, which is the state in the middle
                // of a boot loader update.
                if (holds(second, true, known, img.name)) continue;
                r.brick = mirror->name + " (mtd" + std::to_string(mirror->number) + ")" +
                          (first_page_erased(bytes, p.page_size) ? "" : ", the fallback of a torn " + part->name + ",") +
                          kNotARelease;
                return r;
            }
            if (!holds(bytes, true, known, img.name)) {
                r.brick = part->name + " (mtd" + std::to_string(part->number) + ")" + kNotARelease;
                return r;
            }
            continue;
        }
        // Only the kernel of the system being started is checked, so a damaged recovery kernel
        // does not stop a main boot.
        bool wanted = system == System::main ? img.name == std::string("cpuap") : img.name == std::string("recovery-kernel");
        if (!wanted) continue;
        std::string file = std::string(img.device_file) + " (" + img.name + ", the " + system_name(system) + " system's kernel)";
        if (!dev.exists(img.device_file)) {
            r.brick = file + " is missing";
            return r;
        }
        std::string b = dev.read_file(img.device_file);
        if (!holds(std::vector<unsigned char>(b.begin(), b.end()), false, known, img.name)) {
            r.brick = file + kNotARelease;
            return r;
        }
    }
    return r;
}

}  // namespace sim
