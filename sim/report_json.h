// The boot report and a release comparison as JSON objects for pipelines
// (`fota-sim boot --json`, `fota-sim diff --json`; docs/simulator.md).
#pragma once

#include "boot_model.h"
#include "boot_release.h"
#include "json_writer.h"

namespace sim {

// Members of the boot object: "boots", "settled", "update", "update_detail", "outcome".
void write_boot_report(fota_json::JsonWriter& j, const BootReport& report);
// Members of the diff object: "images", "rootfs_entries", "rootfs_differences", "equal".
void write_release_diff(fota_json::JsonWriter& j, const ReleaseDiff& d);

}  // namespace sim
