/*
 * Pins down the text encoding, the lenient reading rules, the split into two dictionaries and the
 * application snapshot. Apart from the singleton check, each test builds its own database, so no
 * keys carry over between tests. The last test runs writers and readers together and relies on the
 * final values being the same in any interleaving.
 */
#include "base/rtc_base/property_database.h"

#include <string.h>

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace rtc {
namespace {

TEST(PropertyDatabaseTest, InstanceIsOneObject) {
  ASSERT_NE(nullptr, PropertyDatabase::Instance());
  EXPECT_EQ(PropertyDatabase::Instance(), PropertyDatabase::Instance());
}

TEST(PropertyDatabaseTest, SettersReturnZeroAndEncodeText) {
  PropertyDatabase db;
  EXPECT_EQ(0, db.SetBool(true, "b", true));
  EXPECT_EQ("true", db.GetString(true, "b", ""));
  EXPECT_EQ(0, db.SetBool(true, "b", false));
  EXPECT_EQ("false", db.GetString(true, "b", ""));
  EXPECT_EQ(0, db.SetInt(true, "i", -42));
  EXPECT_EQ("-42", db.GetString(true, "i", ""));
  EXPECT_EQ(0, db.SetString(true, "s", "Speaker"));
  // The default differs from the stored text, so a lookup that missed would show.
  EXPECT_EQ("Speaker", db.GetString(true, "s", "x"));
  EXPECT_EQ("x", db.GetString(true, "missing", "x"));
}

TEST(PropertyDatabaseTest, GetBoolIsFalseOnlyForTheTextFalse) {
  PropertyDatabase db;
  // With no key stored, either default comes back unchanged.
  EXPECT_TRUE(db.GetBool(true, "k", true));
  EXPECT_FALSE(db.GetBool(true, "k", false));
  db.SetInt(true, "k", 0);
  EXPECT_TRUE(db.GetBool(true, "k", false));  // "0" is not "false"
  db.SetString(true, "k", "");
  EXPECT_TRUE(db.GetBool(true, "k", false));
  // The comparison is case-sensitive, so this reads as true.
  db.SetString(true, "k", "FALSE");
  EXPECT_TRUE(db.GetBool(true, "k", false));
  db.SetString(true, "k", "false");
  EXPECT_FALSE(db.GetBool(true, "k", true));
}

TEST(PropertyDatabaseTest, GetIntReadsLikeStreamExtraction) {
  struct Case {
    const char* text;
    int expected;
  };
  // Reading is decimal and stops at the first character that does not fit: "0x10" yields the 0
  // before the x, and "3.9" yields 3.
  const Case kCases[] = {
      {"12abc", 12}, {"true", 0}, {"", 0},    {"  -7x", -7},
      {"+5", 5},     {"0x10", 0}, {"3.9", 3}, {"abc12", 0},
  };
  PropertyDatabase db;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    db.SetString(true, "k", c.text);
    // The default of 99 matches no expected value, so a present but non-numeric text must give 0
    // and not fall back.
    EXPECT_EQ(c.expected, db.GetInt(true, "k", 99));
  }
  EXPECT_EQ(99, db.GetInt(true, "missing", 99));
  db.SetInt(true, "n", 2147483647);
  EXPECT_EQ(2147483647, db.GetInt(true, "n", 0));
}

TEST(PropertyDatabaseTest, SelectorsAreSeparateDictionaries) {
  PropertyDatabase db;
  // The same key holds opposite values in the two dictionaries, and each read passes the opposite
  // default, so both a mix-up and a missed lookup would fail.
  db.SetBool(true, "app.bBackground", false);
  db.SetBool(false, "app.bBackground", true);
  db.SetInt(false, "only.secondary", 3);
  EXPECT_FALSE(db.GetBool(true, "app.bBackground", true));
  EXPECT_TRUE(db.GetBool(false, "app.bBackground", false));
  // A key missing from the primary dictionary is not looked up in the secondary one.
  EXPECT_EQ(-1, db.GetInt(true, "only.secondary", -1));
  EXPECT_EQ(0, db.GetAppState().app_background);
}

TEST(PropertyDatabaseTest, EmptyDatabaseGivesSevenZeroBytes) {
  PropertyDatabase db;
  AppState state = db.GetAppState();
  const uint8_t kZeros[7] = {};
  // Comparing raw bytes works because the struct is seven one-byte fields without padding.
  EXPECT_EQ(0, memcmp(&state, kZeros, sizeof(state)));
}

TEST(PropertyDatabaseTest, AppStateReadsEachKeyInOrder) {
  PropertyDatabase db;
  db.SetBool(true, "mic.bOpen", true);
  db.SetBool(true, "mic.bInterrupt", true);
  db.SetBool(true, "cam.bOpen", true);
  // The two enable keys are stored as false because their fields are negated; that makes all seven
  // bytes 1.
  db.SetBool(true, "audio.bEnable", false);
  db.SetBool(true, "video.bEnable", false);
  db.SetBool(true, "app.bBackground", true);
  db.SetBool(true, "audio.bAccompanyPlaying", true);
  AppState state = db.GetAppState();
  const uint8_t kOnes[7] = {1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(0, memcmp(&state, kOnes, sizeof(state)));

  // Changes one key only: the audio byte drops to 0 while the video byte must stay 1.
  db.SetBool(true, "audio.bEnable", true);
  state = db.GetAppState();
  EXPECT_EQ(0, state.audio_disabled);
  EXPECT_EQ(1, state.video_disabled);
}

TEST(PropertyDatabaseTest, BackgroundByteFollowsApplicationState) {
  PropertyDatabase db;
  db.SetBool(true, "app.bBackground", true);  // resigns active
  EXPECT_EQ(1, db.GetAppState().app_background);
  // A second read gives the same answer, as reading does not consume the flag.
  EXPECT_EQ(1, db.GetAppState().app_background);
  db.SetBool(true, "app.bBackground", false);  // becomes active
  EXPECT_EQ(0, db.GetAppState().app_background);
}

TEST(PropertyDatabaseTest, ConcurrentWritersAndReaders) {
  PropertyDatabase db;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. Threads 0 and 2
    // write the primary counter, 1 and 3 the secondary one.
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 2000; ++i) {
        db.SetInt(t % 2 == 0, "counter", i);
        db.SetBool(true, "app.bBackground", i % 2 == 0);
        (void)db.GetInt(true, "counter", 0);
        (void)db.GetAppState();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // Each writer ends with 1999, so whichever of a dictionary's two writers comes last leaves that
  // value.
  EXPECT_EQ(1999, db.GetInt(true, "counter", 0));
  EXPECT_EQ(1999, db.GetInt(false, "counter", 0));
}

}  // namespace
}  // namespace rtc
