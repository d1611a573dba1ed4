// Whole-partition erase and padded raw writes on an MTD character device.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fota/flash.h"
#include "fota/mtd_abi.h"

int mtd_erase_all(int dev_fd, const char* dev_path) {
    mtd_info_user info;
    memset(&info, 0, sizeof(info));
    if (ioctl(dev_fd, FOTA_MEMGETINFO, &info) != 0) {
        printf("get device %s meminfo failed <err %s>\n", dev_path, strerror(errno));
        return -1;
    }
    // An erase size of 0 would never leave the loop below.
    if (info.erasesize == 0) {
        printf("get device %s meminfo failed <err %s>\n", dev_path, strerror(EINVAL));
        return -1;
    }
    // 64-bit offset: a size near 4 GiB must not wrap the offset back to 0.
    for (uint64_t offset = 0; offset < info.size; offset += info.erasesize) {
        erase_info_user erase;
        erase.start = static_cast<uint32_t>(offset);
        erase.length = info.erasesize;
        if (ioctl(dev_fd, FOTA_MEMERASE, &erase) != 0) {
            printf("erase device %s failed <err %s>\n", dev_path, strerror(errno));
            return -1;
        }
    }
    printf("erase device %s successfully.\n", dev_path);
    return 0;
}

namespace {

// Exactly count bytes, continuing after short reads; false on error or end.
bool read_full(int fd, unsigned char* buf, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = read(fd, buf + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the source ended early; no error text of its own
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

struct free_deleter {
    void operator()(unsigned char* p) const { free(p); }
};

}  // namespace

int mtd_write_padded(int src_fd, const char* src_path, int dev_fd, const char* dev_path, int32_t length,
                     const char* tag) {
    std::unique_ptr<unsigned char, free_deleter> buf(static_cast<unsigned char*>(malloc(FOTA_MTD_BLOCK_SIZE)));
    if (!buf) {
        printf("%s get mem failed <err %s>\n", tag, strerror(errno));
        return -1;
    }
    int32_t written = 0;
    while (written < length) {
        memset(buf.get(), 0xFF, FOTA_MTD_BLOCK_SIZE);
        const int32_t remaining = length - written;
        const int32_t chunk = remaining < FOTA_MTD_BLOCK_SIZE ? remaining : FOTA_MTD_BLOCK_SIZE;
        if (!read_full(src_fd, buf.get(), static_cast<size_t>(chunk))) {
            printf("%s read device %s error <err %s>\n", tag, src_path, strerror(errno));
            return -1;
        }
        // One whole block per write: NAND pages are programmed once, aligned.
        if (write(dev_fd, buf.get(), FOTA_MTD_BLOCK_SIZE) != FOTA_MTD_BLOCK_SIZE) {
            printf("%s write device %s error <err %s>\n", tag, dev_path, strerror(errno));
            return -1;
        }
        written += chunk;
    }
    printf("write len:%d kb\n", written / 1024);
    return 0;
}
