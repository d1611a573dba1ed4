// Whole-partition erase, padded raw writes and whole-image writes on an MTD
// character device.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fota/flash.h"
#include "fota/io.h"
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
    // A known bad block would fail the erase half-way and leave the partition
    // holding neither image: refuse before the first block is erased. A
    // device without a bad-block table (ENOTTY, EOPNOTSUPP) has none to tell.
    for (uint64_t offset = 0; offset < info.size; offset += info.erasesize) {
        int64_t at = static_cast<int64_t>(offset);
        int bad = ioctl(dev_fd, FOTA_MEMGETBADBLOCK, &at);
        if (bad < 0 && (errno == ENOTTY || errno == EOPNOTSUPP)) break;
        if (bad != 0) {
            printf("device %s block %llu is bad, nothing erased <err %s>\n", dev_path,
                   static_cast<unsigned long long>(offset / info.erasesize), bad < 0 ? strerror(errno) : "bad block");
            return -1;
        }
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
        ssize_t got = read_full(src_fd, buf.get(), static_cast<size_t>(chunk));
        if (got != chunk) {
            if (got >= 0) errno = EIO;  // the source ended early; no error text of its own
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

namespace {

// The device's first len bytes are the image followed by erased (0xFF) padding.
bool read_back_matches(int img_fd, int dev_fd, uint64_t len) {
    if (lseek(img_fd, 0, SEEK_SET) != 0 || lseek(dev_fd, 0, SEEK_SET) != 0) return false;
    std::unique_ptr<unsigned char[]> want(new unsigned char[FOTA_MTD_BLOCK_SIZE]);
    std::unique_ptr<unsigned char[]> got(new unsigned char[FOTA_MTD_BLOCK_SIZE]);
    for (uint64_t done = 0; done < len; done += FOTA_MTD_BLOCK_SIZE) {
        memset(want.get(), 0xFF, FOTA_MTD_BLOCK_SIZE);
        if (read_full(img_fd, want.get(), FOTA_MTD_BLOCK_SIZE) < 0) return false;
        if (read_full(dev_fd, got.get(), FOTA_MTD_BLOCK_SIZE) != FOTA_MTD_BLOCK_SIZE) return false;
        if (memcmp(want.get(), got.get(), FOTA_MTD_BLOCK_SIZE) != 0) return false;
    }
    return true;
}

}  // namespace

int write_image_to_partition(const char* image_path, int dev_fd, const char* dev_path, const char* tag) {
    int img = open(image_path, O_RDONLY);
    if (img < 0) {
        printf("open %s failed <err %s>\n", image_path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(img, &st) != 0 || st.st_size > 0x7FFFFFFF) {
        printf("open %s failed <err %s>\n", image_path, strerror(errno));
        close(img);
        return -1;
    }
    int32_t length = static_cast<int32_t>(st.st_size);
    printf("new file size:%d\n", length);
    // Refuse before the erase what could only be written in part.
    mtd_info_user info;
    memset(&info, 0, sizeof info);
    uint64_t padded = (static_cast<uint64_t>(length) + FOTA_MTD_BLOCK_SIZE - 1) / FOTA_MTD_BLOCK_SIZE *
                      FOTA_MTD_BLOCK_SIZE;
    if (ioctl(dev_fd, FOTA_MEMGETINFO, &info) != 0) {
        printf("get device %s meminfo failed <err %s>\n", dev_path, strerror(errno));
        close(img);
        return -1;
    }
    if (padded > info.size) {
        printf("%s image %s does not fit device %s\n", tag, image_path, dev_path);
        close(img);
        return -1;
    }
    int r = mtd_erase_all(dev_fd, dev_path);
    if (r == 0 && lseek(dev_fd, 0, SEEK_SET) != 0) r = -1;
    if (r == 0) r = mtd_write_padded(img, image_path, dev_fd, dev_path, length, tag);
    fsync(img);
    if (r == 0 && fsync(dev_fd) != 0) r = -1;
    // A write that returned is not yet an image the boot ROM can read.
    if (r == 0 && !read_back_matches(img, dev_fd, padded)) {
        printf("%s device %s does not read back as %s\n", tag, dev_path, image_path);
        r = -1;
    }
    close(img);
    return r == 0 ? 0 : WRITE_FAILED_AFTER_ERASE;
}

int write_image_to_device(const char* image_path, const char* dev_path, const char* tag) {
    int dev = open(dev_path, O_RDWR);
    if (dev < 0) {
        printf("open device %s failed <err %s>\n", dev_path, strerror(errno));
        return -1;
    }
    int r = write_image_to_partition(image_path, dev, dev_path, tag);
    close(dev);
    return r;
}
