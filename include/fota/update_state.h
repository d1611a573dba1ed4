// FOTA flag file, update status, work-area preparation, updated-partition
// record and backup record.
#pragma once

#include <cstddef>

// FOTA flag file "/mnt/imagefs/fotaflag".
int kvo_set_fota_update_flag(int kind);
// 0, -1 (cannot open), -2 (nothing read), -3 (flag null).
int kvo_get_fota_update_flag(char* flag, size_t len);

// Update status "/cache/wep_fota/update_status".
int kvo_dua_set_update_status(int i_update_status);
int kvo_dua_get_update_status();

// Work area, message file, status default, updated-partition record.
int prepare_work(int append, int reco);
int kvo_dua_check_part_flag();

// Updated-partition record status word.
int kvo_dua_check_updated(const char* name);
void kvo_dua_set_partition_updated(const char* name);
void kvo_dua_clear_updated_status();
void kvo_dua_set_reco_status(unsigned flag);

// Backup record: buffer is FOTA_BACKUP_INFO_SIZE raw bytes (see records.h).
int wep_get_backup_status(unsigned char* buffer);
int wep_set_backup_status(const unsigned char* buffer);
