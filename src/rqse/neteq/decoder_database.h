// Maps RTP payload types (0-127) of the audio receive path to decoder
// descriptions, makes decoders through the factory, classifies payload types
// as speech, comfort noise, DTMF or RED and tracks the active speech and
// comfort-noise types.
//
// Only rates the playout core can process are accepted: a speech payload
// type whose decoder outputs anything but 8, 16, 32 or 48 kHz (and a
// comfort-noise type at such a rate) is refused at registration with an
// error line, so its packets are later dropped as unknown instead of
// reaching block-size arithmetic that assumes those rates.
#ifndef RQSE_NETEQ_DECODER_DATABASE_H_
#define RQSE_NETEQ_DECODER_DATABASE_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rqse/common_types.h"
#include "rqse/neteq/comfort_noise.h"
#include "rqse/neteq/packet.h"
#include "rqse/neteq/timestamp_scaler.h"

namespace webrtc_qos {

class AudioDecoder;
class AudioDecoderFactory;
class ComfortNoiseDecoder;

class DecoderDatabase : public DecoderRateSource,
                        public ComfortNoiseDecoderSource {
 public:
  enum DatabaseReturnCodes {
    kOK = 0,
    kInvalidRtpPayloadType = -1,
    kCodecNotSupported = -2,
    kDecoderExists = -4,
    kDecoderNotFound = -5,
    kInvalidPointer = -6,
  };
  enum class Subtype : int8_t { kNormal = 0, kComfortNoise, kDtmf, kRed };

  // Decoder type codes (the format each one names is in the .cc).
  static constexpr int kArbitraryDecoderType = 27;

  class DecoderInfo {
   public:
    DecoderInfo(const std::string& name,
                const SdpAudioFormat& format,
                AudioDecoderFactory* factory,
                AudioDecoder* external_decoder);
    ~DecoderInfo();
    DecoderInfo(const DecoderInfo&) = delete;
    DecoderInfo& operator=(const DecoderInfo&) = delete;

    // The external decoder, else ours, made on first request (null when
    // there is no factory or it cannot make one).
    AudioDecoder* GetDecoder() const;
    void DropDecoder() const { decoder_.reset(); }

    bool IsComfortNoise() const { return subtype_ == Subtype::kComfortNoise; }
    bool IsDtmf() const { return subtype_ == Subtype::kDtmf; }
    bool IsRed() const { return subtype_ == Subtype::kRed; }
    Subtype subtype() const { return subtype_; }

    const std::string& name() const { return name_; }
    const SdpAudioFormat& audio_format() const { return audio_format_; }
    const std::optional<int>& cng_info() const { return cng_info_; }
    const DecoderRates& rates() const { return rates_; }

   private:
    friend class DecoderDatabase;

    const std::string name_;
    const SdpAudioFormat audio_format_;
    AudioDecoderFactory* const factory_;
    mutable std::unique_ptr<AudioDecoder> decoder_;
    AudioDecoder* const external_decoder_;
    const std::optional<int> cng_info_;
    const Subtype subtype_;
    DecoderRates rates_;
  };

  explicit DecoderDatabase(std::shared_ptr<AudioDecoderFactory> factory);
  ~DecoderDatabase() override;
  DecoderDatabase(const DecoderDatabase&) = delete;
  DecoderDatabase& operator=(const DecoderDatabase&) = delete;

  virtual bool Empty() const;
  virtual int Size() const;
  virtual void Reset();
  // Removes every registered type that is missing from `codecs` or whose
  // format changed, then adds the new ones; returns the removed types.
  virtual std::vector<int> SetCodecs(
      const std::map<int, SdpAudioFormat>& codecs);
  virtual int RegisterPayload(uint8_t rtp_payload_type,
                              int decoder_type,
                              const std::string& name);
  virtual int RegisterPayloadFormat(int rtp_payload_type,
                                    const SdpAudioFormat& audio_format);
  // `decoder` is not owned and must outlive its registration.
  virtual int InsertExternal(uint8_t rtp_payload_type,
                             int decoder_type,
                             const std::string& name,
                             AudioDecoder* decoder);
  virtual int Remove(uint8_t rtp_payload_type);
  virtual void RemoveAll();
  virtual const DecoderInfo* GetDecoderInfo(uint8_t rtp_payload_type) const;
  // Comfort-noise types cannot be the active decoder (kCodecNotSupported).
  virtual int SetActiveDecoder(uint8_t rtp_payload_type, bool* new_decoder);
  virtual AudioDecoder* GetActiveDecoder() const;
  int SetActiveCngDecoder(uint8_t rtp_payload_type) override;
  ComfortNoiseDecoder* GetActiveCngDecoder() override;

  AudioDecoder* GetDecoder(uint8_t rtp_payload_type) const;
  bool IsComfortNoise(uint8_t rtp_payload_type) const;
  bool IsDtmf(uint8_t rtp_payload_type) const;
  bool IsRed(uint8_t rtp_payload_type) const;
  // kOK, or kDecoderNotFound (with a warning naming the type) at the first
  // packet whose payload type is not registered. Types refused at
  // registration land here, so their packets are dropped as unknown.
  int CheckPayloadTypes(const PacketList& packet_list) const;

  const DecoderRates* GetDecoderRates(uint8_t payload_type) const override;

  int active_decoder_type() const { return active_decoder_type_; }
  int active_cng_decoder_type() const { return active_cng_decoder_type_; }

  // The format a decoder type code names, if any.
  static std::optional<SdpAudioFormat> FormatOfDecoderType(int decoder_type);

 private:
  // Checks the rates of a new description and inserts it.
  int Insert(uint8_t rtp_payload_type, std::unique_ptr<DecoderInfo> info);

  std::map<uint8_t, std::unique_ptr<DecoderInfo>> decoders_;
  int active_decoder_type_ = -1;
  int active_cng_decoder_type_ = -1;
  std::unique_ptr<ComfortNoiseDecoder> active_cng_decoder_;
  const std::shared_ptr<AudioDecoderFactory> decoder_factory_;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_DECODER_DATABASE_H_
