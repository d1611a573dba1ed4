// The registry of the device's images: one row per image with everything the
// agent knows about it. The three image tables, the partition bits, the backup
// and restore dispatch and the handler dispatch are all derived from the rows,
// so a new image is one row, and a new kind of handling one handler file.
// Shared by the agent, the package builder and the simulator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// How an image is backed up, restored and updated; each kind has its own file
// of handlers in the update loop's module.
enum image_handler {
    HANDLER_UBOOT,       // raw partition patched in RAM; "uboot-mirr" holds the old one
    HANDLER_ROOTFS,      // file-level delta; the rootfs guard keeps "rootfs-mirror"
    HANDLER_KLOADER,     // raw partition patched in RAM; a copy of the partition in the work area
    HANDLER_IMAGE_FILE,  // image file patched; a copy of the file in the work area
    HANDLER_OVERRIDE,    // image file replaced whole from a gzip member
    HANDLER_RECOVERYFS,  // the recovery system's agent program, replaced whole
    HANDLER_NONE,        // never written: no backup, the record stays as read
};

// The image tables an image belongs to.
#define IMAGE_TABLE_SYSTEM 0x1u
#define IMAGE_TABLE_RECOVERY 0x2u
#define IMAGE_TABLE_RECOVERY_KERNEL 0x4u

struct image_kind {
    const char* name;  // the partition or image name, also the member's name
    unsigned tables;   // IMAGE_TABLE_* bits
    image_handler handler;
    uint32_t partition_bit;    // bit in the updated-partition record; 0 for none
    const char* image_file;    // the image's file on the image filesystem, or null
    const char* new_file;      // where the patched image is built, or null
    const char* ram_new_file;  // where it is built instead when the image filesystem is small, or null
    const char* backup_file;   // the backup copy in the work area, or null
};

// The image filesystem's partition (sysfs size of FOTA_IMAGEFS_SIZE_MTD) is
// small at this size or below: it has no room for a new image beside the old.
#define FOTA_IMAGEFS_SMALL_SIZE 31457280
#define FOTA_IMAGEFS_SIZE_MTD 6
#define FOTA_CPUAP_NEW_SHM_PATH "/dev/shm/ap_cpuap_new.bin"

// Rows in the order of the system table; the tables keep the row order.
inline constexpr image_kind image_kinds[] = {
    {"uboot", IMAGE_TABLE_SYSTEM, HANDLER_UBOOT, 0x100, nullptr, nullptr, nullptr, nullptr},
    {"rootfs", IMAGE_TABLE_SYSTEM, HANDLER_ROOTFS, 0x001, nullptr, nullptr, nullptr, nullptr},
    {"userdata", IMAGE_TABLE_SYSTEM, HANDLER_NONE, 0x002, nullptr, nullptr, nullptr, nullptr},
    {"kloader", IMAGE_TABLE_SYSTEM, HANDLER_KLOADER, 0x004, nullptr, nullptr, nullptr,
     "/cache/wep_fota/kloader_back.bin"},
    {"cpurpm", IMAGE_TABLE_SYSTEM, HANDLER_OVERRIDE, 0x008, "/mnt/imagefs/evb_cpurpm.img", nullptr, nullptr,
     nullptr},
    {"nvro", IMAGE_TABLE_SYSTEM, HANDLER_NONE, 0x010, nullptr, nullptr, nullptr, nullptr},
    {"nvrw", IMAGE_TABLE_SYSTEM, HANDLER_OVERRIDE, 0x020, "/mnt/imagefs/nvrwall.bin", nullptr, nullptr,
     nullptr},
    {"cpuphy", IMAGE_TABLE_SYSTEM, HANDLER_IMAGE_FILE, 0x040, "/mnt/imagefs/evb_cpuphy.bin",
     "/cache/wep_fota/evb_cpuphy_new.bin", nullptr, "/cache/wep_fota/evb_cpuphy_back.bin"},
    {"cpuap", IMAGE_TABLE_SYSTEM, HANDLER_IMAGE_FILE, 0x080, "/mnt/imagefs/ap_cpuap.bin",
     "/cache/wep_fota/ap_cpuap_new.bin", FOTA_CPUAP_NEW_SHM_PATH, "/cache/wep_fota/ap_cpuap_back.bin"},
    {"recovery-kernel", IMAGE_TABLE_SYSTEM | IMAGE_TABLE_RECOVERY_KERNEL, HANDLER_IMAGE_FILE, 0x400,
     "/mnt/imagefs/ap_recovery.bin", "/cache/wep_fota/ap_recovery_new.bin", nullptr,
     "/cache/wep_fota/ap_recovery_back.bin"},
    {"recovery", IMAGE_TABLE_RECOVERY, HANDLER_RECOVERYFS, 0x200, nullptr, nullptr, nullptr, nullptr},
    // In no table: its handler is reached by no flow.
    {"nvrwo", 0, HANDLER_OVERRIDE, 0, "/mnt/imagefs/nvrwoall.bin", nullptr, nullptr, nullptr},
};

inline constexpr size_t image_kind_count = sizeof(image_kinds) / sizeof(image_kinds[0]);

// The row of an image name (exact comparison), or null.
inline const image_kind* find_image_kind(const char* name) {
    if (name == nullptr) return nullptr;
    for (const image_kind& k : image_kinds)
        if (std::strcmp(k.name, name) == 0) return &k;
    return nullptr;
}

// The row whose partition bit is bit, or null.
inline const image_kind* find_image_kind_by_bit(uint32_t bit) {
    for (const image_kind& k : image_kinds)
        if (bit != 0 && k.partition_bit == bit) return &k;
    return nullptr;
}

// Bit of the image in the updated-partition record, 0 when it has none.
inline uint32_t partition_bit_of(const char* name) {
    const image_kind* k = find_image_kind(name);
    return k != nullptr ? k->partition_bit : 0;
}

// ---- The image tables -------------------------------------------------------------

// An image table entry; a table ends with an entry whose image is null.
struct image_table {
    const image_kind* image;
};

namespace fota_registry {

constexpr size_t rows_in(unsigned table) {
    size_t n = 0;
    for (const image_kind& k : image_kinds)
        if ((k.tables & table) != 0) ++n;
    return n;
}

template <unsigned Table>
constexpr std::array<image_table, rows_in(Table) + 1> table_of() {
    std::array<image_table, rows_in(Table) + 1> t{};
    size_t n = 0;
    for (size_t i = 0; i < image_kind_count; ++i)
        if ((image_kinds[i].tables & Table) != 0) t[n++] = image_table{&image_kinds[i]};
    t[n] = image_table{nullptr};
    return t;
}

inline constexpr auto system_rows = table_of<IMAGE_TABLE_SYSTEM>();
inline constexpr auto recovery_rows = table_of<IMAGE_TABLE_RECOVERY>();
inline constexpr auto recovery_kernel_rows = table_of<IMAGE_TABLE_RECOVERY_KERNEL>();

}  // namespace fota_registry

// The ten images of the device, walked by the system update.
inline constexpr const image_table* system_image_table = fota_registry::system_rows.data();
// The recovery filesystem alone.
inline constexpr const image_table* recovery_image_table = fota_registry::recovery_rows.data();
// The recovery kernel alone.
inline constexpr const image_table* recovery_kernel_image_table = fota_registry::recovery_kernel_rows.data();
