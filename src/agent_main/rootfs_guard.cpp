#include "fota/agent.h"

void check_rootfs_info() {}
