// Image files on the image filesystem that are patched as files, with their
// backup copies in the work area.
#pragma once

#include <cstring>

struct image_file_paths {
    const char* name;
    const char* image_file;
    const char* new_file;  // for cpuap see FOTA_CPUAP_NEW_SHM_PATH
    const char* backup_file;
};

#define FOTA_CPUAP_NEW_SHM_PATH "/dev/shm/ap_cpuap_new.bin"
#define FOTA_CPUAP_LARGE_PART_SIZE 31457280
#define FOTA_CPUAP_SIZE_MTD 6

inline constexpr image_file_paths image_file_table[] = {
    {"cpuphy", "/mnt/imagefs/evb_cpuphy.bin", "/cache/wep_fota/evb_cpuphy_new.bin",
     "/cache/wep_fota/evb_cpuphy_back.bin"},
    {"cpuap", "/mnt/imagefs/ap_cpuap.bin", "/cache/wep_fota/ap_cpuap_new.bin",
     "/cache/wep_fota/ap_cpuap_back.bin"},
    {"recovery-kernel", "/mnt/imagefs/ap_recovery.bin", "/cache/wep_fota/ap_recovery_new.bin",
     "/cache/wep_fota/ap_recovery_back.bin"},
};

inline const image_file_paths* find_image_file(const char* name) {
    for (const image_file_paths& e : image_file_table)
        if (std::strcmp(e.name, name) == 0) return &e;
    return nullptr;
}

// Targets of the raw-image override.
struct override_target {
    const char* name;
    const char* target_file;
};

inline constexpr override_target override_target_table[] = {
    {"nvrw", "/mnt/imagefs/nvrwall.bin"},
    {"nvrwo", "/mnt/imagefs/nvrwoall.bin"},
    {"cpurpm", "/mnt/imagefs/evb_cpurpm.img"},
};
