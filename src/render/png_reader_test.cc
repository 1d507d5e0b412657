/*
 * Checks the PNG reader on files in a temporary directory, both the decoded bytes and the null
 * results, and then how ObjectMap treats duplicate ids, expired objects and repeated erasing.
 */
#include "render/png_reader.h"

#include <vector>

#include "gtest/gtest.h"
#include "render/object_map.h"
#include "render/testing/gl_test.h"
#include "render/testing/png_file.h"
#include "testing/temp_dir.h"

namespace avcore {
namespace {

TEST(PngReaderTest, PremultipliesAlpha) {
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/a.png";
  // 2x1: red at alpha 128, then opaque (10, 20, 30).
  const uint8_t rgba[] = {255, 255, 255, 128, 10, 20, 30, 255};
  ASSERT_TRUE(testing::WriteRgbaPng(path, rgba, 2, 1));
  auto bitmap = PngReader::Read(path);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(2, bitmap->width);
  EXPECT_EQ(2, bitmap->row_length);
  EXPECT_EQ(1, bitmap->height);
  EXPECT_EQ(0, bitmap->format);
  const std::vector<uint8_t> pixels(bitmap->pixels, bitmap->pixels + 8);
  // 255 * 128 / 255 is 128, while alpha 255 leaves 10, 20 and 30 as they were.
  EXPECT_EQ(std::vector<uint8_t>({128, 128, 128, 128, 10, 20, 30, 255}),
            pixels);
}

TEST(PngReaderTest, UnreadableFilesGiveNothing) {
  test::ScopedTempDir dir;
  testing::FrontEndLog log;
  EXPECT_FALSE(PngReader::Read(dir.path() + "/missing.png"));
  // The reader logs the whole path; the text here stops at the directory, so it relies on a
  // partial match.
  EXPECT_EQ(1, log.Count("read png head failed!! " + dir.path()));
  const std::string junk = dir.path() + "/junk.png";
  // This file exists, so the read fails on its content instead of on opening it.
  ASSERT_TRUE(test::WriteStringToFile(junk, "not a png at all"));
  EXPECT_FALSE(PngReader::Read(junk));
}

TEST(ObjectMapTest, KeepsFirstOfDuplicateAndHoldsWeakly) {
  testing::FrontEndLog log;
  ObjectMap<int> map;
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  EXPECT_TRUE(map.Insert(4, first));
  // Refused because `first` still holds the object under id 4.
  EXPECT_FALSE(map.Insert(4, second));
  EXPECT_EQ(1, log.Count("video render vid has id 4"));
  EXPECT_EQ(1, *map.Find(4).lock());
  EXPECT_FALSE(map.Find(5).lock());
  // Weak: the map does not keep the object, and a dead entry may be taken.
  first.reset();
  EXPECT_FALSE(map.Find(4).lock());
  EXPECT_TRUE(map.Insert(4, second));
  map.Erase(4);
  EXPECT_EQ(1, log.Count("video render vid erase id 4"));
  map.Erase(4);
  // The count stays at 1 because erasing an absent id logs nothing.
  EXPECT_EQ(1, log.Count("video render vid erase id 4"));
}

}  // namespace
}  // namespace avcore
