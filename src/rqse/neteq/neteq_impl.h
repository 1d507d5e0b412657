// The audio jitter buffer of one received stream: inserts split RED, parse
// DTMF and turn payloads into frames in the packet buffer; each pull asks
// the decision logic for the playout operation, decodes what it needs, runs
// the operation and reads the 10 ms block from the sync buffer.
//
// Every public operation but NoteNewestPacket and TakeMaxGapMs holds the
// lock; those two touch single atomic fields.
#ifndef RQSE_NETEQ_NETEQ_IMPL_H_
#define RQSE_NETEQ_NETEQ_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/rtc_base/buffer.h"
#include "rqse/neteq/decision_logic.h"
#include "rqse/neteq/dtmf_buffer.h"
#include "rqse/neteq/neteq.h"
#include "rqse/neteq/packet.h"
#include "rqse/neteq/random_vector.h"

namespace webrtc_qos {

class AudioMultiVector;
class AudioPacketTracking;
class BackgroundNoise;
class BufferLevelFilter;
class ComfortNoise;
class DecoderDatabase;
class DelayManager;
class DelayPeakDetector;
class DtmfToneGenerator;
class Expand;
class Merge;
class NackTracker;
class Normal;
class PacketBuffer;
class PostDecodeVad;
class RedPayloadSplitter;
class SyncBuffer;
class TickTimer;
class TimestampScaler;
class Accelerate;
class PreemptiveExpand;
struct AccelerateFactory;
struct ExpandFactory;
struct PreemptiveExpandFactory;

// What a buffer takes from outside, in the order it takes it: each call is
// reported under the buffer's lock with the clock reading the call made, so
// a recording feeds a second buffer exactly the input the first one had,
// though its inserts and pulls came from different threads (tests).
class NetEqInputObserver {
 public:
  virtual void OnInsert(int64_t now_ms,
                        const RTPHeader& header,
                        const uint8_t* payload,
                        size_t length,
                        uint32_t receive_timestamp,
                        const NetEqPacketInfo& info) = 0;
  virtual void OnEmptyPacket(int64_t now_ms, const RTPHeader& header) = 0;
  virtual void OnGetAudio(int64_t now_ms) = 0;

 protected:
  // Protected because the buffer only borrows its observer: nothing can delete one through this
  // interface.
  virtual ~NetEqInputObserver() = default;
};

class NetEqImpl : public NetEq {
 public:
  // The internal steps return these as plain int, zero meaning success. ChooseNextOperation can
  // also return a bare -1, which is not in this list, when it has neither a packet nor a DTMF
  // event to resynchronise on, so test against kNoError and not for membership here.
  enum ErrorCodes {
    kNoError = 0,
    kOtherError = 1,
    kUnknownRtpPayloadType = 2,
    kDecoderNotFound = 3,
    kInvalidPointer = 4,
    kAccelerateError = 5,
    kPreemptiveExpandError = 6,
    kComfortNoiseErrorCode = 7,
    kDecoderErrorCode = 8,
    kOtherDecoderError = 9,
    kInvalidOperation = 10,
    kDtmfParsingError = 11,
    kDtmfInsertError = 12,
    kSampleUnderrun = 13,
    kDecodedTooMuch = 14,
    kRedundancySplitError = 15,
    kPacketBufferCorruption = 16,
  };
  // Starting value of decoded_buffer_length_. The decode steps compare that length with
  // interleaved counts, so two channels share it: 5760 values are 120 ms of mono but 60 ms of
  // stereo at 48 kHz.
  static constexpr size_t kMaxFrameSize = 5760;  // 120 ms at 48 kHz
  static constexpr int kStallTimeoutMs = 2000;
  static constexpr size_t kStalledCapacity = 50;

  NetEqImpl(const Config& config,
            std::shared_ptr<AudioDecoderFactory> decoder_factory);
  // Defined out of line because many unique_ptr members point at types that are only forward
  // declared here, and deleting those needs the complete type.
  ~NetEqImpl() override;
  NetEqImpl(const NetEqImpl&) = delete;
  NetEqImpl& operator=(const NetEqImpl&) = delete;

  int InsertPacket(const RTPHeader& header,
                   const uint8_t* payload,
                   size_t length,
                   uint32_t receive_timestamp,
                   const NetEqPacketInfo& info = {}) override;
  void NoteEmptyPacket(const RTPHeader& header) override;
  int GetAudio(AudioFrame* frame, bool* muted) override;
  void SetCodecs(const std::map<int, SdpAudioFormat>& codecs) override;
  int RegisterPayloadType(int decoder_type,
                          const std::string& name,
                          uint8_t payload_type) override;
  int RegisterExternalDecoder(AudioDecoder* decoder,
                              int decoder_type,
                              const std::string& name,
                              uint8_t payload_type) override;
  bool RegisterPayloadType(int payload_type,
                           const SdpAudioFormat& format) override;
  int RemovePayloadType(uint8_t payload_type) override;
  void RemoveAllPayloadTypes() override;
  bool SetMinimumDelay(int delay_ms) override;
  bool AcceptDelayMs(int delay_ms) override;
  bool SetMaximumDelay(int delay_ms) override;
  int RequiredDelayMs() const override;
  // A constant that reads no state; the two other stubs below behave the same way.
  int SetTargetDelayStub() override { return -2; }
  int TargetBufferDelayMs() const override;
  int CurrentDelayMs() const override;
  int FilteredCurrentDelayMs() const override;
  void SetPlayoutMode(int mode) override;
  int GetPlayoutMode() const override;
  int GetNetworkStatistics(NetworkStatistics* stats) override;
  void GetRtcpStatistics(NetEqRtcpStatistics* stats) override;
  void GetRtcpStatisticsNoReset(NetEqRtcpStatistics* stats) override;
  void EnableVad() override;
  void DisableVad() override;
  std::optional<uint32_t> GetPlayoutTimestamp() const override;
  int LastOutputSampleRateHz() const override;
  std::optional<CodecRecord> GetDecoderCodec(
      uint8_t payload_type) const override;
  std::optional<SdpAudioFormat> GetDecoderFormat(
      int payload_type) const override;
  int SetTargetChannelsStub() override { return -2; }
  int SetTargetSampleRateStub() override { return -2; }
  void FlushBuffers() override;
  void PacketBufferStatistics(int* current_num_packets,
                              int* max_num_packets) const override;
  void EnableNack(size_t max_nack_list_size) override;
  void DisableNack() override;
  std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) override;
  std::vector<uint32_t> LastDecodedTimestamps() const override;
  int SyncBufferSizeMs() const override;
  // Sequence number and timestamp travel in one 64-bit atomic, so a reader can't pair the number
  // of one packet with the timestamp of another. The known bit separates "nothing yet" from real
  // zeros: sequence 0 with timestamp 0 is stored as 1 << 48.
  void NoteNewestPacket(uint16_t sequence_number,
                        uint32_t rtp_timestamp) override;
  int TakeMaxGapMs() override;

  // Observers for tests and the statistics path; take the lock.
  int fs_hz() const;
  size_t output_size_samples() const;
  int last_mode() const;
  PlayoutOperation last_operation() const;
  // This and the accessors below hand out raw pointers without locking. A test must keep other
  // threads from inserting or pulling while it uses the result, and must not hold it past the life
  // of the buffer.
  const NackTracker* nack_for_testing() const { return nack_.get(); }
  SyncBuffer* sync_buffer_for_testing() { return sync_buffer_.get(); }
  PacketBuffer* packet_buffer_for_testing() { return packet_buffer_.get(); }
  DelayManager* delay_manager_for_testing() { return delay_manager_.get(); }
  StatisticsCalculator* stats_for_testing() { return &stats_; }
  DecisionLogic* decision_logic_for_testing() { return decision_logic_.get(); }
  // Not owned; null stops the reports.
  void SetInputObserverForTesting(NetEqInputObserver* observer);

 protected:
  // Rebuilds the concealment objects; called by the rate change.
  virtual void UpdatePlcComponents(int fs_hz, size_t channels);
  virtual void CreateDecisionLogic();

 private:
  friend class NetEqImplPeer;

  int InsertPacketInternal(const RTPHeader& header,
                           const uint8_t* payload,
                           size_t length,
                           uint32_t receive_timestamp,
                           const NetEqPacketInfo& info);
  int GetAudioInternal(AudioFrame* frame, bool* muted);
  int GetOutputType() const;
  int PayloadTypeSampleRate(uint8_t payload_type) const;

  // Decision and decoding.
  int ChooseNextOperation(PlayoutOperation* operation,
                          PacketList* packet_list,
                          DtmfEvent* dtmf_event,
                          bool* play_dtmf);
  // Appends the packets it takes to the list and returns the samples per channel that they span by
  // timestamp, or -1 if the packet buffer runs empty unexpectedly. The return value is a span, not
  // a packet count.
  int ExtractPackets(size_t required_samples, PacketList* packet_list);
  // Can change the operation: a failed decode turns it into kExpand, so the caller has to look at
  // it again afterwards. On success the end timestamp of the sync buffer has already moved past
  // the decoded samples.
  int DecodeForOperation(PacketList* packet_list,
                         PlayoutOperation* operation,
                         int* decoded_length,
                         int* speech_type);
  // Failure comes in two forms. A frame that won't decode gives kNoError with a decoded_length of
  // -1, which DecodeForOperation answers with concealment; too many samples give kDecodedTooMuch,
  // which ends the step at once.
  int DecodePacketList(PacketList* packet_list,
                       int* decoded_length,
                       int* speech_type);
  // Follows the failure convention of DecodePacketList but consumes no packets: the decoder is
  // asked for output without a payload.
  int DecodeCodecComfortNoise(AudioDecoder* decoder,
                              int* decoded_length,
                              int* speech_type);

  // Playout operations.
  void RunNormal(const int16_t* decoded,
                 size_t length,
                 int speech_type,
                 bool play_dtmf);
  void RunMerge(int16_t* decoded,
                size_t length,
                int speech_type,
                bool play_dtmf);
  int RunExpand(bool play_dtmf);
  int RunAccelerate(int16_t* decoded,
                    size_t length,
                    int speech_type,
                    bool play_dtmf,
                    bool fast);
  int RunPreemptiveExpand(int16_t* decoded,
                          size_t length,
                          int speech_type,
                          bool play_dtmf);
  int RunComfortNoise(PacketList* packet_list, bool play_dtmf);
  int RunDtmf(const DtmfEvent& event, bool* play_dtmf);
  void RunAlternativeConcealment(bool advance_timestamp);
  int OverdubDtmf(const DtmfEvent& event, size_t channels, int16_t* output);
  // Runs in the middle of a pull, when the new decoder differs in rate or channel count. Sizes
  // derived from the rate, and references into the rebuilt objects, must not be carried across
  // this call.
  void SetSampleRateAndChannels(int fs_hz, size_t channels);

  // Not recursive, so code that runs under it must not call a public method that locks. The
  // decision and decode steps take no lock and rely on their caller holding it. Mutable so that
  // const getters can lock.
  mutable std::mutex lock_;
  NetEqInputObserver* input_observer_ = nullptr;
  // Members are destroyed in reverse order, so the timer outlives the packet buffer and the noise
  // stopwatch declared further down. Keep it ahead of them.
  std::unique_ptr<TickTimer> tick_timer_;
  std::unique_ptr<BufferLevelFilter> buffer_level_filter_;
  std::unique_ptr<DecoderDatabase> decoder_database_;
  std::unique_ptr<DelayPeakDetector> delay_peak_detector_;
  std::unique_ptr<DelayManager> delay_manager_;
  std::unique_ptr<DtmfBuffer> dtmf_buffer_;
  std::unique_ptr<DtmfToneGenerator> dtmf_tone_generator_;
  std::unique_ptr<PacketBuffer> packet_buffer_;
  std::unique_ptr<RedPayloadSplitter> red_payload_splitter_;
  std::unique_ptr<TimestampScaler> timestamp_scaler_;
  std::unique_ptr<PostDecodeVad> post_decode_vad_;
  std::unique_ptr<AccelerateFactory> accelerate_factory_;
  std::unique_ptr<PreemptiveExpandFactory> preemptive_expand_factory_;
  std::unique_ptr<ExpandFactory> expand_factory_;
  std::unique_ptr<BackgroundNoise> background_noise_;
  std::unique_ptr<DecisionLogic> decision_logic_;
  // Its channel count is the reference for splitting interleaved decoder output, and a decoder
  // with another count triggers SetSampleRateAndChannels.
  std::unique_ptr<AudioMultiVector> algorithm_buffer_;
  std::unique_ptr<SyncBuffer> sync_buffer_;
  std::unique_ptr<Expand> expand_;
  std::unique_ptr<Normal> normal_;
  std::unique_ptr<Merge> merge_;
  std::unique_ptr<Accelerate> accelerate_;
  std::unique_ptr<PreemptiveExpand> preemptive_expand_;
  RandomVector random_vector_;
  std::unique_ptr<ComfortNoise> comfort_noise_;
  JitterBufferRtcpStats rtcp_stats_;
  StatisticsCalculator stats_;
  int fs_hz_ = 8000;
  // Scales 8 kHz sizes to the current rate: 80 * fs_mult_ samples are 10 ms, so 48 kHz needs 6. It
  // has to change together with fs_hz_.
  int fs_mult_ = 1;
  int last_output_sample_rate_hz_ = 8000;
  // One output block in samples per channel, 10 ms at the current rate.
  size_t output_size_samples_ = 80;
  // Samples per channel of the last packet that decoded to any output. It stands in for the
  // duration of packets that don't report one and sets how far the timeline moves after a failed
  // decode. The default is 30 ms at 8 kHz.
  size_t decoder_frame_length_ = 240;
  int last_mode_ = kModeNormal;
  PlayoutOperation last_operation_ = PlayoutOperation::kNormal;
  std::unique_ptr<int16_t[]> mute_factor_array_;
  // Capacity of decoded_buffer_ in int16_t values over all channels, not in bytes and not per
  // channel.
  size_t decoded_buffer_length_ = kMaxFrameSize;
  std::unique_ptr<int16_t[]> decoded_buffer_;
  uint32_t playout_timestamp_ = 0;
  // While set, packets are not dropped by age, since the end timestamp belongs to the old
  // timeline. ChooseNextOperation clears it once it has moved that timestamp to the new packet or
  // event.
  bool new_codec_ = false;
  // RTP timestamp the current pull works from. ExtractPackets moves it along the packets it takes,
  // and ChooseNextOperation then puts it back to where the decoded data starts.
  uint32_t timestamp_ = 0;
  // Handed by pointer to the decision logic in ChooseNextOperation; DecodeForOperation acts on it
  // and clears it before decoding.
  bool reset_decoder_ = false;
  std::optional<uint8_t> current_rtp_payload_type_;
  std::optional<uint8_t> current_cng_rtp_payload_type_;
  uint32_t ssrc_ = 0;
  bool first_packet_ = true;
  // The constructor has to set this and the next two, as well as enable_muted_state_ and
  // stream_mode_: they have no default here.
  int background_noise_mode_;
  int playout_mode_;
  bool enable_fast_accelerate_;
  std::unique_ptr<NackTracker> nack_;
  bool nack_enabled_ = false;
  bool enable_muted_state_;
  int last_vad_activity_ = 1;
  // Null when no run of generated noise is being timed. ChooseNextOperation turns its ticks into
  // samples to find how far playout has moved past the end timestamp.
  std::unique_ptr<TickTimer::Stopwatch> generated_noise_stopwatch_;
  // Gets an entry for each packet handed to decoding, failed ones included.
  std::vector<uint32_t> last_decoded_timestamps_;
  int64_t last_get_audio_ms_ = 0;
  int64_t saved_max_packets_ = 0;
  int last_decode_flag_ = 0;
  // Per stream; replaced at each stream start (the old one reports).
  std::shared_ptr<AudioPacketTracking> tracking_;
  // Bit 48: known; bits 32-47: sequence number; bits 0-31: timestamp.
  std::atomic<uint64_t> newest_{0};
  // Grown with headroom at first use, never shrunk.
  rtc::BufferT<int16_t> peak_scratch_;
  int peak_report_count_ = 0;
  uint32_t decode_peak_ = 0;
  uint32_t algorithm_peak_ = 0;
  uint32_t play_peak_ = 0;
  int abnormal_count_ = 0;
  // True once a packet has been decoded since the codec's own noise was last silenced. It picks a
  // short fade over an abrupt cut for the first silenced block.
  bool decoded_from_packet_ = true;
  // False after a one-byte payload was faded or zeroed, so that the next such frame is zeroed
  // outright instead of fading again.
  bool last_frame_unflagged_ = true;
  const RelaxedAtomic<int32_t>* stream_mode_;
  // Scratch of the insert path.
  PacketList parsed_list_;
  // List nodes of extracted packets, reused so that a pull allocates
  // nothing in steady state.
  PacketList spare_nodes_;
  // Moves the front of the packet list back to the spare nodes.
  void ReleaseFront(PacketList* list);
  // Leaves the list empty and keeps its nodes for later pulls.
  void ReleaseAll(PacketList* list);
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_NETEQ_IMPL_H_
