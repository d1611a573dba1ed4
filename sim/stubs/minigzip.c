/* The device's gzip tool, as far as the agent uses it: `minigzip -d -f
 * FILE.gz` writes FILE and removes FILE.gz; `minigzip -d -f FILE.gz > OUT`
 * with -c writes to standard output. Corrupt input gives a non-zero exit
 * status and leaves FILE.gz in place and FILE as far as it got, as zlib's
 * own tool does; input that is not gzip at all is copied (zlib's
 * transparent read). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

static int fail(const char* prog, const char* what, const char* path) {
    fprintf(stderr, "%s: %s %s\n", prog, what, path);
    return 1;
}

static int inflate_to(const char* prog, const char* in_path, FILE* out) {
    gzFile in = gzopen(in_path, "rb");
    if (!in) return fail(prog, "can't gzopen", in_path);
    char buf[65536];
    int n;
    while ((n = gzread(in, buf, sizeof buf)) > 0)
        if (fwrite(buf, 1, (size_t)n, out) != (size_t)n) {
            gzclose(in);
            return fail(prog, "write error on output for", in_path);
        }
    int err = 0;
    const char* msg = n < 0 ? gzerror(in, &err) : NULL;
    if (gzclose(in) != Z_OK && !msg) msg = "gzclose error";
    if (msg) return fail(prog, msg, in_path);
    return 0;
}

int main(int argc, char** argv) {
    int decompress = 0, to_stdout = 0, i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
        for (const char* o = argv[i] + 1; *o; ++o) {
            if (*o == 'd') decompress = 1;
            else if (*o == 'c') to_stdout = 1;
            else if (*o == 'f' || *o == 'h' || *o == 'r' || (*o >= '1' && *o <= '9')) continue;
            else return fail(argv[0], "unknown option", argv[i]);
        }
    }
    if (!decompress) return fail(argv[0], "only decompression (-d) is simulated", "");
    if (i == argc) return inflate_to(argv[0], "/dev/stdin", stdout) ? 1 : 0;
    for (; i < argc; ++i) {
        const char* in_path = argv[i];
        if (to_stdout) {
            if (inflate_to(argv[0], in_path, stdout)) return 1;
            continue;
        }
        size_t len = strlen(in_path);
        if (len <= 3 || strcmp(in_path + len - 3, ".gz") != 0) return fail(argv[0], "name without .gz:", in_path);
        char* out_path = strndup(in_path, len - 3);
        if (!out_path) return 1;
        FILE* out = fopen(out_path, "wb");
        if (!out) {
            free(out_path);
            return fail(argv[0], "can't fopen", in_path);
        }
        int bad = inflate_to(argv[0], in_path, out);
        if (fclose(out) != 0) bad = 1;
        free(out_path);
        if (bad) return 1;
        if (unlink(in_path) != 0) return fail(argv[0], strerror(errno), in_path);
    }
    return 0;
}
