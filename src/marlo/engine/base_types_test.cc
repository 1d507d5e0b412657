/*
 * Checks the text formatter on both sides of its 128-character first buffer, then the size,
 * viewport, colour and rectangle-list helpers. The comparison cases sit in tables, and each row
 * goes through both Equals and NotEquals, so the two must stay opposites.
 */
#include "marlo/engine/base_types.h"

#include <string>

#include "gtest/gtest.h"

namespace marlo {
namespace {

TEST(StringFormatTest, LongTextComesOutWhole) {
  const std::string long_text(300, 'x');
  // 304 characters in all: 300 from the long text plus "<", "|", "7" and ">". That is past the
  // first buffer, so the text is formatted twice.
  const std::string s = StringFormat("<%s|%d>", long_text.c_str(), 7);
  EXPECT_EQ("<" + long_text + "|7>", s);
  EXPECT_EQ(std::string::npos, s.find('\0'));
  // Exactly 128 characters is the longest text that the first pass keeps.
  EXPECT_EQ(std::string(128, 'y'),
            StringFormat("%s", std::string(128, 'y').c_str()));
  EXPECT_EQ("a1", StringFormat("a%d", 1));
  EXPECT_EQ("", StringFormat("%s", ""));
}

TEST(SmallHelpersTest, ComparisonsAndColours) {
  struct SizeCase {
    SSize a, b;
    bool equal;
  };
  const SizeCase kSizes[] = {
      {{4, 2, 0}, {4, 2, 9}, true},  // depth is ignored
      {{4, 2, 0}, {2, 4, 0}, false},
      {{0, 0, 0}, {0, 0, 0}, true},
  };
  for (const SizeCase& c : kSizes) {
    EXPECT_EQ(c.equal, SSize::Equals(c.a, c.b));
    EXPECT_EQ(!c.equal, SSize::NotEquals(c.a, c.b));
  }
  struct ViewportCase {
    RHIViewport a, b;
    bool equal;
  };
  const ViewportCase kViewports[] = {
      {{0, 0, 4, 2}, {0, 0, 4, 2}, true},
      {{1, 0, 4, 2}, {0, 0, 4, 2}, false},
      {{0, 1, 4, 2}, {0, 0, 4, 2}, false},
      {{0, 0, 4, 3}, {0, 0, 4, 2}, false},
  };
  for (const ViewportCase& c : kViewports) {
    EXPECT_EQ(c.equal, RHIViewport::Equals(c.a, c.b));
    EXPECT_EQ(!c.equal, RHIViewport::NotEquals(c.a, c.b));
  }
  Color4 c{1, 2, 3, 4};
  Color4 d;
  d.CopyFrom(c);
  EXPECT_EQ(1, d.r);
  EXPECT_EQ(4, d.a);
  d.SetZero();
  EXPECT_EQ(0, d.r + d.g + d.b + d.a);
}

TEST(SmallHelpersTest, RectListOutOfRangeIsZero) {
  RectList list;
  list.rects.push_back(Rect(1, 2, 3, 4));
  EXPECT_EQ(1u, list.Count());
  EXPECT_TRUE(list.At(0).Equals(Rect(1, 2, 3, 4)));
  // Index 1 equals the count, so it is the first one out of range.
  EXPECT_TRUE(list.At(1).Equals(Rect(0, 0, 0, 0)));
  EXPECT_TRUE(RectList().At(0).Equals(Rect()));
}

}  // namespace
}  // namespace marlo
