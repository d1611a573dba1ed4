// Package verification: the container's checks in order, against the
// device's current version.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "fota/dua.h"
#include "fota/io.h"
#include "fota/log.h"
#include "fota/package.h"
#include "fota/paths.h"
#include "fota/platform.h"
#include "fota/records.h"
#include "fota/status.h"
#include "package_manifest.h"

static_assert(sizeof(fota_member_hash{}.sha256) == FOTA_SHA256_SIZE, "a member hash is a SHA-256");

static const char* const VERIFY_TAG = "wep_package_size_verify";
static const char* const DRIVER_TAG = "wep_dua_verify_delta";

// Large blocks keep the checksum pass close to the speed of a plain read.
#define VERIFY_READ_BLOCK (256 * 1024)
// The pass is split into lanes, one thread each, where there are cores for
// them; a lane is never shorter than this.
#define VERIFY_MIN_LANE (8u << 20)
#define VERIFY_MAX_LANES 8

// One contiguous part of the pass: its byte sum, and the digests of the
// members that lie inside it. The last lane reads on to the end of the file.
struct sum_lane {
    int fd;
    uint64_t from, to;
    bool last;
    package_digests* digests;
    const std::atomic<bool>* stop;  // set: the lane's result is not wanted
    uint32_t sum;
    int error;  // errno of a failed read, else 0
    bool no_buffer;
    pthread_t thread;
    bool threaded;
};

static void* sum_lane_run(void* arg) {
    sum_lane* lane = static_cast<sum_lane*>(arg);
    unsigned char* block = static_cast<unsigned char*>(malloc(VERIFY_READ_BLOCK));
    if (block == nullptr) {
        lane->no_buffer = true;
        return nullptr;
    }
    uint64_t pos = lane->from;
    uint32_t sum = 0;
    while ((lane->last || pos < lane->to) && !lane->stop->load(std::memory_order_relaxed)) {
        size_t want = VERIFY_READ_BLOCK;
        if (!lane->last && lane->to - pos < want) want = static_cast<size_t>(lane->to - pos);
        ssize_t n = pread(lane->fd, block, want, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            lane->error = errno;
            break;
        }
        if (n == 0) break;
        sum = fota_byte_sum(block, static_cast<size_t>(n), sum);
        if (lane->digests != nullptr) feed_member_digests(lane->digests, pos, block, static_cast<size_t>(n));
        pos += static_cast<uint64_t>(n);
    }
    free(block);
    lane->sum = sum;
    return nullptr;
}

// Lane ends: near equal parts of [from, end), each moved on past any member
// it would cut, so every member's bytes are hashed by one lane in order.
static int plan_lanes(const package_digests* digests, uint64_t from, uint64_t end, uint64_t* o_cut) {
    int lanes = usable_cores();
    const uint64_t span = end > from ? end - from : 0;
    if (static_cast<uint64_t>(lanes) > span / VERIFY_MIN_LANE) lanes = static_cast<int>(span / VERIFY_MIN_LANE);
    if (lanes > VERIFY_MAX_LANES) lanes = VERIFY_MAX_LANES;
    int n = 0;
    for (int k = 1; k < lanes; ++k) {
        uint64_t cut = from + span / static_cast<uint64_t>(lanes) * static_cast<uint64_t>(k);
        for (bool moved = true; moved && digests != nullptr;) {
            moved = false;
            for (int i = 0; i < digests->count; ++i) {
                const member_digest* m = &digests->entry[i];
                if (m->ctx.md != nullptr && m->start < cut && cut < m->end) {
                    cut = m->end;
                    moved = true;
                }
            }
        }
        if (cut >= end || (n > 0 && cut <= o_cut[n - 1]) || cut <= from) continue;
        o_cut[n++] = cut;
    }
    return n;
}

// The lanes of one pass over [pos, end of file).
struct sum_pass {
    int lanes;
    sum_lane lane[VERIFY_MAX_LANES];
};

struct pass_result {
    uint32_t sum;
    int error;       // the first lane's read error, else 0
    bool no_buffer;  // a lane had no block to read into
    bool unread;     // a lane had no thread and was left
};

// Starts every lane but the last on a thread of its own, and the last too
// when all_threaded (a lane whose thread cannot be started waits for
// finish_pass).
static void start_pass(sum_pass* p, int fd, uint64_t pos, uint64_t end, package_digests* digests,
                       const std::atomic<bool>* stop, bool all_threaded) {
    uint64_t cut[VERIFY_MAX_LANES];
    const int cuts = plan_lanes(digests, pos, end, cut);
    p->lanes = cuts + 1;
    for (int k = 0; k <= cuts; ++k) {
        p->lane[k] = sum_lane{fd, k == 0 ? pos : cut[k - 1], k < cuts ? cut[k] : 0, k == cuts, digests, stop,
                              0,  0,                         false,                  {},        false};
        if (k < cuts || all_threaded)
            p->lane[k].threaded = pthread_create(&p->lane[k].thread, nullptr, sum_lane_run, &p->lane[k]) == 0;
    }
}

// This thread reads the lanes without a thread (when read_rest) while the
// others run, then waits for them.
static pass_result finish_pass(sum_pass* p, bool read_rest) {
    for (int k = 0; k < p->lanes && read_rest; ++k)
        if (!p->lane[k].threaded) sum_lane_run(&p->lane[k]);
    pass_result r{0, 0, false, false};
    for (int k = 0; k < p->lanes; ++k) {
        const sum_lane& lane = p->lane[k];
        if (lane.threaded) pthread_join(lane.thread, nullptr);
        r.sum += lane.sum;
        if (r.error == 0) r.error = lane.error;
        r.no_buffer = r.no_buffer || lane.no_buffer;
        r.unread = r.unread || (!lane.threaded && !read_rest);
    }
    return r;
}

static const std::atomic<bool> g_never_stop{false};

// Byte sum of everything from pos to the end of the file; the same bytes go
// to the member digests when there are any.
static int sum_to_end(int fd, uint64_t pos, uint64_t file_length, uint32_t* o_sum, package_digests* digests) {
    sum_pass pass;
    start_pass(&pass, fd, pos, file_length, digests, &g_never_stop, false);
    const pass_result r = finish_pass(&pass, true);
    if (r.no_buffer) {
        log_message(VERIFY_TAG, "malloc checksum buffer error\n");
        return -1;
    }
    if (r.error != 0) {
        const char* reason = strerror(r.error);
        printf("read package data error:%s\n", reason);
        log_message(VERIFY_TAG, "read package data error:%s\n", reason);
        return -1;
    }
    *o_sum = r.sum;
    return 0;
}

// ---- The early read --------------------------------------------------------------

// The pass of sum_to_end over the package, with every member of the table
// hashed, made on threads while the agent starts (its remounts and guard).
// It has no side effect; its result stands for the check's own pass only when
// the file the check opened is the one it read: same device, inode, size,
// modification and change times.
struct early_read {
    char path[FOTA_PATH_BUF_SIZE];
    int fd;
    struct stat st;
    package_digests digests;
    std::atomic<bool> stop;
    sum_pass pass;
};

static early_read* g_early = nullptr;

// A file changed less than this before the read could change again within
// the same stamp on a file system of whole seconds; it is not read early.
#define VERIFY_SETTLED_SECONDS 2

// Waits for the lanes and finishes the digests: nothing of the read runs after.
static pass_result join_early_read(early_read* e) {
    const pass_result r = finish_pass(&e->pass, false);
    finish_member_digests(&e->digests);
    close(e->fd);
    return r;
}

static void drop_early_read() {
    if (g_early == nullptr) return;
    g_early->stop.store(true, std::memory_order_relaxed);
    (void)join_early_read(g_early);
    delete g_early;
    g_early = nullptr;
}

void wep_verify_read_early(const char* i_package_path) {
    if (g_early != nullptr || strlen(i_package_path) >= FOTA_PATH_BUF_SIZE) return;
    early_read* e = new (std::nothrow) early_read();
    if (e == nullptr) return;
    snprintf(e->path, sizeof e->path, "%s", i_package_path);
    e->fd = open(i_package_path, O_RDONLY | O_CLOEXEC);
    struct timespec now;
    const bool settled = e->fd >= 0 && fstat(e->fd, &e->st) == 0 && S_ISREG(e->st.st_mode) &&
                         e->st.st_size > FOTA_HEAD_INFO_SIZE && clock_gettime(CLOCK_REALTIME, &now) == 0 &&
                         e->st.st_mtim.tv_sec + VERIFY_SETTLED_SECONDS < now.tv_sec;
    if (!settled) {
        if (e->fd >= 0) close(e->fd);
        delete e;
        return;
    }
    plan_every_member_digest(e->fd, &e->digests);
    start_pass(&e->pass, e->fd, FOTA_HEAD_INFO_SIZE, static_cast<uint64_t>(e->st.st_size), &e->digests,
               &e->stop, true);
    g_early = e;
    // A start-up that ends the process (the guard's exit) must not leave the
    // lanes hashing while libcrypto's own exit handler, registered before
    // this one, releases what they use.
    (void)atexit(drop_early_read);
}

// The sum (and the digests the check planned) of the early read of path,
// when fd is the file it read and the read was whole; false: read as before.
// The early read is over either way.
static bool take_early_read(const char* path, int fd, uint64_t file_length, package_digests* digests,
                            uint32_t* o_sum) {
    early_read* e = g_early;
    if (e == nullptr || strcmp(e->path, path) != 0) return false;
    g_early = nullptr;
    const pass_result r = join_early_read(e);
    struct stat st;
    const struct stat& was = e->st;
    bool same = fstat(fd, &st) == 0 && st.st_dev == was.st_dev && st.st_ino == was.st_ino &&
                st.st_size == was.st_size && static_cast<uint64_t>(st.st_size) == file_length &&
                st.st_mtim.tv_sec == was.st_mtim.tv_sec && st.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
                st.st_ctim.tv_sec == was.st_ctim.tv_sec && st.st_ctim.tv_nsec == was.st_ctim.tv_nsec;
    bool whole = r.error == 0 && !r.no_buffer && !r.unread;
    bool ok = same && whole && (digests == nullptr || adopt_member_digests(digests, &e->digests));
    if (ok) *o_sum = r.sum;
    delete e;
    return ok;
}

// Both versions must have the same length and bytes; the package's field
// ends at its NUL or after all 52 bytes.
// current is null when no current version was obtained.
static int check_version(const head_info* head, const char* current) {
    printf("old_version:(%.52s)\n", head->version);
    int current_len = current != nullptr ? static_cast<int>(strlen(current)) : 0;
    int package_len = static_cast<int>(strnlen(head->version, FOTA_VERSION_FIELD_SIZE));
    if (current == nullptr || current_len != package_len) {
        printf("package head version len not equal current version len! (%d)!=(%d)\n", current_len,
               package_len);
        log_message(VERIFY_TAG, "package head version len not equal current version len!(%d)!=(%d)\n",
                    current_len, package_len);
        return -1;
    }
    if (memcmp(current, head->version, static_cast<size_t>(package_len)) != 0) {
        printf("package head version not equal current version!(%s)(%.52s)\n", current, head->version);
        log_message(VERIFY_TAG, "package head version not equal current version!\n");
        return -1;
    }
    return 0;
}

// Every entry must lie inside the file. The end is computed in 64 bits and
// negative fields are refused, so no sum can wrap back into the file.
static int check_member_table(int fd, const head_info* head, int64_t file_length) {
    int32_t file_number = 0;
    for (; file_number < head->filetotal; ++file_number) {
        unsigned char raw[FOTA_FILE_INFO_SIZE];
        errno = 0;
        if (read_full(fd, raw, sizeof(raw)) != static_cast<ssize_t>(sizeof(raw))) {
            const char* reason = strerror(errno);
            log_message(VERIFY_TAG, "read file info error:%s\n", reason);
            printf("read file info error:%s\n", reason);
            return -1;
        }
        file_info part_head;
        decode_file_info(raw, &part_head);
        int32_t end_shown = static_cast<int32_t>(static_cast<uint32_t>(part_head.offset) +
                                                 static_cast<uint32_t>(part_head.size));
        log_message(VERIFY_TAG, "part_head.name=%.256s\n", part_head.name);
        log_message(VERIFY_TAG, "part_head.offset+part_head.size=%d\n", end_shown);
        printf("part_head.name=%.256s\n", part_head.name);
        printf("part_head.offset+part_head.size=%d\n", end_shown);
        int64_t end = static_cast<int64_t>(part_head.offset) + part_head.size;
        if (part_head.offset < 0 || part_head.size < 0 || end > file_length) {
            log_message(VERIFY_TAG, "wep_package_number_verify error!\n");
            puts("wep_package_number_verify error!");
            printf("file_number error=%d\n", file_number);
            return -1;
        }
    }
    if (file_number != head->filetotal) {
        log_message(VERIFY_TAG, "head_info.filetotal != file_number,(%d) != (%d)\n", head->filetotal,
                    file_number);
        printf("head_info.filetotal != file_number,(%d) != (%d)\n", head->filetotal, file_number);
        return -1;
    }
    return 0;
}

// The checks in order; the package stays open only inside this function.
static int verify_open_package(const char* path, int fd, const char* current_version,
                               package_digests* digests) {
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, 0, SEEK_SET) != 0) {
        const char* reason = strerror(errno);
        log_message(VERIFY_TAG, "seek package file error:%s\n", reason);
        return -1;
    }
    int64_t file_length = static_cast<int64_t>(end);
    printf("wep_package_file_max_offset=%d\n", static_cast<int>(file_length));
    log_message(VERIFY_TAG, "wep_package_file_max_offset=%d\n", static_cast<int>(file_length));

    unsigned char raw_head[FOTA_HEAD_INFO_SIZE];
    errno = 0;
    if (read_full(fd, raw_head, sizeof(raw_head)) != static_cast<ssize_t>(sizeof(raw_head))) {
        const char* reason = strerror(errno);
        printf("read file header error:%s\n", reason);
        log_message(VERIFY_TAG, "read file header error:%s\n", reason);
        return -1;
    }
    head_info head;
    decode_head_info(raw_head, &head);
    if (head.magic != FOTA_PACKAGE_MAGIC) {
        log_message(VERIFY_TAG, "package head magic error\n");
        return -1;
    }

    uint32_t sum = 0;
    if (!take_early_read(path, fd, static_cast<uint64_t>(file_length), digests, &sum) &&
        sum_to_end(fd, FOTA_HEAD_INFO_SIZE, static_cast<uint64_t>(file_length), &sum, digests) != 0)
        return -1;
    if (digests != nullptr) {
        digests->summed = true;
        digests->sum = sum;
    }
    uint32_t check_sum = 0u - sum;
    if (check_sum != head.crc) {
        printf("check_sum(%d) not equal crc(%d)\n", static_cast<int32_t>(check_sum),
               static_cast<int32_t>(head.crc));
        log_message(VERIFY_TAG, "check_sum(%d) not equal crc(%d)\n", static_cast<int32_t>(check_sum),
                    static_cast<int32_t>(head.crc));
        return -1;
    }
    if (lseek(fd, FOTA_HEAD_INFO_SIZE, SEEK_SET) != FOTA_HEAD_INFO_SIZE) {
        log_message(VERIFY_TAG, "seek package file error:%s\n", strerror(errno));
        return -1;
    }
    if (check_version(&head, current_version) != 0) return -1;
    return check_member_table(fd, &head, file_length);
}

static int verify_container(const char* i_package_path, const char* i_current_version,
                            package_digests* digests);

// The container's checks against the device's version: the manifest's "from"
// when the package is the retry of an update that failed part-way.
static int verify_against_device(const char* i_package_path, const package_manifest* pm,
                                 package_digests* digests) {
    char* current = nullptr;
    int current_len = 0;
    (void)read_key_value(FOTA_VERSION_FILE_PATH, FOTA_VERSION_KEY, &current, &current_len);
    char from[FOTA_VERSION_FIELD_SIZE];
    const char* version = pm != nullptr && retry_version(pm, current, from) ? from : current;
    int result = verify_container(i_package_path, version, digests);
    free(current);
    return result;
}

int wep_package_size_verify(const char* i_package_path) {
    assert(i_package_path != nullptr);
    package_manifest pm;
    int loaded = load_package_manifest(i_package_path, &pm);
    int result = verify_against_device(i_package_path, loaded == 1 ? &pm : nullptr, nullptr);
    release_package_manifest(&pm);
    return result;
}

int wep_verify_package(const char* i_package_path) {
    package_manifest pm;
    int loaded = load_package_manifest(i_package_path, &pm);
    // One read of the package: the member hashes are taken in the sum's pass.
    package_digests digests;
    plan_member_digests(i_package_path, loaded == 1 ? &pm : nullptr, &digests);
    int result = verify_against_device(i_package_path, loaded == 1 ? &pm : nullptr, &digests);
    finish_member_digests(&digests);
    if (result == 0) result = check_package_manifest(i_package_path, loaded, &pm, &digests);
    release_package_manifest(&pm);
    drop_early_read();
    return result;
}

int wep_package_verify_version(const char* i_package_path, const char* i_current_version) {
    return verify_container(i_package_path, i_current_version, nullptr);
}

int wep_package_verify_hashing(const char* i_package_path, const char* i_current_version, fota_member_hash* o_hashes,
                               int max, uint32_t* o_sum, bool* o_summed) {
    package_digests* digests = new (std::nothrow) package_digests();
    *o_summed = false;
    for (int i = 0; i < max; ++i) o_hashes[i].taken = false;
    if (digests == nullptr) return verify_container(i_package_path, i_current_version, nullptr);
    struct stat st = {};
    int fd = open(i_package_path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (fstat(fd, &st) == 0) plan_every_member_digest(fd, digests);
        close(fd);
    }
    const int result = verify_container(i_package_path, i_current_version, digests);
    finish_member_digests(digests);
    for (int i = 0; i < digests->count && i < max; ++i) {
        const member_digest& d = digests->entry[i];
        memcpy(o_hashes[i].sha256, d.sha256, sizeof o_hashes[i].sha256);
        o_hashes[i].taken = d.taken && digests->summed && d.end <= static_cast<uint64_t>(st.st_size);
    }
    *o_summed = digests->summed;
    *o_sum = digests->sum;
    delete digests;
    return result;
}

static int verify_container(const char* i_package_path, const char* i_current_version,
                            package_digests* digests) {
    assert(i_package_path != nullptr);
    log_message(VERIFY_TAG, "wep_package_number_verify, package path=%s\n", i_package_path);
    int fd = open(i_package_path, O_RDONLY | O_CLOEXEC);
    int result = -1;
    if (fd < 0) {
        log_message(VERIFY_TAG, "open package file error:%s\n", strerror(errno));
    } else {
        log_message(VERIFY_TAG, "open package file success!\n");
        result = verify_open_package(i_package_path, fd, i_current_version, digests);
        close(fd);
    }
    if (result != 0) {
        log_message(VERIFY_TAG, "wep_package_number_verify error\n");
        puts("wep_package_number_verify error");
        return -1;
    }
    log_message(VERIFY_TAG, "wep_package_number_verify success\n");
    puts("wep_package_number_verify success");
    return 0;
}

int read_key_value(const char* i_path, const char* i_key, char** o_value, int* o_len) {
    if (i_path == nullptr || i_key == nullptr || o_value == nullptr) return -1;
    FILE* fp = fopen(i_path, "r");
    if (fp == nullptr) return -2;
    char line[1024];
    for (;;) {
        memset(line, 0, sizeof(line));
        // A line longer than the buffer arrives as several pieces, each
        // taken as a line of its own.
        if (fgets(line, sizeof(line), fp) == nullptr) break;
        char* equals = strchr(line, '=');
        if (equals == nullptr || strstr(line, i_key) == nullptr) continue;
        const char* value = equals + 1;
        while (*value == ' ') ++value;
        // A key and '=' with nothing after them, at a line end or at the end
        // of the file, is an empty value.
        if (*value == '\n' || *value == '\0') {
            fclose(fp);
            return -3;
        }
        size_t len = strcspn(value, " \n");
        char* copy = static_cast<char*>(malloc(len + 1));
        if (copy == nullptr) break;
        memcpy(copy, value, len);
        copy[len] = '\0';
        *o_value = copy;
        if (o_len != nullptr) *o_len = static_cast<int>(len);
        break;
    }
    fclose(fp);
    return 1;
}

int wep_dua_verify_delta() {
    log_message(DRIVER_TAG, "wep_dua_verify_delta start\n");
    // The container first; then, against the device, what its manifest and
    // signature say.
    if (wep_verify_package(FOTA_PACKAGE_PATH) != 0) {
        puts("wep_package_number_verify error");
        log_message(DRIVER_TAG, "wep_package_number_verify error\n");
        (void)kvo_dua_set_update_status(UPDATE_STATUS_VERIFY_FAILED);
        log_message(DRIVER_TAG, "wep_dua_verify_delta error\n");
        return -1;
    }
    if (kvo_dua_set_update_status(UPDATE_STATUS_VERIFY_OK) != 0) {
        puts("set recovery verify status error");
        log_message(DRIVER_TAG, "set recovery verify status error\n");
        log_message(DRIVER_TAG, "wep_dua_verify_delta error\n");
        return -1;
    }
    log_message(DRIVER_TAG, "wep_dua_verify_delta success\n");
    return 0;
}
