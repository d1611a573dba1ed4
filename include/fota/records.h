// On-disk records shared by the agent, the package builder and the simulator.
// The structs mirror the byte layout; files are always converted through the
// decode/encode helpers so the byte order is little-endian on every host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fota/bytes.h"

// ---- Delta package container -------------------------------------------------

#define FOTA_PACKAGE_MAGIC 0x55AA5588u
// 4 + 4 + 52 + 4 + 4 bytes. The helpers below take no buffer length, so a raw buffer passed to
// them must hold the full size of its record.
#define FOTA_HEAD_INFO_SIZE 68
#define FOTA_FILE_INFO_SIZE 272
// Also sizes the version texts in fota_manifest, so changing it alters both the package head and
// that struct.
#define FOTA_VERSION_FIELD_SIZE 52
#define FOTA_MEMBER_NAME_SIZE 256

// The signed filetotal can come out negative from damaged bytes (ff ff ff ff gives -1), so it
// needs a range check before it bounds a loop.
struct head_info {
    uint32_t magic;
    int32_t filetotal;
    char version[FOTA_VERSION_FIELD_SIZE];
    uint32_t crc;
    uint32_t reserved;
};
// The helpers use literal offsets, not offsetof. A field that moves breaks the build here, and its
// offset must then be changed in the decoder and the encoder together.
static_assert(sizeof(head_info) == FOTA_HEAD_INFO_SIZE, "head_info layout");
static_assert(offsetof(head_info, filetotal) == 4, "head_info layout");
static_assert(offsetof(head_info, version) == 8, "head_info layout");
static_assert(offsetof(head_info, crc) == 60, "head_info layout");
static_assert(offsetof(head_info, reserved) == 64, "head_info layout");

// size and offset are signed 32-bit, so a member cannot start beyond 2^31 - 1 or be longer than
// that. read_package_member refuses negative values of either.
struct file_info {
    char name[FOTA_MEMBER_NAME_SIZE];
    int32_t size;
    int32_t offset;
    uint32_t image_size;
    uint32_t file_count;
};
static_assert(sizeof(file_info) == FOTA_FILE_INFO_SIZE, "file_info layout");
static_assert(offsetof(file_info, size) == 256, "file_info layout");
static_assert(offsetof(file_info, offset) == 260, "file_info layout");
static_assert(offsetof(file_info, image_size) == 264, "file_info layout");
static_assert(offsetof(file_info, file_count) == 268, "file_info layout");

// Converts without judging: a wrong magic or crc is passed on as read, and comparing them is left
// to the caller. The version bytes are copied as they are, so a field with all 52 bytes in use has
// no terminating NUL.
inline void decode_head_info(const unsigned char* raw, head_info* out) {
    out->magic = fota::get_le32(raw + 0);
    out->filetotal = fota::get_le32s(raw + 4);
    std::memcpy(out->version, raw + 8, FOTA_VERSION_FIELD_SIZE);
    out->crc = fota::get_le32(raw + 60);
    out->reserved = fota::get_le32(raw + 64);
}

// The writes cover bytes 0-3, 4-7, 8-59, 60-63 and 64-67, so nothing of the buffer's earlier
// content remains in the 68 bytes.
inline void encode_head_info(const head_info& in, unsigned char* raw) {
    fota::put_le32(raw + 0, in.magic);
    fota::put_le32s(raw + 4, in.filetotal);
    std::memcpy(raw + 8, in.version, FOTA_VERSION_FIELD_SIZE);
    fota::put_le32(raw + 60, in.crc);
    fota::put_le32(raw + 64, in.reserved);
}

inline void decode_file_info(const unsigned char* raw, file_info* out) {
    std::memcpy(out->name, raw, FOTA_MEMBER_NAME_SIZE);
    out->size = fota::get_le32s(raw + 256);
    out->offset = fota::get_le32s(raw + 260);
    out->image_size = fota::get_le32(raw + 264);
    out->file_count = fota::get_le32(raw + 268);
}

// The whole name array is written, including what follows the NUL. Zero the struct before filling
// it, or stale memory ends up in the package and equal inputs give different bytes.
inline void encode_file_info(const file_info& in, unsigned char* raw) {
    std::memcpy(raw, in.name, FOTA_MEMBER_NAME_SIZE);
    fota::put_le32s(raw + 256, in.size);
    fota::put_le32s(raw + 260, in.offset);
    fota::put_le32(raw + 264, in.image_size);
    fota::put_le32(raw + 268, in.file_count);
}

// ---- File-level filesystem delta record head -----------------------------------

#define FOTA_FILE_HEAD_SIZE 288
#define FOTA_FILE_HEAD_NAME_SIZE 256
#define FOTA_FILE_HEAD_MODE_SIZE 8

// These numbers are stored in the records, so existing values must stay fixed. A directory
// operation is the matching file operation plus 3; the manifest's file entries use only the first
// three.
enum file_operate {
    FILE_OP_MODIFY = 0,
    FILE_OP_ADD = 1,
    FILE_OP_DELETE = 2,
    FILE_OP_MODIFY_DIR = 3,
    FILE_OP_ADD_DIR = 4,
    FILE_OP_DELETE_DIR = 5,
};

// Heads the record's data inside the member. operate is a plain uint32_t because a decoded value
// may lie outside file_operate.
struct file_head {
    char name[FOTA_FILE_HEAD_NAME_SIZE];
    uint32_t data_len;
    uint32_t reserved;
    uint32_t old_size;
    uint32_t operate;
    uint32_t old_checksum;
    uint32_t new_checksum;
    char mode[FOTA_FILE_HEAD_MODE_SIZE];
};
static_assert(sizeof(file_head) == FOTA_FILE_HEAD_SIZE, "file_head layout");
static_assert(offsetof(file_head, data_len) == 256, "file_head layout");
static_assert(offsetof(file_head, reserved) == 260, "file_head layout");
static_assert(offsetof(file_head, old_size) == 264, "file_head layout");
static_assert(offsetof(file_head, operate) == 268, "file_head layout");
static_assert(offsetof(file_head, old_checksum) == 272, "file_head layout");
static_assert(offsetof(file_head, new_checksum) == 276, "file_head layout");
static_assert(offsetof(file_head, mode) == 280, "file_head layout");

// name and mode may arrive without a NUL; check_delta_records tests for that before they are used
// as strings. data_len can be any 32-bit value, so add the head size in 64 bits: 0xFFFFFFFF + 288
// wraps to 287 in 32.
inline void decode_file_head(const unsigned char* raw, file_head* out) {
    std::memcpy(out->name, raw, FOTA_FILE_HEAD_NAME_SIZE);
    out->data_len = fota::get_le32(raw + 256);
    out->reserved = fota::get_le32(raw + 260);
    out->old_size = fota::get_le32(raw + 264);
    out->operate = fota::get_le32(raw + 268);
    out->old_checksum = fota::get_le32(raw + 272);
    out->new_checksum = fota::get_le32(raw + 276);
    std::memcpy(out->mode, raw + 280, FOTA_FILE_HEAD_MODE_SIZE);
}

inline void encode_file_head(const file_head& in, unsigned char* raw) {
    std::memcpy(raw, in.name, FOTA_FILE_HEAD_NAME_SIZE);
    fota::put_le32(raw + 256, in.data_len);
    fota::put_le32(raw + 260, in.reserved);
    fota::put_le32(raw + 264, in.old_size);
    fota::put_le32(raw + 268, in.operate);
    fota::put_le32(raw + 272, in.old_checksum);
    fota::put_le32(raw + 276, in.new_checksum);
    std::memcpy(raw + 280, in.mode, FOTA_FILE_HEAD_MODE_SIZE);
}

// ---- Updated-partition record ("/cache/wep_fota/updateflag") --------------------

#define FOTA_PART_FLAG_CREATE_SIZE 36
// 32 + 4 = 36, so the status word is the last four bytes of the creation size.
#define FOTA_PART_FLAG_STATUS_OFFSET 32
// Lies past the 36-byte creation size, so a file of just that size holds no boot-mode byte.
#define FOTA_BOOT_MODE_OFFSET 68
#define FOTA_UBOOT_NAME_OFFSET 160
// Has every bit set, so compare with it before testing single bits, each of which would appear
// set.
#define FOTA_PART_STATUS_INVALID 0xFFFFFFFFu
// Above the registry's highest partition bit, 0x400, so the two cannot collide in one word.
#define FOTA_RECO_STATUS_BIT 0x100000u

// The partition bits are the registry's (fota/image_registry.h).

// ---- Backup record ("/cache/wep_fota/backup_info") ------------------------------

#define FOTA_BACKUP_INFO_SIZE 144
#define FOTA_BACKUP_NAME_SIZE 132
#define FOTA_BACKUP_LENGTH_UNSET 0xFFFFFFFFu
#define FOTA_BACKUP_STATUS_TAKEN 0
#define FOTA_BACKUP_STATUS_DONE 1
// Encoded as ff 00 00 00. A field of four ff bytes decodes to -1 instead and does not match it.
#define FOTA_BACKUP_STATUS_NONE 255

struct backup_info {
    char name[FOTA_BACKUP_NAME_SIZE];
    uint32_t length;
    uint32_t reserved;
    int32_t status;
};
static_assert(sizeof(backup_info) == FOTA_BACKUP_INFO_SIZE, "backup_info layout");
static_assert(offsetof(backup_info, length) == 132, "backup_info layout");
static_assert(offsetof(backup_info, reserved) == 136, "backup_info layout");
static_assert(offsetof(backup_info, status) == 140, "backup_info layout");

// status is passed on unchecked, so values other than the three defined ones can reach the caller.
inline void decode_backup_info(const unsigned char* raw, backup_info* out) {
    std::memcpy(out->name, raw, FOTA_BACKUP_NAME_SIZE);
    out->length = fota::get_le32(raw + 132);
    out->reserved = fota::get_le32(raw + 136);
    out->status = fota::get_le32s(raw + 140);
}

inline void encode_backup_info(const backup_info& in, unsigned char* raw) {
    std::memcpy(raw, in.name, FOTA_BACKUP_NAME_SIZE);
    fota::put_le32(raw + 132, in.length);
    fota::put_le32(raw + 136, in.reserved);
    fota::put_le32s(raw + 140, in.status);
}
