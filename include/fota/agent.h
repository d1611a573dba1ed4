// The agent's driver: the dispatcher of the command words and the boot-time
// rootfs guard.
#pragma once

// The whole program: one command word in argv[1]; the command's exit status.
int wep_fota_reco_main(int argc, char** argv);

// Moves the package aside under FOTA_PACKAGE_PATH plus suffix, naming the
// phase that rejected it; falls back to "mv" in command_buffer (256 bytes)
// when the rename fails. 0 when renamed, else -1.
int quarantine_package(char* command_buffer, const char* suffix, bool log_outcome);

// Acts on "/cache/wep_fota/rootfs-info" at every start; may exit or reboot.
void check_rootfs_info();
