// Partition sizes: the kernel's sysfs size of a partition number, and the size
// of a named partition's device node.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fota/flash.h"
#include "fota/io.h"
#include "fota/paths.h"

#define MTD_SIZE_PATH_BUF 64
#define MTD_SIZE_TEXT_MAX 32

int get_mtd_size(int mtd_number) {
    char path[MTD_SIZE_PATH_BUF];
    snprintf(path, sizeof(path), FOTA_MTD_SIZE_PATH_FMT, mtd_number);
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("Open mtd%d size file fail. err:<%s>\n", mtd_number, strerror(errno));
        return 0;
    }
    char text[MTD_SIZE_TEXT_MAX + 1];
    ssize_t got = read(fd, text, MTD_SIZE_TEXT_MAX);
    if (got <= 0) {
        printf("Read mtd%d size file error. err:<%s>\n", mtd_number, strerror(errno));
        close(fd);
        return 0;
    }
    close(fd);
    text[got] = '\0';
    printf("Read mtd%d size is %s\n", mtd_number, text);
    // Leading decimal digits as atoi reads them, held in range instead of
    // overflowing.
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    int size = static_cast<int>(value);
    printf("mtd%d size is %d\n", mtd_number, size);
    return size;
}

int mtd_node_size(const char* part_name, char* o_dev_path) {
    memset(o_dev_path, 0, FOTA_PATH_BUF_SIZE);
    if (kvo_dua_mtd_find(part_name, o_dev_path, FOTA_MTD_DEV_CHAR, FOTA_PATH_BUF_SIZE) < 0)
        o_dev_path[0] = '\0';
    return get_file_size(o_dev_path);
}
