// Console and log lines that the backup and restore steps of several handler
// kinds share.
#include <cstdio>

#include "fota/log.h"
#include "image_handlers.h"

void print_mirror_banner() {
    puts("\n********************Backup partition already exist");
    puts("********************Backup partition already exist");
    puts("********************Backup partition already exist");
}

void print_backup_done(const char* name) {
    printf("\n*******************Back up %s success\n", name);
    printf("*******************Back up %s success\n", name);
    printf("*******************Back up %s success\n", name);
}

int backup_already_removed(const char* name) {
    log_message("kvo_dua_update", "%s backup already removed, the new image is in place\n", name);
    return RESTORE_ALREADY_DONE;
}
