// Delta package: member lookup and verification.
#pragma once

#include "fota/records.h"

// -1 on failure, 0 when not found, else the entry's position counted from 1.
int wep_get_partfile_info(const char* i_package_path, const char* i_infile_name, file_info* o_file_info);

// 0 when the package is accepted, -1 when rejected.
int wep_package_size_verify(const char* i_package_path);
// The same checks against a given current version (null: none obtained), for
// the host tools; the agent itself always takes the device's version file.
int wep_package_verify_version(const char* i_package_path, const char* i_current_version);

// -1 bad arguments, -2 cannot open, -3 empty value, 1 otherwise.
int read_key_value(const char* i_path, const char* i_key, char** o_value, int* o_len);

// Verifies "/cache/wep_fota/delta.package" and records status 0 or 1.
int wep_dua_verify_delta();
