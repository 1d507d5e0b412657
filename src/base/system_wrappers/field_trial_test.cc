/*
 * Covers the lookup in three states: nothing installed, strings passed directly to the parser, and
 * a string installed for the process. The installed string is global state shared by the tests, so
 * the one that sets it must also remove it.
 */
#include "base/system_wrappers/field_trial.h"

#include "gtest/gtest.h"

namespace webrtc {
namespace field_trial {
namespace {

TEST(FieldTrialTest, NoTrialStringIsInstalled) {
  EXPECT_EQ(nullptr, GetFieldTrialString());
  EXPECT_EQ("", FindFullName("WebRTC-SendSideBwe-WithOverhead"));
  EXPECT_EQ("", FindFullName("WebRTC-VideoContentTypeExtension"));
  EXPECT_EQ("", FindFullName(""));
}

TEST(FieldTrialTest, ParsesNameValuePairs) {
  struct Case {
    const char* trials;
    const char* name;
    const char* expected;
  };
  const Case kCases[] = {
      {"A/x/B/y/", "B", "y"},
      {"A/x/B/y/", "A", "x"},
      {"A/x/B/y/", "C", ""},
      {"AB/x/A/Enabled-1/", "A", "Enabled-1"},  // names match exactly
      {"A/x/B/y", "B", ""},                     // value lacks its "/"
      {"A/x/B", "B", ""},                       // name lacks its "/"
      {"A//B/y/", "B", ""},                     // empty value stops the walk
      {"/x/B/y/", "B", ""},                     // empty name stops the walk
      {"", "A", ""},
      {nullptr, "A", ""},
  };
  for (const auto& c : kCases) {
    // The last row's string is null, hence the placeholder.
    SCOPED_TRACE(c.trials ? c.trials : "(null)");
    EXPECT_EQ(c.expected, FindFullNameInTrials(c.trials, c.name));
  }
}

TEST(FieldTrialTest, InstalledStringIsRead) {
  // Static because only the pointer is stored, so the characters must outlive the installation.
  static const char kTrials[] = "WebRTC-Foo/Enabled/";
  InitFieldTrialsFromString(kTrials);
  EXPECT_EQ("Enabled", FindFullName("WebRTC-Foo"));
  // Restores the state that NoTrialStringIsInstalled expects, whichever test runs first.
  InitFieldTrialsFromString(nullptr);
  EXPECT_EQ("", FindFullName("WebRTC-Foo"));
}

}  // namespace
}  // namespace field_trial
}  // namespace webrtc
