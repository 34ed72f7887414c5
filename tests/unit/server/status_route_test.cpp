/*
 * Checks that the picture summary counts finished .jpg files and adds up their sizes, here 100 +
 * 250 = 350 bytes, leaving out a .part file and a text file.
 */
#include <gtest/gtest.h>

#include <string>

#include "status_route.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

TEST(StatusRoute, CountsThePicturesOfTheFolder) {
    const std::string folder = Testing::makeScratchFolder("status-pictures");
    Testing::writeFile(folder + "/a.jpg", std::string(100, 'a'));
    Testing::writeFile(folder + "/b.jpg", std::string(250, 'b'));
    Testing::writeFile(folder + "/b.jpg.part", "not yet a picture");
    Testing::writeFile(folder + "/notes.txt", "not a picture");
    const PictureSummary summary = summarisePictures(folder);
    EXPECT_EQ(summary.count, 2u);
    EXPECT_EQ(summary.bytes, 350u);
    // Removing the folder also sets up the next case: a missing folder counts as empty instead of
    // failing.
    Testing::removeTree(folder);

    const PictureSummary missing = summarisePictures(folder);
    EXPECT_EQ(missing.count, 0u);
    EXPECT_EQ(missing.bytes, 0u);
}

}  // namespace
}  // namespace quorbal::Engine::Test
