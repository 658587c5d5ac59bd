/*
 * Checks that the version accessors read the record they are given and fall back to this build's
 * own record on null.
 */
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tavo_hal_version.h"
#include "version.h"

namespace {

TEST(Version, RecordOfThisBuild) {
    const Version* own = version_get();
    EXPECT_EQ(own->magic, 0xBE40);
    EXPECT_EQ(own->major, 1);
    EXPECT_EQ(own->minor, 1);
    EXPECT_EQ(version_get_target(nullptr), 31);
    EXPECT_EQ(version_get_target(own), 31);
    EXPECT_EQ(tavo_hal_version_get_hw_target(), 31);
    EXPECT_EQ(tavo_hal_version_get_firmware_version(), own);
    // The hash and the date change from build to build, so only their form is checked.
    EXPECT_TRUE(std::regex_match(version_get_githash(nullptr), std::regex("[0-9a-f]{8}")));
    EXPECT_TRUE(std::regex_match(version_get_builddate(own), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
    EXPECT_STREQ(version_get_version(nullptr), "unknown");
    EXPECT_STREQ(version_get_firmware_origin(nullptr), "Official");
    EXPECT_FALSE(version_get_dirty_flag(nullptr));
}

TEST(Version, OtherRecordsAndTheBranchNumber) {
    // Target 7 and the set dirty flag differ from this build's 31 and false, so an accessor that
    // ignored its argument would fail.
    const Version other = {0xBE40, 1, 1, "0123abcd", "feature", "2020-01-02", "1.2.3", 7, true, "Fork", "url"};
    EXPECT_STREQ(version_get_githash(&other), "0123abcd");
    EXPECT_STREQ(version_get_gitbranch(&other), "feature");
    EXPECT_EQ(version_get_target(&other), 7);
    EXPECT_TRUE(version_get_dirty_flag(&other));
    EXPECT_STREQ(version_get_gitbranchnum(&other), "0");
    EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");
}

}  // namespace
