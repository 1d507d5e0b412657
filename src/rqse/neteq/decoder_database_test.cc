/*
 * Tests the decoder database through its public calls, with a fake factory whose decoders report a
 * chosen output rate and count how many are alive. Each test starts from an empty database in the
 * fixture and registers the payload types it needs. The first tests cover classification,
 * refusals, the type-code table and codec replacement, and the next follows the active speech and
 * comfort-noise types through switching and removal. The later ones cover unsupported rates and
 * the packet check, then connect the database to a real TimestampScaler and ComfortNoise to
 * exercise the two interfaces it implements.
 */
#include "rqse/neteq/decoder_database.h"

#include <strings.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/neteq/audio_decoder.h"
#include "rqse/neteq/comfort_noise_decoder.h"
#include "rqse/neteq/sync_buffer.h"
#include "testing/log_recorder.h"

namespace webrtc_qos::decoder_database_test {

// A decoder that reports what its format says (G.722 outputs twice its RTP
// clock) and counts the live ones.
class RateDecoder : public AudioDecoder {
 public:
  // `live` must outlive the decoder, because the destructor writes through it as well.
  RateDecoder(int rate, size_t channels, int* live)
      : rate_(rate), channels_(channels), live_(live) {
    ++*live_;
  }
  ~RateDecoder() override { --*live_; }
  int OutputSampleRate() const override { return rate_; }
  size_t OutputChannels() const override { return channels_; }

 private:
  const int rate_;
  const size_t channels_;
  int* const live_;
};

class RateDecoderFactory : public AudioDecoderFactory {
 public:
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(
      const SdpAudioFormat& format) override {
    ++made;
    // Mimics the one codec here whose output rate differs from its clock: a "g722" format at 8000
    // Hz yields a 16000 Hz decoder. Other names output at their clock rate.
    const bool g722 = strcasecmp(format.name.c_str(), "g722") == 0;
    return std::make_unique<RateDecoder>(g722 ? 16000 : format.clockrate_hz,
                                         format.num_channels, &live);
  }
  int made = 0;
  int live = 0;
};

class DecoderDatabaseTest : public ::testing::Test {
 protected:
  // Declared ahead of db_ and so destroyed after it. The decoders still held by db_ decrement the
  // factory's `live` as they go, so the counter has to exist until then.
  std::shared_ptr<RateDecoderFactory> factory_ =
      std::make_shared<RateDecoderFactory>();
  DecoderDatabase db_{factory_};
};

TEST_F(DecoderDatabaseTest, ClassifiesByNameIgnoringCase) {
  struct Row {
    const char* name;
    int rate;
    bool cn, dtmf, red;
  } rows[] = {
      {"cn", 8000, true, false, false},
      {"Cn", 16000, true, false, false},
      {"CN", 48000, true, false, false},
      {"RED", 8000, false, false, true},
      {"telephone-event", 8000, false, true, false},
      {"opus", 48000, false, false, false},
  };
  // The six rows take payload types 96 to 101, one each, so all are still registered when the size
  // is checked after the loop.
  int pt = 96;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(0, db_.RegisterPayloadFormat(pt, {row.name, row.rate, 1, {}}));
    EXPECT_EQ(row.cn, db_.IsComfortNoise(pt));
    EXPECT_EQ(row.dtmf, db_.IsDtmf(pt));
    EXPECT_EQ(row.red, db_.IsRed(pt));
    // Only speech types have a decoder.
    EXPECT_EQ(!row.cn && !row.dtmf && !row.red, db_.GetDecoder(pt) != nullptr);
    const DecoderRates* rates = db_.GetDecoderRates(pt);
    ASSERT_NE(nullptr, rates);
    EXPECT_EQ(row.rate, rates->sample_rate_hz);
    EXPECT_EQ(row.cn, rates->comfort_noise);
    EXPECT_EQ(row.dtmf, rates->dtmf);
    // cng_info is filled for comfort-noise names alone, so having a value must agree with the
    // classification.
    EXPECT_EQ(row.cn, db_.GetDecoderInfo(pt)->cng_info().has_value());
    ++pt;
  }
  EXPECT_EQ(6, db_.Size());
  EXPECT_FALSE(db_.IsComfortNoise(50));  // unknown
  EXPECT_EQ(nullptr, db_.GetDecoderRates(50));
  db_.RemoveAll();
  EXPECT_TRUE(db_.Empty());
}

TEST_F(DecoderDatabaseTest, RegistrationRefusals) {
  EXPECT_EQ(DecoderDatabase::kInvalidRtpPayloadType,
            db_.RegisterPayloadFormat(128, {"opus", 48000, 2, {}}));
  // 127 is the highest payload type accepted, one below the refused 128. The next call reuses it
  // with a different format to show that a taken type is not overwritten.
  EXPECT_EQ(0, db_.RegisterPayloadFormat(127, {"opus", 48000, 2, {}}));
  EXPECT_EQ(DecoderDatabase::kDecoderExists,
            db_.RegisterPayloadFormat(127, {"pcmu", 8000, 1, {}}));
  EXPECT_EQ(DecoderDatabase::kInvalidRtpPayloadType,
            db_.RegisterPayload(128, 0, "pcmu"));
  // By decoder type: unsupported codes, the arbitrary type and codes past
  // the table are refused.
  for (int type : {4, 5, 6, 16, 17, 27, 28, 31, -1}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(DecoderDatabase::kCodecNotSupported,
              db_.RegisterPayload(0, type, "x"));
  }
  EXPECT_EQ(0, db_.RegisterPayload(0, 0, "pcmu"));
  // Code 1 is a supported one, so the call gets past the code check and fails on the taken payload
  // type.
  EXPECT_EQ(DecoderDatabase::kDecoderExists, db_.RegisterPayload(0, 1, "p"));
  EXPECT_EQ(0, db_.RegisterPayload(20, 18, "red"));
  EXPECT_TRUE(db_.IsRed(20));
  // Row 26 of the type table is "cn" at 48000 Hz, which is where the expected cng_info below comes
  // from.
  EXPECT_EQ(0, db_.RegisterPayload(13, 26, "cn"));
  EXPECT_EQ(48000, db_.GetDecoderInfo(13)->cng_info().value_or(0));
  EXPECT_EQ("pcmu", db_.GetDecoderInfo(0)->audio_format().name);

  // Shares the factory's counter because the constructor needs one. The database does not own this
  // object, so removing its entry must not delete it.
  RateDecoder external(16000, 1, &factory_->live);
  // Payload type 100 is free at this point, so the null decoder is the sole reason for refusal.
  EXPECT_EQ(DecoderDatabase::kInvalidPointer,
            db_.InsertExternal(100, 27, "ext", nullptr));
  EXPECT_EQ(DecoderDatabase::kInvalidRtpPayloadType,
            db_.InsertExternal(200, 27, "ext", &external));
  EXPECT_EQ(DecoderDatabase::kDecoderExists,
            db_.InsertExternal(0, 27, "ext", &external));
  // An external decoder under a comfort-noise code is still speech.
  EXPECT_EQ(0, db_.InsertExternal(100, 24, "ext", &external));
  EXPECT_FALSE(db_.IsComfortNoise(100));
  // Code 27 has no format, so the entry falls back to "arbitrary" with clock rate 0. It is still
  // accepted, because the decoder itself reports 16000 Hz.
  EXPECT_EQ(0, db_.InsertExternal(101, 27, "ext", &external));
  EXPECT_EQ("arbitrary", db_.GetDecoderInfo(101)->audio_format().name);
  EXPECT_EQ(0, db_.GetDecoderInfo(101)->audio_format().clockrate_hz);
  EXPECT_EQ(&external, db_.GetDecoder(101));
  EXPECT_EQ(16000, db_.GetDecoderRates(101)->sample_rate_hz);

  EXPECT_EQ(DecoderDatabase::kDecoderNotFound, db_.Remove(55));
  EXPECT_EQ(0, db_.Remove(101));
  EXPECT_EQ(nullptr, db_.GetDecoderInfo(101));
}

TEST_F(DecoderDatabaseTest, DecoderTypeFormats) {
  auto opus_stereo = DecoderDatabase::FormatOfDecoderType(30);
  ASSERT_TRUE(opus_stereo);
  EXPECT_EQ("1", opus_stereo->parameters["stereo"]);
  EXPECT_EQ(48000, opus_stereo->clockrate_hz);
  // Code 15 is the single table row with five channels, so this would catch a row inserted or
  // removed before it.
  auto l16 = DecoderDatabase::FormatOfDecoderType(15);
  ASSERT_TRUE(l16);
  EXPECT_EQ(5u, l16->num_channels);
  EXPECT_FALSE(DecoderDatabase::FormatOfDecoderType(27));
  // The table ends at code 30, so 31 is the first index past it.
  EXPECT_FALSE(DecoderDatabase::FormatOfDecoderType(31));
  // Codes 16 and 28 do have rows in the format table. Having a format and being supported are
  // separate questions, and RegisterPayload requires both.
  EXPECT_FALSE(IsDecoderTypeSupported(16));
  EXPECT_FALSE(IsDecoderTypeSupported(28));
  EXPECT_TRUE(IsDecoderTypeSupported(18));
}

TEST_F(DecoderDatabaseTest, SetCodecsReplacesChangedTypes) {
  ASSERT_EQ(0, db_.RegisterPayloadFormat(100, {"opus", 48000, 2, {}}));
  ASSERT_EQ(0, db_.RegisterPayloadFormat(0, {"PCMU", 8000, 1, {}}));
  ASSERT_EQ(0, db_.RegisterPayloadFormat(8, {"pcma", 8000, 1, {}}));
  bool is_new = false;
  // Type 100 is made active so that its replacement below can be seen to clear the active type.
  ASSERT_EQ(0, db_.SetActiveDecoder(100, &is_new));
  const std::map<int, SdpAudioFormat> codecs = {
      {0, {"pcmu", 8000, 1, {}}},     // same but for case: kept
      {100, {"opus", 16000, 1, {}}},  // clock rate changed
      {101, {"opus", 48000, 2, {{"stereo", "1"}}}},
  };
  // 8 is gone, 100 changed.
  EXPECT_EQ((std::vector<int>{8, 100}), db_.SetCodecs(codecs));
  // Type 100 is registered again by the same call, yet it is not active: removing the old entry
  // reset the active type, and adding the new one does not restore it.
  EXPECT_EQ(-1, db_.active_decoder_type());
  // What remains is 0, which was kept, 100, which was replaced, and 101, which was added.
  EXPECT_EQ(3, db_.Size());
  EXPECT_EQ(16000, db_.GetDecoderRates(100)->sample_rate_hz);
  // The upper-case spelling shows that the original entry was left alone and not rebuilt from the
  // new, equal format.
  EXPECT_EQ("PCMU", db_.GetDecoderInfo(0)->audio_format().name);
  // A changed parameter counts as a change.
  EXPECT_EQ((std::vector<int>{101}),
            db_.SetCodecs({{0, {"pcmu", 8000, 1, {}}},
                           {100, {"opus", 16000, 1, {}}},
                           {101, {"opus", 48000, 2, {{"stereo", "0"}}}}}));
  EXPECT_EQ(3, db_.Size());
}

TEST_F(DecoderDatabaseTest, ActiveDecoders) {
  ASSERT_EQ(0, db_.RegisterPayloadFormat(0, {"pcmu", 8000, 1, {}}));
  ASSERT_EQ(0, db_.RegisterPayloadFormat(111, {"opus", 48000, 2, {}}));
  ASSERT_EQ(0, db_.RegisterPayloadFormat(13, {"CN", 8000, 1, {}}));
  ASSERT_EQ(0, db_.RegisterPayloadFormat(98, {"CN", 16000, 1, {}}));
  EXPECT_EQ(nullptr, db_.GetActiveDecoder());
  bool is_new = false;
  EXPECT_EQ(DecoderDatabase::kDecoderNotFound,
            db_.SetActiveDecoder(5, &is_new));
  // No type was active before, so the first activation counts as new; repeating it below does not.
  EXPECT_EQ(0, db_.SetActiveDecoder(0, &is_new));
  EXPECT_TRUE(is_new);
  EXPECT_EQ(0, db_.SetActiveDecoder(0, &is_new));
  EXPECT_FALSE(is_new);
  ASSERT_NE(nullptr, db_.GetActiveDecoder());
  EXPECT_EQ(8000, db_.GetActiveDecoder()->OutputSampleRate());
  // Switching destroys the old type's decoder; it is made again on demand.
  const int live = factory_->live;
  // `live` is 2 here, as both speech types got a decoder at registration and the comfort-noise
  // types got none. The switch drops type 0's decoder, leaving 1, and GetDecoder(0) below brings
  // the count back to 2.
  EXPECT_EQ(0, db_.SetActiveDecoder(111, &is_new));
  EXPECT_TRUE(is_new);
  EXPECT_EQ(live - 1, factory_->live);
  EXPECT_EQ(48000, db_.GetActiveDecoder()->OutputSampleRate());
  EXPECT_NE(nullptr, db_.GetDecoder(0));
  EXPECT_EQ(live, factory_->live);
  {
    // A comfort-noise type is refused with a line, never a crash.
    test::LogRecorder log(rtc::LS_ERROR);
    EXPECT_EQ(DecoderDatabase::kCodecNotSupported,
              db_.SetActiveDecoder(13, &is_new));
    EXPECT_EQ(1, log.Count("cannot be the active decoder"));
    // The refusal leaves the earlier choice in force.
    EXPECT_EQ(111, db_.active_decoder_type());
  }

  // The calls go through the interface that ComfortNoise uses, so the overrides are what is
  // tested.
  ComfortNoiseDecoderSource& cng = db_;
  EXPECT_EQ(nullptr, cng.GetActiveCngDecoder());
  EXPECT_EQ(DecoderDatabase::kDecoderNotFound, cng.SetActiveCngDecoder(14));
  EXPECT_EQ(0, cng.SetActiveCngDecoder(13));
  ComfortNoiseDecoder* first = cng.GetActiveCngDecoder();
  ASSERT_NE(nullptr, first);
  // The decoder is made on the first request and then cached, hence the same pointer.
  EXPECT_EQ(first, cng.GetActiveCngDecoder());
  // `first` dangles from here on, since moving from type 13 to 98 destroys the decoder it points
  // to.
  EXPECT_EQ(0, cng.SetActiveCngDecoder(98));
  EXPECT_EQ(98, db_.active_cng_decoder_type());
  ASSERT_NE(nullptr, cng.GetActiveCngDecoder());
  // Removing the active comfort-noise type leaves none active.
  EXPECT_EQ(0, db_.Remove(98));
  EXPECT_EQ(nullptr, cng.GetActiveCngDecoder());
  EXPECT_EQ(-1, db_.active_cng_decoder_type());
  // Removing the active speech type clears it too.
  EXPECT_EQ(0, db_.Remove(111));
  EXPECT_EQ(nullptr, db_.GetActiveDecoder());
  db_.Reset();
  EXPECT_EQ(-1, db_.active_decoder_type());
}

// Playout runs only at 8, 16, 32 and 48 kHz: any other decoder output rate
// is refused when the type is registered, with a line naming type and rate.
TEST_F(DecoderDatabaseTest, RefusesRatesPlayoutCannotRun) {
  // The rows reach the rate check by different routes: the comfort-noise row is judged by its
  // format's clock, the others by what the fake decoder reports. The text " 0 Hz" includes the
  // space and the unit because a bare "0" would also match the allowed rates listed in the
  // message.
  struct Row {
    SdpAudioFormat format;
    const char* rate_text;
  } refused[] = {
      {{"mpeg4-generic", 44100, 2, {}}, "44100"},
      {{"L16", 22050, 1, {}}, "22050"},
      {{"CN", 44100, 1, {}}, "44100"},
      {{"opus", 0, 2, {}}, " 0 Hz"},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.format.name);
    test::LogRecorder log(rtc::LS_ERROR);
    // Payload type 96 serves for every row, which works because a refusal leaves it free.
    EXPECT_EQ(DecoderDatabase::kCodecNotSupported,
              db_.RegisterPayloadFormat(96, row.format));
    EXPECT_EQ(1, log.Count("payload type 96"));
    EXPECT_EQ(1, log.Count(row.rate_text));
    EXPECT_EQ(nullptr, db_.GetDecoderInfo(96));
    EXPECT_EQ(nullptr, db_.GetDecoderRates(96));
  }
  // Through SetCodecs the refused type is simply absent.
  {
    test::LogRecorder log(rtc::LS_ERROR);
    // The result lists removed types, and nothing was registered before this call. It is therefore
    // empty although 97 was refused; the log line is the sign of that.
    EXPECT_TRUE(db_.SetCodecs({{97, {"mpeg4-generic", 44100, 2, {}}},
                               {0, {"pcmu", 8000, 1, {}}}})
                    .empty());
    EXPECT_EQ(1, log.Count("payload type 97"));
  }
  EXPECT_EQ(1, db_.Size());
  // An external decoder is judged by what it outputs.
  RateDecoder odd(11025, 1, &factory_->live);
  EXPECT_EQ(DecoderDatabase::kCodecNotSupported,
            db_.InsertExternal(100, 27, "ext", &odd));
  // DTMF and RED do not set the playout rate and are kept.
  EXPECT_EQ(0,
            db_.RegisterPayloadFormat(101, {"telephone-event", 44100, 1, {}}));
  EXPECT_EQ(0, db_.RegisterPayloadFormat(102, {"red", 44100, 1, {}}));
  // G.722's 8 kHz clock gives 16 kHz output: accepted.
  EXPECT_EQ(0, db_.RegisterPayloadFormat(9, {"G722", 8000, 1, {}}));
  EXPECT_EQ(16000, db_.GetDecoderRates(9)->sample_rate_hz);
  // The RTP clock is stored beside the output rate and keeps its own value, which lets timestamps
  // be converted from one to the other.
  EXPECT_EQ(8000, db_.GetDecoderRates(9)->clock_rate_hz);
}

// A type refused at registration is unknown to the packet check: its
// packets are dropped before any decoder or rate is looked up.
TEST_F(DecoderDatabaseTest, PacketCheckStopsAtTheFirstUnknownType) {
  ASSERT_EQ(0, db_.RegisterPayloadFormat(0, {"pcmu", 8000, 1, {}}));
  ASSERT_EQ(0, db_.RegisterPayloadFormat(13, {"cn", 8000, 1, {}}));
  EXPECT_EQ(DecoderDatabase::kCodecNotSupported,
            db_.RegisterPayloadFormat(97, {"mpeg4-generic", 44100, 2, {}}));
  // Builds one packet for each type, in the given order; the other packet fields are left as
  // constructed.
  auto list = [](std::vector<uint8_t> types) {
    PacketList packets;
    for (uint8_t t : types) {
      packets.emplace_back();
      packets.back().payload_type = t;
    }
    return packets;
  };
  EXPECT_EQ(DecoderDatabase::kOK, db_.CheckPayloadTypes(list({})));
  EXPECT_EQ(DecoderDatabase::kOK, db_.CheckPayloadTypes(list({0, 13, 0})));
  test::LogRecorder log(rtc::LS_WARNING);
  // 97 and 98 are both unregistered, but the check ends at 97, so 98 must not appear in the log.
  EXPECT_EQ(DecoderDatabase::kDecoderNotFound,
            db_.CheckPayloadTypes(list({0, 97, 98})));
  EXPECT_EQ(1, log.Count("CheckPayloadTypes: unknown RTP payload type 97"));
  EXPECT_EQ(0, log.Count("type 98"));
}

TEST_F(DecoderDatabaseTest, FeedsTheTimestampScaler) {
  ASSERT_EQ(0, db_.RegisterPayloadFormat(9, {"g722", 8000, 1, {}}));
  ASSERT_EQ(0,
            db_.RegisterPayloadFormat(101, {"telephone-event", 8000, 1, {}}));
  TimestampScaler scaler(db_);
  EXPECT_EQ(1000u, scaler.ToInternal(1000, 9));
  // 160 ticks of the 8000 Hz clock are 320 samples at 16000 Hz, so 1000 becomes 1320.
  EXPECT_EQ(1320u, scaler.ToInternal(1160, 9));
  // Another 160 ticks add 320 again, giving 1640. With type 101's own pair, 8000 to 8000, the
  // result would have been 1480.
  EXPECT_EQ(1640u, scaler.ToInternal(1320, 101));  // keeps G.722's pair
}

TEST_F(DecoderDatabaseTest, ServesTheComfortNoiseWrapper) {
  ASSERT_EQ(0, db_.RegisterPayloadFormat(13, {"CN", 8000, 1, {}}));
  SyncBuffer sync(1, 800);
  ComfortNoise cn(8000, &db_, &sync);
  const uint8_t sid[] = {40, 10, 20};
  // Type 14 is not registered, so SetActiveCngDecoder fails and the wrapper reports an unknown
  // type. The -1 below confirms that the failed attempt did not change the active type.
  EXPECT_EQ(ComfortNoise::kUnknownPayloadType,
            cn.UpdateFromSid(14, sid, sizeof(sid)));
  EXPECT_EQ(-1, db_.active_cng_decoder_type());
  EXPECT_EQ(ComfortNoise::kOK, cn.UpdateFromSid(13, sid, sizeof(sid)));
  ASSERT_NE(nullptr, db_.GetActiveCngDecoder());
  // The SID reached the database's decoder.
  EXPECT_GT(db_.GetActiveCngDecoder()->target_energy(), 0);
}

}  // namespace webrtc_qos::decoder_database_test
