// Update state, package verification and update orchestration: the FOTA flag
// file, the update status, the work area, the updated-partition and backup
// records, "verify", the update loop over the image tables, its handlers and
// the three update flows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fota/image_registry.h"

// ---- FOTA flag file "/mnt/imagefs/fotaflag" ----------------------------------

int kvo_set_fota_update_flag(int kind);
// 0, -1 (cannot open), -2 (nothing read), -3 (flag null).
int kvo_get_fota_update_flag(char* flag, size_t len);

// Writes the flag file and reads it back, up to three times, until it reads
// "FOTA-RECOVERY" (kind FOTA_FLAG_RECOVERY) or no longer does (any other kind);
// with the vendor calls around each write and the messages of the caller's
// step, tag. For the recovery kind each attempt first sets the boot-mode byte
// and the "ENTER_RECOVERY" marker. 0 when confirmed, else -1.
int write_fota_flag_confirmed(int kind, const char* tag);

// ---- Update status "/cache/wep_fota/update_status" ---------------------------

int kvo_dua_set_update_status(int i_update_status);
int kvo_dua_get_update_status();

// ---- Work area, message file, status default, updated-partition record ---------

int prepare_work(int append, int reco);
int kvo_dua_check_part_flag();

// ---- Updated-partition record status word ----------------------------------------

int kvo_dua_check_updated(const char* name);
void kvo_dua_set_partition_updated(const char* name);
void kvo_dua_clear_updated_status();
void kvo_dua_set_reco_status(unsigned flag);

// Backup record: buffer is FOTA_BACKUP_INFO_SIZE raw bytes (see records.h).
int wep_get_backup_status(unsigned char* buffer);
int wep_set_backup_status(const unsigned char* buffer);

// ---- Package verification ----------------------------------------------------------

// 0 when the package is accepted, -1 when rejected.
int wep_package_size_verify(const char* i_package_path);
// The same checks against a given current version (null: none obtained), for
// the host tools; the agent itself always takes the device's version file.
int wep_package_verify_version(const char* i_package_path, const char* i_current_version);

// wep_package_verify_version, for the host tools, with the container's pass
// also giving what they show: the byte sum of everything after the head
// (*o_summed false when the pass did not run whole) and the SHA-256 of every
// entry of the table, o_hashes[i] for entry i < max (taken false for an entry
// it did not hash whole: one outside the file, or a table the agent does not
// plan).
struct fota_member_hash {
    unsigned char sha256[32];
    bool taken;
};
int wep_package_verify_hashing(const char* i_package_path, const char* i_current_version, fota_member_hash* o_hashes,
                               int max, uint32_t* o_sum, bool* o_summed);

// -1 bad arguments, -2 cannot open, -3 empty value, 1 otherwise.
int read_key_value(const char* i_path, const char* i_key, char** o_value, int* o_len);

// Everything "verify" checks, against the device: the container as
// wep_package_size_verify does, then the signature when the device has a key
// file, the release, every member's size and hash against the table, every
// image and every root filesystem file the delta changes at its source or its
// result; the package is read once. 0 when accepted (a package without a
// manifest on a device without a key file as before), else -1 after lines
// saying why.
int wep_verify_package(const char* i_package_path);

// Starts wep_verify_package's read of the package on threads of its own, for
// "verify" to call as it starts; it writes nothing and says nothing, and
// wep_verify_package uses it only if the path still names the file it read.
void wep_verify_read_early(const char* i_package_path);

// Verifies "/cache/wep_fota/delta.package" and records status 0 or 1.
int wep_dua_verify_delta();

// ---- The update loop and its handlers ------------------------------------------------

int kvo_dua_update(const image_table* table, int mode);

int wep_fota_update_recoveryfs(const char* name, const char* package_path, int32_t offset, uint32_t size,
                               int mode);
int wep_fota_override_partition(const char* name, const char* package_path, int32_t offset, int32_t size,
                                int mode);
int wep_fota_update_uboot(const char* name, const char* package_path, int32_t offset, int32_t size,
                          int mode);
int wep_fota_update_kloader(const char* name, const char* package_path, int32_t offset, int32_t size,
                            int mode);
int wep_fota_rootfs_handler(const char* name, const char* package_path, int32_t offset, int32_t size,
                            uint32_t file_count, int mode);
// True when "/cache/wep_fota/rootfs-info" begins with word ("backup rootfs",
// "recovery rootfs", ...).
bool rootfs_marker_says(const char* word);

// ---- The update flows ------------------------------------------------------------------

int kvo_dua_system_update();
int wep_dua_recoveryfs_update();
int wep_dua_recovery_kernel_update();
