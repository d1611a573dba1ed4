// A whole system update on the simulated device against the bytes it must
// move, and how its time splits between patching, flash writes, file copies
// and process starts. Runs inside a simulated device
// ("fota-sim exec --fresh -- update_bench"): it writes the device's partitions
// and image files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fota/platform.h"
#include "fota/dua.h"
#include "fota/flash.h"
#include "fota/log.h"
#include "fota/io.h"
#include "fota/patch.h"
#include "fota/paths.h"
#include "fota/records.h"
#include "fs_util.h"
#include "image_fixture.h"
#include "manifest.h"
#include "package_writer.h"

using namespace testutil;

namespace {

// Builds seven images with make_release, puts their old contents and a package on the device with
// install_old, then times kvo_dua_update over them. Each timed round needs a new install_old
// before it, because an update or a floor write replaces the images. After the first series
// check_new compares the device with the expected bytes, so a wrong result ends the run before a
// figure is printed. main then times the steps of an update one by one on the same inputs, times
// the rootfs mirror copy against dd, and prints shares and ratios. The stages share one vector of
// images, which stays unchanged once make_release has filled it.
enum class Kind { partition, file, gzip };

// old_bytes is what the device holds before the update, new_bytes what it must hold afterwards,
// and member what the package carries to get there: a patch, or for Kind::gzip the whole new image
// compressed.
struct Image {
    // Serves as the package member's name, the manifest's name and the key passed to the update
    // records, so these must agree.
    const char* name;
    Kind kind;
    const char* where;  // partition name or image file
    // Length of the generated base image; a partition's old_bytes are padded up to the size of the
    // partition.
    size_t size;
    std::string old_bytes, new_bytes, member;
};

// Odd, so that index size / 2 of the sorted times is a true middle: 5 rounds give index 2. The
// paired loops run 2 * 5 - 1 = 9 rounds, also odd, with the middle at index 4.
const int kRounds = 5;

// Uses the steady clock, so a change of the system time during a run cannot distort the interval.
double seconds(const std::function<void()>& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Calls prepare before every round but outside the clock, so f starts from the same state each
// time. The last round's result is left on the device, which check_new relies on.
double median_of(const std::function<void()>& prepare, const std::function<void()>& f) {
    std::vector<double> v;
    for (int i = 0; i < kRounds; i++) {
        prepare();
        v.push_back(seconds(f));
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The agent's console goes to /dev/null while it is measured.
struct Quiet {
    // The initializer runs before the constructor body, so this duplicate still refers to the real
    // stdout when descriptor 1 is redirected.
    int saved = dup(1);
    Quiet() {
        // Text already buffered belongs to the real stdout; without this flush it would end up in
        // /dev/null.
        fflush(stdout);
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        close(fd);
    }
    ~Quiet() {
        // Flushes while descriptor 1 still points to /dev/null, so what the agent left in the
        // buffer is dropped and does not appear after the restore.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

// Rounds a length up to whole erase blocks. With 128 KiB blocks, 300000 bytes take 3 blocks, which
// is 393216 bytes; an exact multiple stays as it is and 0 gives 0.
uint64_t blocks_of(size_t len) { return (len + FOTA_MTD_BLOCK_SIZE - 1) / FOTA_MTD_BLOCK_SIZE * FOTA_MTD_BLOCK_SIZE; }

std::vector<Image> make_release() {
    std::vector<Image> images = {
        {"uboot", Kind::partition, "uboot", 300000, "", "", ""},
        {"kloader", Kind::partition, "kloader", 150000, "", "", ""},
        {"cpurpm", Kind::gzip, "/mnt/imagefs/evb_cpurpm.img", 200000, "", "", ""},
        {"nvrw", Kind::gzip, "/mnt/imagefs/nvrwall.bin", 120000, "", "", ""},
        {"cpuphy", Kind::file, "/mnt/imagefs/evb_cpuphy.bin", 1500000, "", "", ""},
        {"cpuap", Kind::file, "/mnt/imagefs/ap_cpuap.bin", 3000000, "", "", ""},
        {"recovery-kernel", Kind::file, "/mnt/imagefs/ap_recovery.bin", 1200000, "", "", ""},
    };
    // Each call takes the next seed, so the images differ from one another but are the same in
    // every run, which keeps the inputs comparable.
    uint32_t seed = 1;
    for (Image& im : images) {
        std::string base = noise(im.size, seed++);
        std::string next = revised(base, seed++, im.size / 50);
        if (im.kind == Kind::partition) {
            // The patch is made against the padded old image, the full length that the partition
            // holds, because the patcher later reads its source from the partition itself.
            // new_bytes stays unpadded, so its size is that of the image alone.
            size_t part = read_partition_bytes(im.where).size();
            im.old_bytes = padded(base, part);
            im.new_bytes = next;
            im.member = make_patch(im.old_bytes, next);
        } else if (im.kind == Kind::file) {
            im.old_bytes = base;
            im.new_bytes = next;
            im.member = make_patch(base, next);
        } else {
            im.old_bytes = base;
            im.new_bytes = next;
            // The member does not depend on the old bytes, so this kind needs no source image to
            // produce the new one.
            im.member = gzip_bytes(next);
        }
    }
    return images;
}

// The manifest of the package: the members' hashes and each image's source (as
// the agent reads it) and result.
std::string manifest_of(const std::vector<Image>& images) {
    pack::Manifest m;
    // Must equal the version install_old gives the package.
    m.from_version = "WEP_V1.0.0";
    m.to_version = "WEP_V2.0.0";
    auto sized = [](const std::string& b) {
        return pack::sized_hash(reinterpret_cast<const unsigned char*>(b.data()), b.size());
    };
    for (const Image& im : images) {
        m.members.push_back({im.name, sized(im.member)});
        m.images.push_back({im.name, sized(im.old_bytes), sized(im.new_bytes)});
    }
    // The encoded bytes may contain zeros, so the string is built from iterators, which keep the
    // full length.
    std::vector<unsigned char> bytes = pack::encode_manifest(m);
    return std::string(bytes.begin(), bytes.end());
}

// Resets the device: clears the work areas, writes every old image, then builds the package.
// Needed before each update or floor round, as both overwrite the images.
void install_old(const std::vector<Image>& images, bool with_manifest) {
    Quiet q;
    remove_tree("/cache/wep_fota");
    clear_dir("/dev/shm");
    make_dirs("/mnt/imagefs");
    make_dirs(FOTA_WORK_DIR);
    for (const Image& im : images) {
        if (im.kind == Kind::partition)
            put_partition(im.where, im.old_bytes);
        else
            write_file(im.where, im.old_bytes);
        // The mirror gets the same bytes, so both copies of uboot match at the start of each
        // round.
        if (std::string(im.name) == "uboot") put_partition("uboot-mirr", im.old_bytes);
    }
    PackageSpec pkg;
    pkg.version = "WEP_V1.0.0";
    // Pushed before the images, so the manifest is the first member. Without it the package
    // differs only by this one member, which is what the manifest ratio measures.
    if (with_manifest) pkg.members.push_back({FOTA_MANIFEST_MEMBER, manifest_of(images), {}, {}, 0});
    for (const Image& im : images)
        pkg.members.push_back({im.name, im.member, {}, {}, static_cast<uint32_t>(im.old_bytes.size())});
    write_package(FOTA_PACKAGE_PATH, pkg);
    prepare_work(0, 0);
}

// Stops at the first image that differs. The message goes to stderr, which Quiet leaves alone, so
// it is seen even when stdout is redirected.
void check_new(const std::vector<Image>& images) {
    for (const Image& im : images) {
        std::string now = im.kind == Kind::partition ? read_partition_bytes(im.where) : read_file(im.where);
        // A partition reads back at its full size, so the expected image is padded to that length
        // before the comparison.
        std::string want = im.kind == Kind::partition ? padded(im.new_bytes, now.size()) : im.new_bytes;
        if (now != want) {
            fprintf(stderr, "update_bench: %s is not the new image\n", im.name);
            exit(1);
        }
    }
}

// The floor: each new image written once to its place, partitions erased.
void write_floor(const std::vector<Image>& images) {
    Quiet q;
    for (const Image& im : images) {
        if (im.kind == Kind::partition)
            put_partition(im.where, im.new_bytes);
        else
            write_file(im.where, im.new_bytes);
    }
    // Keeps the flush to storage inside the timed floor; without it the file writes could end in
    // the page cache.
    sync();
}

}  // namespace

int main() {
    // Checked before anything else, since make_release already reads partitions and install_old
    // overwrites them.
    if (access(FOTA_PROC_MTD_PATH, R_OK) != 0) {
        fprintf(stderr, "update_bench: no /proc/mtd; run it inside fota-sim exec --fresh\n");
        return 1;
    }
    std::vector<Image> images;
    {
        Quiet q;
        images = make_release();
    }
    auto prepare = [&] { install_old(images, false); };
    auto prepare_with_manifest = [&] { install_old(images, true); };

    double update = median_of(prepare, [&] {
        Quiet q;
        if (kvo_dua_update(system_image_table, 0) != 0) {
            fprintf(stderr, "update_bench: the update failed, see %s\n", FOTA_LOG_KVO_PATH);
            exit(1);
        }
    });
    {
        Quiet q;
        check_new(images);
    }
    // With the manifest against without, in alternating rounds: the median of
    // the ratios of each pair, so a load that comes and goes touches both.
    auto timed_update = [&](const std::function<void()>& prep) {
        // Installing the old images is left out of the clock, so building a package with a
        // manifest adds nothing to the ratio.
        prep();
        return seconds([&] {
            Quiet q;
            if (kvo_dua_update(system_image_table, 0) != 0) {
                fprintf(stderr, "update_bench: the update failed, see %s\n", FOTA_LOG_KVO_PATH);
                exit(1);
            }
        });
    };
    std::vector<double> manifest_ratios;
    for (int i = 0; i < 2 * kRounds - 1; i++) {
        double without = timed_update(prepare);
        manifest_ratios.push_back(timed_update(prepare_with_manifest) / without);
    }
    std::sort(manifest_ratios.begin(), manifest_ratios.end());
    const double manifest_ratio = manifest_ratios[manifest_ratios.size() / 2];
    double floor = median_of(prepare, [&] { write_floor(images); });

    // The same work piece by piece, on the same inputs.
    install_old(images, false);
    // The patcher and the copies take paths, so the members are first saved as files, outside the
    // timings.
    for (const Image& im : images) write_file(std::string("/tmp/bench_") + im.name, im.member);
    double patching = 0, flash = 0, copies = 0, unpack = 0, staging = 0, records = 0;
    {
        Quiet q;
        for (const Image& im : images) {
            std::string member = std::string("/tmp/bench_") + im.name;
            std::string old_path = im.kind == Kind::partition ? partition_node(im.where) : im.where;
            // A gzip image needs no old source: it is unpacked and copied into place, and the
            // patching, staging and record steps below are skipped.
            if (im.kind == Kind::gzip) {
                std::string cmd = "minigzip -d -f /dev/shm/new.gz > /dev/shm/new";
                copy_file(member.c_str(), "/dev/shm/new.gz");
                unpack += seconds([&] { run_shell(cmd.c_str()); });
                copies += seconds([&] { copy_file("/dev/shm/new", im.where); });
                continue;
            }
            // The member staged as a patch file in the work area, durably.
            staging += seconds([&] { copy_file(member.c_str(), FOTA_PATCH_WORK_PATH); });
            // Times the record calls an image needs around its patch, with the status buffer read
            // once and written twice.
            records += seconds([&] {
                unsigned char rec[FOTA_BACKUP_INFO_SIZE];
                kvo_dua_check_updated(im.name);
                wep_get_backup_status(rec);
                wep_set_backup_status(rec);
                kvo_dua_set_partition_updated(im.name);
                wep_set_backup_status(rec);
            });
            // The result goes to /dev/shm, so patching time holds no flash write. It must come
            // before the erase below, which destroys the old image the patch reads.
            patching += seconds([&] { wep_fota_applypatch(old_path.c_str(), "/dev/shm/bench_new", member.c_str()); });
            if (im.kind == Kind::partition) {
                int dev = open(old_path.c_str(), O_RDWR);
                int img = open("/dev/shm/bench_new", O_RDONLY);
                int32_t len = static_cast<int32_t>(im.new_bytes.size());
                flash += seconds([&] {
                    mtd_erase_all(dev, old_path.c_str());
                    // Puts the offset back to the start of the partition, so the image begins at
                    // byte 0 whatever the erase did to it.
                    lseek(dev, 0, SEEK_SET);
                    mtd_write_padded(img, "/dev/shm/bench_new", dev, old_path.c_str(), len, "update_bench");
                    // Counts the time until the data has reached the device, not just the write
                    // calls.
                    fsync(dev);
                });
                close(img);
                close(dev);
            } else {
                copies += seconds([&] {
                    copy_file(im.where, "/cache/wep_fota/bench_back.bin");  // the backup
                    copy_file("/dev/shm/bench_new", im.where);              // the new image into place
                });
            }
        }
    }
    // "rm -fr /dev/shm/*" after uboot, kloader, cpurpm and nvrw, and two
    // minigzip runs; each agent command adds two remounts and "reboot".
    const int shells = 6;
    // Averages 20 runs of a command that does nothing, because a single start is too short to time
    // well.
    double one_shell = seconds([] {
                           for (int i = 0; i < 20; i++) run_shell("true");
                       }) / 20;
    double starts = shells * one_shell;

    // The rootfs guard's mirror copy, which precedes the file-level delta,
    // against its floor: erasing the mirror and dd with 128 KiB blocks (a
    // process start more), in alternating rounds.
    int32_t rootfs_size = 0;
    std::vector<double> copy_s, dd_s, copy_ratios;
    {
        Quiet q;
        rootfs_size = get_mtd_size(5);
        const std::string rootfs = partition_node(FOTA_PART_ROOTFS), mirror = partition_node(FOTA_PART_ROOTFS_MIRROR);
        const std::string dd_in = "if=" + rootfs, dd_out = "of=" + mirror;
        // The array holds pointers into dd_in and dd_out, which must outlive it, and ends with a
        // null pointer because no count is passed. conv=fsync makes dd flush before it exits, so
        // its time includes the writing.
        const char* const dd[] = {"dd", dd_in.c_str(), dd_out.c_str(), "bs=128k", "conv=fsync", "status=none",
                                  nullptr};
        for (int i = 0; i < 2 * kRounds - 1; i++) {
            copy_s.push_back(
                seconds([&] { copy_partition_data(FOTA_PART_ROOTFS, FOTA_PART_ROOTFS_MIRROR, rootfs_size); }));
            dd_s.push_back(seconds([&] {
                int fd = open(mirror.c_str(), O_RDWR);
                // The order matters: dd runs only if the open and the erase succeeded, as it
                // writes onto the flash without erasing it.
                if (fd < 0 || mtd_erase_all(fd, mirror.c_str()) != 0 || run_argv(dd) != 0) {
                    fprintf(stderr, "update_bench: dd onto the erased mirror failed\n");
                    exit(1);
                }
                close(fd);
            }));
            copy_ratios.push_back(copy_s.back() / dd_s.back());
        }
    }
    // Sorted only after the ratios are taken, since sorting breaks the pairs. The median ratio can
    // differ from the ratio of the medians: copies of 1, 2, 9 against dd times of 2, 1, 3 give
    // ratios 0.5, 2, 3 with median 2, while both medians are 2.
    std::sort(copy_ratios.begin(), copy_ratios.end());
    std::sort(copy_s.begin(), copy_s.end());
    std::sort(dd_s.begin(), dd_s.end());

    uint64_t moved = 0;
    for (const Image& im : images) moved += im.new_bytes.size();
    printf("update loop over %zu images, %.1f MB of new images: %.3f s, %.2fx the floor of writing them once (%.3f s)\n",
           images.size(), static_cast<double>(moved) / 1e6, update, update / floor, floor);
    // The shares are relative to the median update time, and the rest is what remains after
    // subtracting all the timed parts.
    printf("  patching %.0f%%, gzip unpack %.0f%%, flash erase+write %.0f%%, file copies %.0f%%, "
           "patch staging %.0f%%, state records %.0f%%, process starts %.0f%% (%.1f ms each), the rest %.0f%%\n",
           100 * patching / update, 100 * unpack / update, 100 * flash / update, 100 * copies / update,
           100 * staging / update, 100 * records / update, 100 * starts / update, 1000 * one_shell,
           100 * (update - patching - unpack - flash - copies - staging - records - starts) / update);
    // Computed from the image sizes by blocks_of, not counted during the update.
    for (const Image& im : images)
        if (im.kind == Kind::partition)
            printf("  bytes written to %s: %llu for a %zu-byte image (%.3fx; whole 128 KiB blocks)\n", im.where,
                   static_cast<unsigned long long>(blocks_of(im.new_bytes.size())), im.new_bytes.size(),
                   static_cast<double>(blocks_of(im.new_bytes.size())) / static_cast<double>(im.new_bytes.size()));
    printf("update_bench: rootfs guard copy/dd ratio %.2f (median of %zu alternating pairs, range %.2f-%.2f; "
           "copy of %d bytes %.1f ms, erase and dd bs=128k %.1f ms)\n",
           copy_ratios[copy_ratios.size() / 2], copy_ratios.size(), copy_ratios.front(), copy_ratios.back(),
           rootfs_size, copy_s[copy_s.size() / 2] * 1e3, dd_s[dd_s.size() / 2] * 1e3);
    // The goal is only printed; a higher ratio does not change the exit status.
    printf("update_bench: update with manifest/without ratio %.2f (median of %zu alternating pairs, range %.2f-%.2f; "
           "goal <= 1.1)\n",
           manifest_ratio, manifest_ratios.size(), manifest_ratios.front(), manifest_ratios.back());
    return 0;
}
