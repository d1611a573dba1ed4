// The builder's order of release versions, which decides its downgrade warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "release.h"

namespace {

TEST(VersionOrder, DigitsByValueTextBytewise) {
    struct Row {
        std::string older, newer;
    };
    const std::vector<Row> rows = {
        {"WEP_V1", "WEP_V2"},
        {"WEP_V9", "WEP_V10"},          // by value, not bytewise
        {"WEP_V1.9.3", "WEP_V1.10.0"},
        {"WEP_V007", "WEP_V8"},         // leading zeros carry no value
        {"WEP_V1", "WEP_V1.1"},         // a longer version after its prefix
        {"WEP_A5", "WEP_B1"},           // text decides before the numbers after it
        {"2026.1", "2026.12"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.older + " < " + r.newer);
        EXPECT_LT(pack::compare_versions(r.older, r.newer), 0);
        EXPECT_GT(pack::compare_versions(r.newer, r.older), 0);
        EXPECT_EQ(pack::compare_versions(r.newer, r.newer), 0);
    }
    EXPECT_EQ(pack::compare_versions("WEP_V01", "WEP_V1"), 0);
}

}  // namespace
