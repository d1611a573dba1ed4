// The "fotaflag" store: a few bytes at an offset of the updated-partition
// record file; offset 68 is the boot-mode byte.
#pragma once

int wep_get_flag_from_flash(const char* name, unsigned offset, unsigned char* buf, unsigned len);
int wep_set_flag_to_flash(const char* name, unsigned offset, const unsigned char* data, unsigned len);

// Stores the boot-mode byte (NORMAL_SYSTEM, RECOVERY_SYSTEM, BACKUP_SYSTEM);
// its result is not looked at by any caller.
void set_boot_mode(unsigned char mode);
