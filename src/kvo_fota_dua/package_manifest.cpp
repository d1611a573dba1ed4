// The package's manifest on the device: loading it, the images' state against
// it, and the checks "verify" makes with it before an update may begin.
#include "package_manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fota/crypto.h"
#include "fota/dua.h"
#include "fota/flash.h"
#include "fota/io.h"
#include "fota/log.h"
#include "fota/paths.h"
#include "fota/records.h"

// Loads a package's manifest and checks the package and the device against it. The result of
// load_package_manifest goes into check_package_manifest, which runs the signature, member, image
// and rootfs file checks in that order and stops at the first failure. Member hashes can be
// gathered while the package is read for another purpose: a plan call sets the byte ranges,
// feed_member_digests takes the bytes, finish_member_digests closes the hashes, and check_members
// then need not read those members again. The manifest's bytes belong to the package_manifest
// until release_package_manifest frees them.
#define TAG "wep_package_manifest_verify"
// Read unit of scan_image, so an image is hashed piece by piece and never held whole in memory.
#define STATE_BLOCK (64 * 1024)

// One line on the console and the same in the log.
static void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats carry no newline, since both outputs add their own. Text beyond 1023 characters is cut
// off.
static void say(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    puts(line);
    log_message(TAG, "%s\n", line);
}

// out needs two characters for each hash byte and one for the NUL.
static void hex_of(const unsigned char* sha, char* out) {
    fota_sha256_hex(sha, out);
}

// Returns 1 with a parsed manifest, 0 when the package has none, and -1 when it has one that
// cannot be read or parsed. The zero fill leaves bytes null on the early returns, so
// release_package_manifest may follow each of these results.
int load_package_manifest(const char* package_path, package_manifest* out) {
    memset(out, 0, sizeof *out);
    file_info entry;
    // A package the container checks will refuse has no manifest to speak of.
    if (find_member_quietly(package_path, FOTA_MANIFEST_MEMBER, &entry) <= 0) return 0;
    member_read member;
    if (read_package_member(package_path, entry.offset, entry.size, &member) != 0) {
        say("manifest member cannot be read whole");
        return -1;
    }
    const char* why = nullptr;
    if (fota_manifest_parse(member.data, static_cast<uint64_t>(entry.size), &out->m, &why) != 0) {
        say("manifest rejected: %s", why != nullptr ? why : "malformed");
        free(member.data);
        return -1;
    }
    // Ownership of the raw bytes moves to out. They are kept after parsing because the signature
    // is checked over exactly these bytes.
    out->bytes = member.data;
    file_info sig;
    // The signature is only located here. A missing one is no error yet, because whether it is
    // needed depends on the key file that check_signature loads.
    if (find_member_quietly(package_path, FOTA_MANIFEST_SIG_MEMBER, &sig) > 0) {
        out->signed_package = true;
        out->sig_offset = sig.offset;
        out->sig_size = sig.size;
    }
    return 1;
}

// Nulling the pointer makes a second call harmless, as free accepts null.
void release_package_manifest(package_manifest* pm) {
    free(pm->bytes);
    pm->bytes = nullptr;
}

// ---- The images' state -------------------------------------------------------------

// Where the agent reads the image: its partition node, its image file, or the
// recovery program. False for images it does not read whole.
static bool image_location(const image_kind* image, char* path) {
    switch (image->handler) {
        case HANDLER_UBOOT:
        case HANDLER_KLOADER:
            return kvo_dua_mtd_find(image->name, path, FOTA_MTD_DEV_CHAR, FOTA_PATH_BUF_SIZE) == 0;
        case HANDLER_IMAGE_FILE:
        case HANDLER_OVERRIDE:
            snprintf(path, FOTA_PATH_BUF_SIZE, "%s", image->image_file);
            return true;
        case HANDLER_RECOVERYFS:
            snprintf(path, FOTA_PATH_BUF_SIZE, "%s", FOTA_RECOVERY_PROGRAM_PATH);
            return true;
        // Without a path, current_image_state answers IMAGE_ELSE and gives an all-zero hash.
        case HANDLER_ROOTFS:
        case HANDLER_NONE:
            break;
    }
    return false;
}

// One pass over the image: the hash of all of it and, when head_size is not 0,
// the hash of its first head_size bytes and whether every byte after them is
// erased flash.
struct image_scan {
    // Counted from the bytes read, not asked of the file system, so it holds for a partition node
    // as well as for a file.
    uint64_t size;
    unsigned char all[FOTA_SHA256_SIZE];
    unsigned char head[FOTA_SHA256_SIZE];
    // Also true when no byte follows the head, so a reader of this flag must check size too.
    bool tail_erased;
};

// Returns false when the open, the allocation, a read or a hash step fails; the hashes in out must
// not be used then.
static bool scan_image(const char* path, uint64_t head_size, image_scan* out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char* block = static_cast<unsigned char*>(malloc(STATE_BLOCK));
    fota_sha256_ctx all, head;
    bool ok = block != nullptr && fota_sha256_init(&all) == 0;
    // The head hash is started only for a non-zero head_size; the null md marks it as not started
    // for the release at the end.
    head.md = nullptr;
    bool head_open = ok && (head_size == 0 || fota_sha256_init(&head) == 0);
    ok = ok && head_open;
    out->size = 0;
    out->tail_erased = true;
    while (ok) {
        ssize_t n = read_full(fd, block, STATE_BLOCK);
        if (n < 0) ok = false;
        if (n <= 0) break;
        size_t len = static_cast<size_t>(n);
        size_t in_head = 0;
        // With head_size 100000 the first block of 65536 bytes lies wholly in the head. For the
        // second, left is 34464, so that many bytes go into the head hash and the other 31072 are
        // tested for 0xFF.
        if (out->size < head_size) {
            uint64_t left = head_size - out->size;
            in_head = left < len ? static_cast<size_t>(left) : len;
        }
        ok = fota_sha256_update(&all, block, len) == 0 &&
             (head_size == 0 || fota_sha256_update(&head, block, in_head) == 0);
        // Stops at the first byte that is not 0xFF. The flag is never set back to true, so later
        // blocks skip the loop.
        for (size_t i = in_head; head_size != 0 && i < len && out->tail_erased; ++i)
            out->tail_erased = block[i] == 0xFF;
        out->size += len;
    }
    close(fd);
    free(block);
    if (ok)
        ok = fota_sha256_final(&all, out->all) == 0 &&
             (head_size == 0 || fota_sha256_final(&head, out->head) == 0);
    fota_sha256_release(&all);
    fota_sha256_release(&head);
    return ok;
}

// The source is tested before the result, so an image whose source and result are the same counts
// as IMAGE_AT_SOURCE. o_sha256 receives the hash of the whole image or partition whatever the
// state, for the caller's report.
image_state current_image_state(const image_kind* image, const fota_manifest_image* entry,
                                unsigned char o_sha256[FOTA_SHA256_SIZE]) {
    memset(o_sha256, 0, FOTA_SHA256_SIZE);
    char path[FOTA_PATH_BUF_SIZE] = {0};
    image_scan scan;
    if (!image_location(image, path) || !scan_image(path, 0, &scan)) return IMAGE_ELSE;
    memcpy(o_sha256, scan.all, FOTA_SHA256_SIZE);
    // The common case costs one hash of the image.
    if (scan.size == entry->source_size && memcmp(scan.all, entry->source_sha256, FOTA_SHA256_SIZE) == 0)
        return IMAGE_AT_SOURCE;
    // A file is the new image; a partition holds it in its first bytes and
    // erased flash after them, which takes a second look.
    bool partition = image->handler == HANDLER_UBOOT || image->handler == HANDLER_KLOADER;
    if (!partition)
        return scan.size == entry->result_size &&
                       memcmp(scan.all, entry->result_sha256, FOTA_SHA256_SIZE) == 0
                   ? IMAGE_AT_RESULT
                   : IMAGE_ELSE;
    image_scan head;
    // A result size of 0 is turned away first: scan_image would compute no head hash for it, and
    // the comparison below would read unset bytes.
    if (entry->result_size == 0 || !scan_image(path, entry->result_size, &head)) return IMAGE_ELSE;
    // For a result of 300000 bytes in a partition of 524288, the first 300000 must have the
    // result's hash and the remaining 224288 must be 0xFF.
    bool sized = head.size >= entry->result_size && head.tail_erased;
    return sized && memcmp(head.head, entry->result_sha256, FOTA_SHA256_SIZE) == 0 ? IMAGE_AT_RESULT
                                                                                   : IMAGE_ELSE;
}

// The tag comes from the caller, so the log lines carry the name of the step that found the image.
void report_foreign_image(const char* tag, const char* name, const fota_manifest_image* entry,
                          const unsigned char found[FOTA_SHA256_SIZE]) {
    char have[2 * FOTA_SHA256_SIZE + 1], source[2 * FOTA_SHA256_SIZE + 1], result[2 * FOTA_SHA256_SIZE + 1];
    hex_of(found, have);
    hex_of(entry->source_sha256, source);
    hex_of(entry->result_sha256, result);
    printf("%s holds neither the image the package applies to nor the one it makes\n", name);
    printf("%s sha256 %s, package applies to %s and makes %s\n", name, have, source, result);
    log_message(tag, "%s holds neither the image the package applies to nor the one it makes\n", name);
    log_message(tag, "%s sha256 %s, package applies to %s and makes %s\n", name, have, source, result);
}

// ---- "verify" ------------------------------------------------------------------------

// With a key file the device takes only packages signed by one of its keys.
static int check_signature(const char* package_path, const package_manifest* pm, bool has_manifest) {
    fota_pubkeys keys;
    int loaded = fota_load_pubkeys(FOTA_PUBKEYS_PATH, &keys);
    // Without a key file signatures play no part: a signed package passes here just as an unsigned
    // one does.
    if (loaded == 0) return 0;
    // Kept apart from the case above, because treating an unreadable key file as an absent one
    // would switch the signature check off.
    if (loaded < 0) {
        say("key file %s cannot be read, no package is accepted", FOTA_PUBKEYS_PATH);
        return -1;
    }
    if (!has_manifest || !pm->signed_package) {
        say("package is not signed, and this device takes signed packages only");
        return -1;
    }
    unsigned char sig[FOTA_ED25519_SIG_SIZE];
    member_read member;
    // The size is tested first, so the copy of sizeof sig bytes below stays within the member that
    // was read.
    if (pm->sig_size != FOTA_ED25519_SIG_SIZE ||
        read_package_member(package_path, pm->sig_offset, pm->sig_size, &member) != 0) {
        say("package signature cannot be read");
        return -1;
    }
    memcpy(sig, member.data, sizeof sig);
    free(member.data);
    int index = -1;
    // The signature covers the manifest's bytes only. The other members are bound to it through
    // the hashes that check_members compares, so that check has to follow.
    if (fota_ed25519_verify(&keys, pm->bytes, static_cast<size_t>(pm->m.size), sig, &index) != 0) {
        say("package signature is not by a key of this device");
        return -1;
    }
    say("package signed by key %d of %s", index + 1, FOTA_PUBKEYS_PATH);
    return 0;
}

// Every member of the table is in the manifest with its size and hash, and
// every member of the manifest is in the table.
static int check_members(const char* package_path, const package_manifest* pm,
                         const package_digests* digests) {
    // The table entries are read one after another at this descriptor's position, so hashing a
    // member through the same descriptor must leave that position alone.
    int fd = open(package_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        say("package cannot be opened");
        return -1;
    }
    unsigned char raw[FOTA_FILE_INFO_SIZE];
    head_info head;
    int result = 0;
    if (read_full(fd, raw, FOTA_HEAD_INFO_SIZE) != FOTA_HEAD_INFO_SIZE) result = -1;
    decode_head_info(raw, &head);
    // The comparison is bounded in case the header's version fills its field without a NUL.
    if (result == 0 && strncmp(head.version, pm->m.from_version, FOTA_VERSION_FIELD_SIZE) != 0) {
        say("manifest is for release %s, the package header for %.52s", pm->m.from_version, head.version);
        result = -1;
    }
    // Indexed by a member's place in the manifest, not in the table; the loop after this one uses
    // it to find listed members that the table lacks.
    bool seen[FOTA_MANIFEST_MAX_MEMBERS] = {};
    for (int32_t i = 0; result == 0 && i < head.filetotal; ++i) {
        file_info entry;
        if (read_full(fd, raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) {
            result = -1;
            break;
        }
        decode_file_info(raw, &entry);
        // One byte longer than the field, so a name that fills it still ends in a NUL.
        char name[FOTA_MEMBER_NAME_SIZE + 1] = {0};
        memcpy(name, entry.name, FOTA_MEMBER_NAME_SIZE);
        // A manifest cannot hold its own hash, nor that of a signature made over it, so these two
        // are not looked up.
        if (strcmp(name, FOTA_MANIFEST_MEMBER) == 0 || strcmp(name, FOTA_MANIFEST_SIG_MEMBER) == 0) continue;
        const fota_manifest_member* listed = fota_manifest_find_member(&pm->m, name);
        if (listed == nullptr) {
            say("member %s is not in the manifest", name);
            result = -1;
            break;
        }
        seen[listed - pm->m.members] = true;
        unsigned char sha[FOTA_SHA256_SIZE];
        // Entry i of digests belongs to entry i of the table, since the plan walks the table in
        // the same order.
        const member_digest* d = digests != nullptr && i < digests->count ? &digests->entry[i] : nullptr;
        // A hash gathered earlier counts only when it was finished and its range is as long as the
        // manifest says; otherwise the member is hashed from the file below.
        bool hashed = d != nullptr && d->taken && d->end - d->start == listed->size;
        if (hashed) memcpy(sha, d->sha256, sizeof sha);
        // The order matters: negative values are turned away before the casts, and the file is
        // hashed only once the table's size equals the listed one.
        if (entry.size < 0 || entry.offset < 0 || static_cast<uint64_t>(entry.size) != listed->size ||
            (!hashed && fota_sha256_fd(fd, static_cast<uint64_t>(entry.offset), listed->size, sha) != 0) ||
            memcmp(sha, listed->sha256, FOTA_SHA256_SIZE) != 0) {
            say("member %s does not match the manifest", name);
            result = -1;
        }
    }
    for (int k = 0; result == 0 && k < pm->m.member_count; ++k) {
        if (seen[k]) continue;
        say("member %s of the manifest is missing from the package", pm->m.members[k].name);
        result = -1;
    }
    close(fd);
    return result;
}

// Every image is the one the package applies to, or already the one it makes.
static int check_images(const package_manifest* pm) {
    // An image already at its result passes, so an update that was cut off after some images can
    // be checked and run again.
    for (int k = 0; k < pm->m.image_count; ++k) {
        const fota_manifest_image* entry = &pm->m.images[k];
        const image_kind* image = find_image_kind(entry->name);
        if (image == nullptr) continue;  // a member no flow reaches
        unsigned char found[FOTA_SHA256_SIZE];
        image_state state = current_image_state(image, entry, found);
        if (state == IMAGE_AT_RESULT) say("%s already holds the new image", entry->name);
        if (state != IMAGE_ELSE) continue;
        report_foreign_image(TAG, entry->name, entry, found);
        return -1;
    }
    return 0;
}

// Every file the delta modifies or deletes is the old one, or already the
// new one (modify) or gone (delete).
static int check_rootfs_files(const package_manifest* pm) {
    // Cursor of fota_manifest_next_file, which moves it on; it has to start at 0 and stay
    // untouched between calls.
    uint64_t pos = 0;
    fota_manifest_file file;
    while (fota_manifest_next_file(&pm->m, &pos, &file) == 1) {
        // An added file has no old content to compare with.
        if (file.operate == FILE_OP_ADD) continue;
        unsigned char sha[FOTA_SHA256_SIZE];
        uint64_t size = 0;
        bool present = fota_sha256_file(file.name, sha, &size) == 0;
        // The hash is compared only when the file was read and its size fits, so sha is not looked
        // at while unset.
        bool is_old = present && size == file.old_size && memcmp(sha, file.old_sha256, FOTA_SHA256_SIZE) == 0;
        bool is_new = file.operate == FILE_OP_MODIFY ? present && size == file.new_size &&
                                                           memcmp(sha, file.new_sha256, FOTA_SHA256_SIZE) == 0
                                                     : !present;
        if (is_old || is_new) continue;
        say("%s is not the file of release %s", file.name, pm->m.from_version);
        return -1;
    }
    return 0;
}

// loaded is the result of load_package_manifest. With -1 the package is refused at once; with 0
// only the signature check runs, and it passes just when there is no key file. The signature comes
// first so that no later check rests on a manifest that was not accepted.
int check_package_manifest(const char* package_path, int loaded, const package_manifest* pm_in,
                           const package_digests* digests) {
    if (loaded < 0) return -1;
    const package_manifest& pm = *pm_in;
    int result = check_signature(package_path, &pm, loaded == 1);
    if (result == 0 && loaded == 1) result = check_members(package_path, &pm, digests);
    if (result == 0 && loaded == 1) result = check_images(&pm);
    if (result == 0 && loaded == 1) result = check_rootfs_files(&pm);
    if (loaded == 1 && result == 0)
        say("package manifest checked: the device holds release %s", pm.m.from_version);
    return result;
}

// The table's ranges read through fd: of the members pm lists, or of every
// entry when pm is null.
static void plan_table_digests(int fd, const package_manifest* pm, package_digests* out) {
    // The zero fill leaves every ctx.md null, which is how the functions below recognise an entry
    // that is not to be hashed.
    memset(out, 0, sizeof *out);
    unsigned char raw[FOTA_FILE_INFO_SIZE];
    head_info head;
    int count = 0;
    // pread leaves the descriptor's position where the caller had it.
    if (pread(fd, raw, FOTA_HEAD_INFO_SIZE, 0) == FOTA_HEAD_INFO_SIZE) {
        decode_head_info(raw, &head);
        // The 2 makes room for the manifest and its signature, which are in the table but not in
        // the manifest's list. A count outside the range plans nothing, and check_members then
        // hashes the members itself.
        if (head.filetotal > 0 && head.filetotal <= FOTA_MANIFEST_MAX_MEMBERS + 2) count = head.filetotal;
    }
    for (int i = 0; i < count; ++i) {
        const off_t at = FOTA_HEAD_INFO_SIZE + static_cast<off_t>(i) * FOTA_FILE_INFO_SIZE;
        if (pread(fd, raw, sizeof raw, at) != static_cast<ssize_t>(sizeof raw)) {
            // An unreadable entry drops the whole plan, so the hashes started for the entries
            // before it are released.
            for (int k = 0; k < i; ++k) fota_sha256_release(&out->entry[k].ctx);
            count = 0;
            break;
        }
        file_info entry;
        decode_file_info(raw, &entry);
        char name[FOTA_MEMBER_NAME_SIZE + 1] = {0};
        memcpy(name, entry.name, FOTA_MEMBER_NAME_SIZE);
        member_digest* d = &out->entry[i];
        // A skipped entry keeps its slot, so the indexes still match the table.
        if (entry.offset < 0 || entry.size < 0 ||
            (pm != nullptr && fota_manifest_find_member(&pm->m, name) == nullptr))
            continue;
        if (fota_sha256_init(&d->ctx) != 0) continue;
        // The range excludes its end: offset 4096 and size 1000 give 4096 to 5096.
        d->start = static_cast<uint64_t>(entry.offset);
        d->end = d->start + static_cast<uint64_t>(entry.size);
    }
    out->count = count;
}

// Failure is not reported, as an empty plan costs only time: check_members falls back to reading
// the file.
void plan_member_digests(const char* package_path, const package_manifest* pm, package_digests* out) {
    memset(out, 0, sizeof *out);
    if (pm == nullptr) return;
    int fd = open(package_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    plan_table_digests(fd, pm, out);
    close(fd);
}

// Needs no manifest, so the hashing can start before one is loaded; adopt_member_digests can later
// move the results into a plan made with it.
void plan_every_member_digest(int fd, package_digests* out) {
    plan_table_digests(fd, nullptr, out);
}

// The first loop only compares and the second only copies. On false, into is therefore unchanged
// and can still be fed from the package.
bool adopt_member_digests(package_digests* into, const package_digests* from) {
    for (int i = 0; i < into->count; ++i) {
        const member_digest* want = &into->entry[i];
        if (want->ctx.md == nullptr) continue;
        const member_digest* have = i < from->count ? &from->entry[i] : nullptr;
        if (have == nullptr || !have->taken || have->start != want->start || have->end != want->end)
            return false;
    }
    for (int i = 0; i < into->count; ++i) {
        member_digest* m = &into->entry[i];
        if (m->ctx.md == nullptr) continue;
        // The hash started for this entry is dropped, since the finished one from the other plan
        // takes its place.
        fota_sha256_release(&m->ctx);
        memcpy(m->sha256, from->entry[i].sha256, sizeof m->sha256);
        m->taken = true;
    }
    return true;
}

// pos is the offset of bytes in the package. The bytes of one member must arrive in ascending
// order without gaps or repeats, because SHA-256 depends on the order and nothing here checks it.
// One call may feed several members.
void feed_member_digests(package_digests* d, uint64_t pos, const unsigned char* bytes, size_t len) {
    const uint64_t end = pos + len;
    for (int i = 0; i < d->count; ++i) {
        member_digest* m = &d->entry[i];
        // The range first: a member outside it may belong to another lane's thread.
        if (m->end <= pos || m->start >= end || m->ctx.md == nullptr) continue;
        // For a member from 1000 to 5000, a piece of 4096 bytes at pos 0 gives 1000 to 4096, that
        // is 3096 bytes starting at bytes + 1000. The next piece, at pos 4096, gives the last 904
        // starting at bytes + 0.
        uint64_t from = m->start > pos ? m->start : pos;
        uint64_t to = m->end < end ? m->end : end;
        if (fota_sha256_update(&m->ctx, bytes + (from - pos), static_cast<size_t>(to - from)) != 0)
            m->ctx.md = nullptr;
    }
}

// Call it once the planned ranges have been fed to their ends. A hash closed too early would still
// be marked as taken and would make check_members refuse the member.
void finish_member_digests(package_digests* d) {
    for (int i = 0; i < d->count; ++i) {
        member_digest* m = &d->entry[i];
        if (m->ctx.md != nullptr) m->taken = fota_sha256_final(&m->ctx, m->sha256) == 0;
        fota_sha256_release(&m->ctx);
    }
}

// With a manifest from "1.0" to "2.0", a device reporting "2.0" gives true and "1.0" in o_from;
// one reporting "1.0" gives false and leaves o_from unwritten. When both releases have the same
// name it is no retry, as the name cannot tell them apart.
bool retry_version(const package_manifest* pm, const char* current, char o_from[FOTA_VERSION_FIELD_SIZE]) {
    if (current == nullptr) return false;
    bool retry = strcmp(current, pm->m.to_version) == 0 && strcmp(current, pm->m.from_version) != 0;
    if (retry) {
        snprintf(o_from, FOTA_VERSION_FIELD_SIZE, "%s", pm->m.from_version);
        say("the device reports %s, the release this package makes: checked as the retry of an update to "
            "finish",
            current);
    }
    return retry;
}
