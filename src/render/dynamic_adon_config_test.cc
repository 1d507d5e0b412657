/*
 * Checks the add-on description reader through both entrances: LoadDynamicAdonConfig on a
 * temporary folder's config.json and ParseDynamicAdonConfig on text in memory. AdonJson builds one
 * complete description, and the tests vary its frames, segments or duration, or swap a single
 * field, so that a refusal points at that one change. Refused text must give an empty result and
 * also leave a warning in the log.
 */
#include "render/dynamic_adon_config.h"

#include <string>

#include "gtest/gtest.h"
#include "testing/log_recorder.h"
#include "testing/temp_dir.h"

namespace avcore {
namespace {

// A complete description; `frames` and `times` are the two arrays' texts.
std::string AdonJson(const std::string& frames = R"([{"time":0,"pic":0}])",
                     const std::string& times = "[]",
                     const std::string& du = "0.6") {
  // The parameters are pasted in as raw JSON, so a caller can pass a wrong type, such as 7 for an
  // array. The refusal test searches for fields exactly as spelled here, so a change of spacing or
  // value breaks those searches.
  return R"({"pid":1,"fid":2,"du":)" + du +
         R"(,"type":3,"x":0.1,"y":0.2,"w":200,"h":100,"a":1,)"
         R"("fx":0,"fy":0,"fw":1,"fh":1,"n":"img","c":0.5,"pExtend":0,)"
         R"("extendSection":0,"frameArry":)" +
         frames + R"(,"timeArry":)" + times + "}";
}

TEST(DynamicAdonConfigTest, ReadsFramesPathsAndSegments) {
  ::test::ScopedTempDir dir;
  ASSERT_TRUE(::test::WriteStringToFile(
      dir.path() + "/config.json",
      AdonJson(R"([{"time":0,"pic":0},{"time":0.1,"pic":0},)"
               R"({"time":0.2,"pic":1},{"time":0.3,"pic":2},)"
               R"({"time":0.4,"pic":1}])",
               R"([{"beginTime":0.1,"endTime":0.3,"shrink":2,)"
               R"("minTime":-1,"maxTime":0}])")));
  auto c = LoadDynamicAdonConfig(dir.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(1, c->pid);
  EXPECT_EQ(2, c->fid);
  EXPECT_EQ(3, c->type);
  // Seconds become µs through the 32-bit float, truncated.
  EXPECT_EQ(static_cast<int64_t>(0.6f * 1000.0f * 1000.0f), c->du);
  EXPECT_FLOAT_EQ(200.0f, c->w);
  EXPECT_FLOAT_EQ(100.0f, c->h);
  EXPECT_EQ("img", c->n);
  // One entry per frame, repeats included, while image_paths below holds one per distinct number:
  // five frames, three paths.
  EXPECT_EQ((std::vector<int32_t>{0, 0, 1, 2, 1}), c->picture_numbers);
  EXPECT_EQ((std::vector<int64_t>{0, 100000, 200000, 300000, 400000}),
            c->frame_times);
  EXPECT_EQ((std::vector<std::string>{dir.path() + "/img0.png",
                                      dir.path() + "/img1.png",
                                      dir.path() + "/img2.png"}),
            c->image_paths);
  ASSERT_EQ(1u, c->time_segments.size());
  EXPECT_EQ(100000, c->time_segments[0].begin_time);
  EXPECT_EQ(300000, c->time_segments[0].end_time);
  // The number 2 reads as true here, whereas the refusal test shows that a JSON true is not
  // accepted.
  EXPECT_TRUE(c->time_segments[0].shrink);
  EXPECT_EQ(-1000000, c->time_segments[0].min_time);
  EXPECT_EQ(0, c->time_segments[0].max_time);
}

// With du given as 0 the duration is the end of the last segment, 0.8 s; the frame list is empty
// and so needs no image paths.
TEST(DynamicAdonConfigTest, DurationFromLastSegmentWhenNotPositive) {
  auto c = ParseDynamicAdonConfig(
      "/a", AdonJson(R"([])",
                     R"([{"beginTime":0,"endTime":0.5,"shrink":0,)"
                     R"("minTime":0,"maxTime":1},)"
                     R"({"beginTime":0.5,"endTime":0.8,"shrink":0,)"
                     R"("minTime":0,"maxTime":0}])",
                     "0"));
  ASSERT_TRUE(c);
  EXPECT_EQ(static_cast<int64_t>(0.8f * 1000.0f * 1000.0f), c->du);
  EXPECT_TRUE(c->image_paths.empty());
}

TEST(DynamicAdonConfigTest, RefusesUnreadableDescriptions) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string no_pid = AdonJson();
  // The counts 8 and 9 are the lengths of the searched pieces. If a piece is not found, find
  // returns npos and replace throws std::out_of_range.
  no_pid.replace(no_pid.find(R"("pid":1,)"), 8, "");
  std::string string_du = AdonJson();
  string_du.replace(string_du.find(R"("du":0.6)"), 8, R"("du":"0.6")");
  std::string float_type = AdonJson();
  float_type.replace(float_type.find(R"("type":3)"), 8, R"("type":3.5)");
  std::string numeric_n = AdonJson();
  numeric_n.replace(numeric_n.find(R"("n":"img")"), 9, R"("n":7)");
  const Case kCases[] = {
      {"not json", "{\"pid\":"},
      {"array document", "[1,2,3]"},
      {"missing pid", no_pid},
      {"du as a string", string_du},
      {"type as a float", float_type},
      {"n as a number", numeric_n},
      {"frameArry not an array", AdonJson(R"({"time":0,"pic":0})")},
      {"frame not an object", AdonJson("[3]")},
      {"frame pic as a string", AdonJson(R"([{"time":0,"pic":"0"}])")},
      {"frame without time", AdonJson(R"([{"pic":0}])")},
      {"timeArry not an array", AdonJson(R"([])", "7")},
      {"segment shrink as bool",
       AdonJson(R"([])", R"([{"beginTime":0,"endTime":1,"shrink":true,)"
                         R"("minTime":0,"maxTime":0}])")},
      {"time beyond 64-bit µs", AdonJson(R"([{"time":1e30,"pic":0}])")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::test::LogRecorder log(rtc::LS_WARNING, ::test::kFrontEndLogChannel);
    EXPECT_FALSE(ParseDynamicAdonConfig("/a", c.text));
    EXPECT_FALSE(log.Lines().empty());
  }
  // An empty segment list is a valid description.
  EXPECT_TRUE(ParseDynamicAdonConfig("/a", AdonJson()));
  ::test::ScopedTempDir dir;
  ::test::LogRecorder log(rtc::LS_WARNING, ::test::kFrontEndLogChannel);
  // The new folder holds no config.json, so loading fails at the open, with exactly one such
  // warning.
  EXPECT_FALSE(LoadDynamicAdonConfig(dir.path()));
  EXPECT_EQ(1, log.Count("does not open"));
}

}  // namespace
}  // namespace avcore
