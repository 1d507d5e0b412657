// Chooses the next playout operation when the jitter buffer must produce
// 10 ms more audio: play, merge, conceal, shorten or lengthen the buffer,
// comfort noise, DTMF, or a reset; and feeds the buffer level filter with
// the current buffer size on every call.
//
// Time is the tick timer's (the audio pulled, 10 ms a tick), for both the
// time-stretch countdown and the start-up fast-play windows.
#ifndef RQSE_NETEQ_DECISION_LOGIC_H_
#define RQSE_NETEQ_DECISION_LOGIC_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>

#include "rqse/neteq/tick_timer.h"

namespace webrtc_qos {

class BufferLevelFilter;
class DecoderDatabase;
class DelayManager;
class Expand;
class PacketBuffer;
class SyncBuffer;
struct Packet;

// ChooseOperation's answer. kUndefined is an ordinary result that callers must handle: the normal
// variant returns it for a stale packet and for a packet that follows an error.
enum class PlayoutOperation {
  kNormal = 0,
  kMerge = 1,
  kExpand = 2,
  kAccelerate = 3,
  kFastAccelerate = 4,
  kPreemptiveExpand = 5,
  kComfortNoise = 6,
  kComfortNoiseNoPacket = 7,
  kCodecInternalCng = 8,
  kDtmf = 9,
  kAlternativeConcealment = 10,
  kAlternativeConcealmentIncreaseTimestamp = 11,
  kAudioRepetition = 12,
  kAudioRepetitionIncreaseTimestamp = 13,
  kUndefined = -1,
};

// What the last operation turned out to be, passed back as prev_mode. It is finer than
// PlayoutOperation because a requested stretch can succeed, meet low energy or fail, and a failed
// one must not correct the buffer level.
enum LastOperationMode {
  kModeNormal = 0,
  kModeExpand,
  kModeMerge,
  kModeAccelerateSuccess,
  kModeAccelerateLowEnergy,
  kModeAccelerateFail,
  kModePreemptiveExpandSuccess,
  kModePreemptiveExpandLowEnergy,
  kModePreemptiveExpandFail,
  kModeComfortNoise,
  kModeCodecInternalCng,
  kModeDtmf,
  kModeError,
  kModeUndefined = -1,
};

// On and streaming share DecisionLogicNormal; off and fax share DecisionLogicFax, which tells them
// apart by the filler it picks.
enum PlayoutMode {
  kPlayoutOn = 0,
  kPlayoutOff = 1,
  kPlayoutFax = 2,
  kPlayoutStreaming = 3,
};

// Base of the variants: holds the state carried from one decision to the next and does the buffer
// measuring they share. The owner calls ChooseOperation for each block and reports what came of it
// through the setters and CountExpand.
class DecisionLogic {
 public:
  // Which kind of comfort noise is in progress. It outlasts a single decision, so noise can go on
  // when no packet arrives.
  enum CngState { kCngOff = 0, kCngRfc3389On, kCngInternalOn };

  // Null for an unknown playout mode. The pointers are not owned.
  static std::unique_ptr<DecisionLogic> Create(
      int fs_hz,
      size_t output_size_samples,
      int playout_mode,
      const DecoderDatabase* decoder_database,
      const PacketBuffer& packet_buffer,
      const DelayManager* delay_manager,
      BufferLevelFilter* buffer_level_filter,
      const TickTimer* tick_timer);

  virtual ~DecisionLogic();

  void SetSampleRate(int fs_hz, size_t output_size_samples);
  void PartialReset();
  // next_packet may be null when nothing is waiting. reset_decoder is only ever set to true, so
  // the caller must start it at false.
  PlayoutOperation ChooseOperation(const SyncBuffer& sync_buffer,
                                   const Expand& expand,
                                   size_t decoder_frame_length,
                                   const Packet* next_packet,
                                   int prev_mode,
                                   bool play_dtmf,
                                   size_t generated_noise_samples,
                                   bool* reset_decoder);
  virtual void CountExpand(PlayoutOperation operation);

  CngState cng_state() const { return cng_state_; }
  void set_cng_state(CngState s) { cng_state_ = s; }
  // Noise samples to leave out so that an over-long wait for a comfort-noise packet shrinks; zero
  // again once such a packet is chosen.
  size_t noise_skip_samples() const { return noise_skip_samples_; }
  int stretched_samples() const { return stretched_samples_; }
  void set_stretched_samples(int v) { stretched_samples_ = v; }
  void add_stretched_samples(int v) { stretched_samples_ += v; }
  // Set when a stretch has been requested. The next ChooseOperation uses it up, or drops it if
  // prev_mode shows that no stretch took effect.
  void set_stretch_pending(bool v) { stretch_pending_ = v; }
  // Must be set for levels to mean anything: it converts between samples and packets, and
  // PartialReset clears it.
  void set_packet_samples(size_t v) { packet_samples_ = v; }
  size_t packet_samples() const { return packet_samples_; }
  int expand_run() const { return expand_run_; }

 protected:
  DecisionLogic(int fs_hz,
                size_t output_size_samples,
                int playout_mode,
                const DecoderDatabase* decoder_database,
                const PacketBuffer& packet_buffer,
                const DelayManager* delay_manager,
                BufferLevelFilter* buffer_level_filter,
                const TickTimer* tick_timer);

  // Called after the filter has been updated, so overrides may read the current filtered level and
  // countdown.
  virtual PlayoutOperation ChooseVariantOperation(
      const SyncBuffer& sync_buffer,
      const Expand& expand,
      size_t decoder_frame_length,
      const Packet* next_packet,
      int prev_mode,
      bool play_dtmf,
      size_t generated_noise_samples,
      bool* reset_decoder) = 0;

  int64_t NowMs() const;
  void FilterBufferLevel(size_t buffer_size_samples, int prev_mode);

  const DecoderDatabase* decoder_database_;
  const PacketBuffer& packet_buffer_;
  const DelayManager* delay_manager_;
  BufferLevelFilter* buffer_level_filter_;
  const TickTimer* tick_timer_;
  // Sample rate in units of 8 kHz, used to turn time limits into samples.
  int fs_mult_ = 1;
  size_t output_size_samples_ = 0;
  // Switched on from prev_mode, and off again only through set_cng_state.
  CngState cng_state_ = kCngOff;
  size_t noise_skip_samples_ = 0;
  size_t packet_samples_ = 0;
  int stretched_samples_ = 0;
  bool stretch_pending_ = false;
  // Empty until a due packet is first seen. PartialReset keeps it, so the start-up fast-play
  // windows do not open a second time.
  std::optional<int64_t> first_decision_time_ms_;
  // Capped at the int maximum. It is not refreshed during comfort noise, and fast play derives its
  // buffer length in milliseconds from it.
  int last_buffer_size_samples_ = 0;
  // Replaced by a new countdown after each stretch that counted; the ordinary level limits wait
  // until it finishes.
  std::unique_ptr<TickTimer::Countdown> timescale_countdown_;
  // Consecutive kExpand operations reported. Small values are weighed against the gap to a later
  // packet, and more than 100 lead to a decoder reset.
  int expand_run_ = 0;
  const int playout_mode_;
};

// Variant that adapts the delay: it follows the filtered buffer level to shorten or lengthen
// playout and conceals gaps with expand and merge.
class DecisionLogicNormal : public DecisionLogic {
 public:
  using DecisionLogic::DecisionLogic;
  ~DecisionLogicNormal() override;

 protected:
  PlayoutOperation ChooseVariantOperation(const SyncBuffer& sync_buffer,
                                          const Expand& expand,
                                          size_t decoder_frame_length,
                                          const Packet* next_packet,
                                          int prev_mode,
                                          bool play_dtmf,
                                          size_t generated_noise_samples,
                                          bool* reset_decoder) override;
  // Expects available_timestamp to differ from the target and not to be stale;
  // ChooseVariantOperation has sorted out those cases first.
  virtual PlayoutOperation DecideLaterPacket(const SyncBuffer& sync_buffer,
                                             const Expand& expand,
                                             size_t decoder_frame_length,
                                             int prev_mode,
                                             uint32_t target_timestamp,
                                             uint32_t available_timestamp,
                                             bool play_dtmf,
                                             size_t generated_noise_samples);
  virtual PlayoutOperation DecideExpectedPacket(int prev_mode, bool play_dtmf);
  virtual PlayoutOperation DecideNoPacket(bool play_dtmf);

 private:
  PlayoutOperation CngOperation(int prev_mode,
                                uint32_t target_timestamp,
                                uint32_t available_timestamp,
                                size_t generated_noise_samples);

  // Gate counters for start-up fast play. A counted accelerate clears hold_run_ and any other
  // counted result clears this one, so at most one of the two is above zero.
  int accelerate_run_ = 0;
  int hold_run_ = 0;
  // Kept between calls, because the run that set it is cleared by the first decision held back.
  bool accelerate_blocked_ = false;
  // Armed by a buffer of 301 ms or more in the first 120 ms, and only with the gray switch on; it
  // then holds until the buffer falls to 299 ms or less.
  bool fast_play_ = false;
};

// Variant without time stretching: a packet plays once its timestamp is reached, and until then
// the gap is filled according to the playout mode.
class DecisionLogicFax : public DecisionLogic {
 public:
  using DecisionLogic::DecisionLogic;
  ~DecisionLogicFax() override;

 protected:
  PlayoutOperation ChooseVariantOperation(const SyncBuffer& sync_buffer,
                                          const Expand& expand,
                                          size_t decoder_frame_length,
                                          const Packet* next_packet,
                                          int prev_mode,
                                          bool play_dtmf,
                                          size_t generated_noise_samples,
                                          bool* reset_decoder) override;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_DECISION_LOGIC_H_
