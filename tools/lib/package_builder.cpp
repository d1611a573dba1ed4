/*
 * Builds a delta package from two release directories. build_package walks a fixed table of
 * images, makes a Job for each one that differs and lets make_member fill the jobs in parallel.
 * The results are collected in table order afterwards, so the members' order does not depend on
 * which job ends first. A manifest with the hashes of members, images and files goes in front,
 * followed by its signature if a key was given. Cheap checks come before the long diffs, and the
 * output is written once all members exist.
 */
#include "package_builder.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "bsdiff_gen.h"
#include "container.h"
#include "file_bytes.h"
#include "fota/dua.h"
#include "fota/package.h"
#include "gzip_member.h"
#include "manifest.h"
#include "parallel.h"
#include "device_profile.h"
#include "release.h"
#include "signing.h"

namespace pack {

namespace {

// Decides how an image's member is made. kind_word and make_member both switch on it, so a new
// value needs a case in each.
enum class Handling {
    PartitionPatch,  // patch against the whole MTD node: old padded with 0xFF
    FilePatch,       // patch of an image file; image_size is the old size
    // Compares directory trees; the other kinds expect a regular file.
    RootfsDelta,
    Gzip,
    Raw,
    Ignored,  // the agent's loop has no handler for it: refuse a change unless allowed
};

// One row of the image table. The name is used as the member's name, as the key into the agent's
// tables and to look up the partition size.
struct ImageSpec {
    const char* name;
    const char* path;  // in the release
    Handling handling;
};

// Member order: the agent's system table, nvrwo beside nvrw, recovery last.
constexpr ImageSpec image_specs[] = {
    {"uboot", "uboot.bin", Handling::PartitionPatch},
    {"rootfs", "rootfs", Handling::RootfsDelta},
    {"userdata", "userdata.bin", Handling::Ignored},
    {"kloader", "kloader.bin", Handling::PartitionPatch},
    {"cpurpm", "imagefs/evb_cpurpm.img", Handling::Gzip},
    {"nvro", "nvro.bin", Handling::Ignored},
    {"nvrw", "imagefs/nvrwall.bin", Handling::Gzip},
    {"nvrwo", "imagefs/nvrwoall.bin", Handling::Gzip},
    {"cpuphy", "imagefs/evb_cpuphy.bin", Handling::FilePatch},
    {"cpuap", "imagefs/ap_cpuap.bin", Handling::FilePatch},
    {"recovery-kernel", "imagefs/ap_recovery.bin", Handling::FilePatch},
    {"recovery", "recovery/wep_fota_reco", Handling::Raw},
};

const char* kind_word(Handling h) {
    switch (h) {
        case Handling::PartitionPatch:
        case Handling::FilePatch:
            return "bsdiff";
        case Handling::RootfsDelta:
            return "rootfs delta";
        case Handling::Gzip:
            return "gzip";
        case Handling::Raw:
            return "raw";
        case Handling::Ignored:
            return "ignored";
    }
    // All values return above. Without a default case the compiler can still warn when a new one
    // is left out.
    return "";
}

// The work and the outcome for one image. build_package sets img, which points into the static
// table, and partition_size; make_member fills in the rest, which is moved out once all jobs have
// ended.
struct Job {
    const ImageSpec* img;
    uint64_t partition_size;  // partition patches only
    Member member;
    // Size of the new image, or the rootfs delta's new_bytes; the summary shows it beside the
    // member's size.
    uint64_t full_size = 0;
    std::vector<RootfsRecord> records;
    SizedHash source, result;        // image members
    std::vector<ManifestFile> files;  // the rootfs member
};

// The option wins over the old release's profile, and that over the new one's. The result may be
// empty, which is an error only if a partition image has changed.
std::string resolve_profile(const BuildOptions& o, const Release& old_rel, const Release& new_rel) {
    if (!o.profile.empty()) return o.profile;
    if (!old_rel.profile_path.empty()) return old_rel.profile_path;
    return new_rel.profile_path;
}

std::vector<unsigned char> diff_image(const std::vector<unsigned char>& before, const std::vector<unsigned char>& now,
                                      const char* name, ProgressPrinter& progress) {
    BsdiffOptions options;
    // Captures its surroundings by reference, so it must not be kept beyond the bsdiff_make call
    // below.
    options.progress = [&](uint64_t scanned, uint64_t total) { progress.diff(name, scanned, total); };
    return bsdiff_make(before.data(), before.size(), now.data(), now.size(), options);
}

// Runs on several threads at once. It writes to its own job and reads the releases; the progress
// printer is shared between the jobs.
void make_member(Job& job, const Release& old_rel, const Release& new_rel, unsigned threads,
                 ProgressPrinter& progress) {
    const ImageSpec& img = *job.img;
    std::string old_path = old_rel.dir + "/" + img.path, new_path = new_rel.dir + "/" + img.path;
    job.member.name = img.name;
    job.member.kind = kind_word(img.handling);
    if (img.handling == Handling::RootfsDelta) {
        // The next count worth a line. With 95 files the stride is (95 + 9) / 10 = 10, so counts
        // of 1, 2, 3 and so on give lines at 1, 11, 21 up to 91, and at 95. Rounding up keeps the
        // stride at 1 or more for small trees.
        size_t step = 0;
        RootfsDelta delta = make_rootfs_delta(old_path, new_path, threads, [&](size_t done, size_t total) {
            // About ten lines for a whole tree.
            if (done == total || done >= step) {
                progress.line("rootfs: " + std::to_string(done) + "/" + std::to_string(total) + " files compared");
                step = done + (total + 9) / 10;
            }
        });
        job.member.data = std::move(delta.data);
        // A count of 0 makes build_package drop the member later.
        job.member.file_count = static_cast<uint32_t>(delta.records.size());
        job.full_size = delta.new_bytes;
        job.records = std::move(delta.records);
        job.files = std::move(delta.files);
        // A tree has no single source and result hash; its files are described one by one in
        // job.files.
        return;
    }
    std::vector<unsigned char> now = read_bytes(new_path);
    job.full_size = now.size();
    // Hashed before the switch, because the raw case moves the bytes into the member.
    job.result = sized_hash(now);
    switch (img.handling) {
        case Handling::PartitionPatch: {
            uint64_t part = job.partition_size;
            std::vector<unsigned char> before = read_bytes(old_path);
            // Must come before the padding: resize would cut off the end of an old image larger
            // than the partition.
            if (before.size() > part || now.size() > part)
                throw std::runtime_error(std::string(img.name) + ": image larger than the partition (" +
                                         std::to_string(part) + " bytes)");
            // The agent reads the whole device node: the old image, then erased flash.
            before.resize(static_cast<size_t>(part), 0xFF);
            // The hash covers the padding too, as the device reads it: a 3 MiB image in a 4 MiB
            // partition is hashed as 4 MiB.
            job.source = sized_hash(before);
            job.member.data = diff_image(before, now, img.name, progress);
            break;
        }
        case Handling::FilePatch: {
            std::vector<unsigned char> before = read_bytes(old_path);
            if (before.empty()) throw std::runtime_error(old_path + " is empty; the device cannot patch an empty image");
            // image_size has 32 bits, so a larger file could not be described to the device.
            if (before.size() > 0xffffffffu) throw std::runtime_error(old_path + " is too large");
            job.member.image_size = static_cast<uint32_t>(before.size());
            // Unlike a partition patch, this one applies to the file as it is, so neither the hash
            // nor the diff sees any padding.
            job.source = sized_hash(before);
            job.member.data = diff_image(before, now, img.name, progress);
            break;
        }
        case Handling::Gzip:
            // The member holds the whole new image, so the old file is read just for the
            // manifest's source hash; the raw case does the same.
            job.source = sized_hash(read_bytes(old_path));
            job.member.data = gzip_compress(now.data(), now.size());
            break;
        case Handling::Raw:
            // A member of size 0 means "nothing to do" to the agent.
            if (now.empty()) throw std::runtime_error(new_path + " is empty");
            job.source = sized_hash(read_bytes(old_path));
            job.member.data = std::move(now);
            break;
        // Not reached: the rootfs has returned above, and build_package makes no job for an
        // ignored image. They are listed so that the switch covers the whole enum.
        case Handling::RootfsDelta:
        case Handling::Ignored:
            break;
    }
}

// The table has no count; an entry with a null image ends it.
bool in_table(const image_table* table, const char* name) {
    for (; table->image != nullptr; ++table)
        if (std::strcmp(table->image->name, name) == 0) return true;
    return false;
}

// Whether one of the agent's update flows ever reaches the image.
bool agent_walks(const char* name) {
    return in_table(system_image_table, name) || in_table(recovery_image_table, name) ||
           in_table(recovery_kernel_image_table, name);
}

// Expects both paths to be in the given state. A directory counts as different, so a rootfs gets a
// job even if the trees are equal; build_package drops it afterwards when the delta has no
// records.
bool same_content(EntryState state, const std::string& a, const std::string& b) {
    if (state != EntryState::File) return false;  // trees are compared record by record
    return read_bytes(a) == read_bytes(b);
}

// The manifest member and, with a key, its signature, first in the table: a
// table cut short by a smaller filetotal still holds the manifest, which
// then lists members the table lacks.
void add_manifest(const Manifest& manifest, const std::string& sign_key, std::vector<Member>& members,
                  BuildSummary& summary) {
    std::vector<Member> ours;
    ours.push_back(Member{FOTA_MANIFEST_MEMBER, "manifest", encode_manifest(manifest), 0, 0});
    if (!sign_key.empty()) {
        PublicKey pub{};
        // Signs the encoded bytes that go into the package. Since they hold the hashes of the
        // other members, the signature binds those as well.
        Signature sig = sign_with_key_file(sign_key, ours[0].data, &pub);
        summary.public_key = public_key_line(pub);
        ours.push_back(Member{FOTA_MANIFEST_SIG_MEMBER, "signature", {sig.begin(), sig.end()}, 0, 0});
    }
    for (size_t i = 0; i < ours.size(); ++i) {
        // Inserting at i keeps the manifest at 0 and the signature at 1, ahead of the rest, in
        // both lists. Name and size are read here because the next statement moves the member
        // away.
        summary.members.insert(summary.members.begin() + static_cast<long>(i),
                               {ours[i].name, ours[i].kind, ours[i].data.size(), 0});
        members.insert(members.begin() + static_cast<long>(i), std::move(ours[i]));
    }
}

}  // namespace

namespace {

// A package or new images the profile's partitions cannot hold fail on the
// device: the download into /cache, or the copy into the image filesystem.
void warn_capacities(const std::string& profile_path, const Release& new_rel, BuildSummary& summary) {
    // Only adds notes to the summary: the package has already been written when this runs, and a
    // profile without these partitions gives no warning.
    sim::Profile profile = sim::load_profile(profile_path);
    if (const sim::Partition* cache = profile.find(std::string("cache")))
        if (summary.package_size > cache->size)
            summary.notes.push_back("WARNING: the package (" + std::to_string(summary.package_size) +
                                    " bytes) cannot fit in the cache partition (" + std::to_string(cache->size) +
                                    " bytes): the device cannot take it");
    uint64_t images = 0;
    for (const ImageSpec& img : image_specs) {
        std::string path = new_rel.dir + "/" + img.path;
        // Counts the images stored below imagefs/, changed or not, at their full new size, since
        // the filesystem has to hold them all together.
        if (std::strncmp(img.path, "imagefs/", 8) == 0 && entry_state(path) == EntryState::File)
            images += read_bytes(path).size();
    }
    if (const sim::Partition* imagefs = profile.find(std::string("imagefs")))
        if (images > imagefs->sysfs_size)
            summary.notes.push_back("WARNING: the new release's images (" + std::to_string(images) +
                                    " bytes) cannot fit in the image filesystem (" +
                                    std::to_string(imagefs->sysfs_size) + " bytes): the update fails on the device");
}

// A package without image members costs the device two reboots for nothing.
void refuse_empty(const BuildOptions& o) {
    // Called when no image differs, and again when the jobs leave no member to ship. With
    // allow_empty it returns, and the package holds the manifest and, with a key, its signature.
    if (o.allow_empty) return;
    throw std::runtime_error("no image the agent writes differs between " + o.old_dir + " and " + o.new_dir +
                             ": the package would change nothing (--allow-empty builds it anyway)");
}

}  // namespace

BuildSummary build_package(const BuildOptions& o) {
    // Done first, so an unusable output path fails before any release is read.
    check_writable(o.output);
    Release old_rel = read_release(o.old_dir);
    Release new_rel = read_release(o.new_dir);
    std::string profile = resolve_profile(o, old_rel, new_rel);
    // A key that cannot sign is found before the long part of the build.
    if (!o.sign_key.empty()) check_signing_key(o.sign_key);
    // Stands in when the caller gave no printer, so the code below can report progress without
    // testing for null. It has to outlive the workers, which use it by reference.
    ProgressPrinter silent(nullptr, ProgressPrinter::Mode::Off);
    ProgressPrinter& progress = o.progress ? *o.progress : silent;
    BuildSummary summary;
    summary.old_version = old_rel.version;
    summary.new_version = new_rel.version;
    // A downgrade is reported but still built; the option merely silences the warning.
    if (!o.allow_downgrade && compare_versions(new_rel.version, old_rel.version) < 0) {
        std::string why = "the new version \"" + new_rel.version + "\" orders before the old \"" +
                          old_rel.version + "\": a downgrade (--allow-downgrade if it is meant)";
        progress.warning(why);
        summary.notes.push_back("WARNING: " + why);
    }

    std::vector<Job> jobs;
    for (const ImageSpec& img : image_specs) {
        std::string a = old_rel.dir + "/" + img.path, b = new_rel.dir + "/" + img.path;
        EntryState sa = entry_state(a), sb = entry_state(b);
        EntryState want = img.handling == Handling::RootfsDelta ? EntryState::Directory : EntryState::File;
        if (sa == EntryState::Missing && sb == EntryState::Missing) continue;
        // Unequal states catch an image that only one release has; the test against want catches
        // one of the wrong type in both, such as a rootfs that is a plain file.
        if (sa != sb || sa != want)
            throw std::runtime_error(std::string(img.path) + ": must be a " +
                                     (want == EntryState::File ? "file" : "directory") +
                                     " in both releases or in neither (" + a + ", " + b + ")");
        if (same_content(sa, a, b)) continue;
        bool walked = agent_walks(img.name);
        // Such a change stops the build unless allow_ignored is set. With it, an image marked
        // Ignored is left out with a note, while one that has a handler but that no flow walks
        // still gets its member.
        if (img.handling == Handling::Ignored || !walked) {
            std::string why = std::string(img.name) + " changed, but " +
                              (walked ? "the agent never writes it" : "no update flow of the agent walks it");
            if (!o.allow_ignored) throw std::runtime_error(why + " (--allow-ignored builds the package anyway)");
            if (img.handling == Handling::Ignored) {
                summary.notes.push_back(why + ": no member, the device keeps the old image");
                continue;
            }
            summary.notes.push_back(why + ": member written all the same");
        }
        uint64_t partition_size = 0;
        if (img.handling == Handling::PartitionPatch) {
            // A profile is demanded only here, so releases whose partition images are unchanged
            // build without one.
            if (profile.empty())
                throw std::runtime_error(std::string(img.name) +
                                         " changed: the partition size is needed; give --profile FILE or put a "
                                         "profile in the release");
            partition_size = profile_partition_size(profile, img.name);
        }
        jobs.push_back(Job{&img, partition_size, {}, 0, {}, {}, {}, {}});
    }
    if (jobs.empty()) refuse_empty(o);

    size_t finished = 0;
    std::mutex count_mutex;
    // The list is complete by now and does not grow again, so the references the workers hold into
    // it stay valid, and each index belongs to one worker.
    run_parallel(jobs.size(), o.threads, [&](size_t i) {
        progress.line(std::string(jobs[i].img->name) + ": building " + kind_word(jobs[i].img->handling) + " member");
        make_member(jobs[i], old_rel, new_rel, o.threads, progress);
        // Guards the counter; holding the lock while printing also keeps the "members done"
        // figures in rising order.
        std::lock_guard<std::mutex> lock(count_mutex);
        ++finished;
        progress.line(std::string(jobs[i].img->name) + ": " + std::to_string(jobs[i].member.data.size()) +
                      " bytes (" + std::to_string(finished) + "/" + std::to_string(jobs.size()) + " members done)");
    });
    progress.finish();

    Manifest manifest{old_rel.version, new_rel.version, {}, {}, {}};
    std::vector<Member> members;
    // Walks the jobs in table order, which sets the order in the package, the manifest and the
    // summary. Name and size have to be read before the member is moved at the end of the loop.
    for (Job& job : jobs) {
        // Trees that differ in nothing the records carry (e.g. only in ownership).
        if (job.img->handling == Handling::RootfsDelta && job.member.file_count == 0) continue;
        summary.members.push_back({job.member.name, job.member.kind, job.member.data.size(), job.full_size});
        if (!job.records.empty()) summary.rootfs_records = std::move(job.records);
        // This hash is of the bytes shipped, such as the patch or the gzip data; the image entry
        // below has those of the image before and after the update.
        manifest.members.push_back({job.member.name, sized_hash(job.member.data)});
        if (job.img->handling == Handling::RootfsDelta)
            manifest.files = std::move(job.files);
        else
            manifest.images.push_back({job.member.name, job.source, job.result});
        members.push_back(std::move(job.member));
    }
    // Jobs may exist and still give no member, as when a rootfs delta without records was the only
    // one.
    if (members.empty()) refuse_empty(o);
    // Has to follow the loop, because the manifest must list all members by then. It does not list
    // itself or its signature.
    add_manifest(manifest, o.sign_key, members, summary);
    // The header gets the old version, the one a device must be running for these patches to
    // apply.
    std::vector<unsigned char> package = make_package(old_rel.version, members);
    summary.package_size = package.size();
    write_bytes(o.output, package);
    if (!profile.empty()) warn_capacities(profile, new_rel, summary);
    return summary;
}

}  // namespace pack
