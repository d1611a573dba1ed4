/* The applier's floor: the three bzip2 streams of a BSDIFF40 patch (control,
 * diff, extra) decoded with libbz2 and thrown away, one after the other.
 *   bz_streams PATCH   prints "CONTROL_S DIFF_S EXTRA_S" (seconds each) */
#include <bzlib.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* BSDIFF40 lengths: 64-bit little-endian magnitude, sign in the top bit. */
static int64_t offt(const unsigned char* p) {
    int64_t v = p[7] & 0x7f;
    for (int i = 6; i >= 0; --i) v = v * 256 + p[i];
    return (p[7] & 0x80) ? -v : v;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Decodes one stream; its time in seconds, or -1 when it is not bzip2. */
static double decode(const unsigned char* data, size_t len) {
    static char out[1 << 16];
    double start = now();
    bz_stream s;
    memset(&s, 0, sizeof s);
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return -1;
    s.next_in = (char*)data;
    s.avail_in = (unsigned)len;
    int rc;
    do {
        s.next_out = out;
        s.avail_out = sizeof out;
        rc = BZ2_bzDecompress(&s);
    } while (rc == BZ_OK && (s.avail_in > 0 || s.avail_out == 0));
    BZ2_bzDecompressEnd(&s);
    return rc == BZ_STREAM_END ? now() - start : -1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: bz_streams PATCH\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 32) {
        fprintf(stderr, "bz_streams: cannot read %s\n", argv[1]);
        return 1;
    }
    const unsigned char* p = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED || memcmp(p, "BSDIFF40", 8) != 0) {
        fprintf(stderr, "bz_streams: %s is not a BSDIFF40 patch\n", argv[1]);
        return 1;
    }
    int64_t ctrl = offt(p + 8), diff = offt(p + 16), size = st.st_size;
    if (ctrl < 0 || diff < 0 || 32 + ctrl + diff > size) {
        fprintf(stderr, "bz_streams: bad stream lengths in %s\n", argv[1]);
        return 1;
    }
    double t[3] = {decode(p + 32, (size_t)ctrl), decode(p + 32 + ctrl, (size_t)diff),
                   decode(p + 32 + ctrl + diff, (size_t)(size - 32 - ctrl - diff))};
    if (t[0] < 0 || t[1] < 0 || t[2] < 0) {
        fprintf(stderr, "bz_streams: a stream of %s does not decode\n", argv[1]);
        return 1;
    }
    printf("%.6f %.6f %.6f\n", t[0], t[1], t[2]);
    return 0;
}
