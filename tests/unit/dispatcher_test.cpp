// The dispatcher's endings in-process: the quarantine of a rejected package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fota/agent.h"
#include "fota/log.h"
#include "fota/paths.h"
#include "fs_util.h"

using testutil::contains;

namespace {

// A package file is renamed aside in-process, and the call is then repeated with the package gone,
// so that the fallback to an mv command is taken and fails.
TEST(Quarantine, RenamesThePackageOrFallsBackToMv) {
    ASSERT_TRUE(testutil::make_dirs(FOTA_WORK_DIR));
    const std::string failed = std::string(FOTA_PACKAGE_PATH) + FOTA_VERIFY_FAILED_SUFFIX;
    // A file left by an earlier run could otherwise be mistaken for the result of this rename.
    unlink(failed.c_str());
    ASSERT_TRUE(testutil::write_file(FOTA_PACKAGE_PATH, "rejected package"));
    char command[256] = {0};
    testutil::CaptureOutput cap;
    int r = quarantine_package(command, FOTA_VERIFY_FAILED_SUFFIX, true);
    cap.finish();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cap.out(), "backup delta.package succeed!\n");
    EXPECT_EQ(testutil::read_file(failed), "rejected package");
    EXPECT_FALSE(testutil::file_exists(FOTA_PACKAGE_PATH));
    // The buffer is still empty, so no command was composed when the rename worked.
    EXPECT_EQ(command[0], '\0');

    // Nothing to rename: the failure is the command's result, after "mv".
    testutil::CaptureOutput cap2;
    r = quarantine_package(command, FOTA_RECO_FAILED_SUFFIX, false);
    cap2.finish();
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(contains(cap2.out(), "backup delta.package failed!\n")) << cap2.out();
    // On the fallback path the caller's buffer holds the command text, with the suffix appended to
    // the package's own path.
    EXPECT_STREQ(command, "mv /cache/wep_fota/delta.package /cache/wep_fota/delta.package.recoFailed");
    unlink(failed.c_str());
}

}  // namespace
