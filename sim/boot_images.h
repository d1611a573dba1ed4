// What the boot ROM and the boot loader read at power-on: the boot loader
// ("uboot", or "uboot-mirr" when "uboot" holds no image: erased or torn),
// "kloader", and the kernel of the system that boots (the image file of
// "cpuap" for the main system, of "recovery-kernel" for the recovery
// system). Each must be an image of a release the device was given: the
// factory release's, the source or the result of a staged package's image
// (its manifest), or one of a release named for the call (boot --expect).
// Anything else is a torn or foreign image, and the device is bricked. A
// partition holds an image in its first bytes and erased flash after it.
// The device keeps what it was given in .sim/boot/images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boot_model.h"
#include "device.h"

namespace sim {

struct KnownImage {
    std::string name;    // "uboot", "kloader", "cpuap", "recovery-kernel"
    uint64_t size = 0;   // of the image (a partition: then erased to its end)
    std::string sha256;  // hex
};

// The checked images of a release directory (docs/package-format.md).
std::vector<KnownImage> release_images(const std::string& release_dir);
// The device learns a release's images (install_release), and the images of
// the package staged at /cache/wep_fota/delta.package (hand_over_package).
// A package without a readable manifest gives nothing to check against:
// the device's images are then not checked any more (noted in each boot).
void remember_release_images(const Device& dev, const std::string& release_dir);
void remember_package_images(const Device& dev);

struct PowerOn {
    bool checked = false;  // false: the device has no images to check against
    std::string brick;     // empty: it boots; else the image that stops it, in words
    std::string note;      // why the images are not checked, where that is worth saying
};
// What the device finds at power-on into `system`; `more` are the images of
// releases named for this call.
PowerOn power_on(const Device& dev, System system, const std::vector<KnownImage>& more = {});

}  // namespace sim
