/*
 * Keeps a map from payload type to DecoderInfo, each entry holding a format, its rates and, for
 * speech, access to a decoder. The three registration calls check their arguments and then meet in
 * Insert, which works out the output rate and decides whether the entry is kept. Lookups go
 * through GetDecoderInfo, so an unregistered type yields null or false. Two integers record the
 * active speech and comfort-noise types, with -1 for none, and Remove clears them when their entry
 * goes. Factory-made speech decoders belong to their entries, while one comfort-noise decoder
 * belongs to the database itself.
 */
#include "rqse/neteq/decoder_database.h"

#include <strings.h>

#include <utility>

#include "base/rtc_base/logging.h"
#include "rqse/neteq/audio_decoder.h"
#include "rqse/neteq/comfort_noise_decoder.h"

namespace webrtc_qos {
namespace {

bool NameIs(const std::string& name, const char* expected) {
  return strcasecmp(name.c_str(), expected) == 0;
}

// A name outside the three special ones counts as speech, so an unknown codec name passes here and
// is judged later by its output rate.
DecoderDatabase::Subtype SubtypeOf(const SdpAudioFormat& format) {
  if (NameIs(format.name, "CN"))
    return DecoderDatabase::Subtype::kComfortNoise;
  if (NameIs(format.name, "telephone-event"))
    return DecoderDatabase::Subtype::kDtmf;
  if (NameIs(format.name, "red"))
    return DecoderDatabase::Subtype::kRed;
  return DecoderDatabase::Subtype::kNormal;
}

// Names match regardless of case but parameters must be equal as maps: "PCMU" equals "pcmu", while
// stereo "1" against "0" is a change.
bool SameFormat(const SdpAudioFormat& a, const SdpAudioFormat& b) {
  return NameIs(a.name, b.name.c_str()) && a.clockrate_hz == b.clockrate_hz &&
         a.num_channels == b.num_channels && a.parameters == b.parameters;
}

bool IsPlayoutRate(int hz) {
  return hz == 8000 || hz == 16000 || hz == 32000 || hz == 48000;
}

}  // namespace

// An external decoder makes the entry speech whatever its format is called. cng_info_ looks at the
// name alone, so an external decoder under a "cn" format has a cng_info value and still the
// subtype kNormal.
DecoderDatabase::DecoderInfo::DecoderInfo(const std::string& name,
                                          const SdpAudioFormat& format,
                                          AudioDecoderFactory* factory,
                                          AudioDecoder* external_decoder)
    : name_(name),
      audio_format_(format),
      factory_(factory),
      external_decoder_(external_decoder),
      cng_info_(NameIs(format.name, "CN")
                    ? std::optional<int>(format.clockrate_hz)
                    : std::nullopt),
      subtype_(external_decoder ? Subtype::kNormal : SubtypeOf(format)) {
  // sample_rate_hz is left to Insert because it may have to come from a decoder. The RTP clock is
  // kept apart from it, as the two can differ.
  rates_.clock_rate_hz = format.clockrate_hz;
  rates_.comfort_noise = subtype_ == Subtype::kComfortNoise;
  rates_.dtmf = subtype_ == Subtype::kDtmf;
}

DecoderDatabase::DecoderInfo::~DecoderInfo() = default;

// decoder_ is mutable so that this const getter can fill it. If the factory returns null, nothing
// is cached and the next call asks it again.
AudioDecoder* DecoderDatabase::DecoderInfo::GetDecoder() const {
  if (external_decoder_)
    return external_decoder_;
  if (!decoder_ && factory_)
    decoder_ = factory_->MakeAudioDecoder(audio_format_);
  return decoder_.get();
}

DecoderDatabase::DecoderDatabase(std::shared_ptr<AudioDecoderFactory> factory)
    : decoder_factory_(std::move(factory)) {}

DecoderDatabase::~DecoderDatabase() = default;

bool DecoderDatabase::Empty() const {
  return decoders_.empty();
}

int DecoderDatabase::Size() const {
  return static_cast<int>(decoders_.size());
}

void DecoderDatabase::Reset() {
  // Destroys the factory-made decoders with their entries, so pointers obtained earlier from
  // GetDecoder, GetDecoderInfo or GetDecoderRates dangle. External decoders are just forgotten.
  decoders_.clear();
  active_decoder_type_ = -1;
  active_cng_decoder_type_ = -1;
}

void DecoderDatabase::RemoveAll() {
  Reset();
}

// The removed types come back in ascending order, because the map is walked by key. New formats
// that get refused are not reported in the result.
std::vector<int> DecoderDatabase::SetCodecs(
    const std::map<int, SdpAudioFormat>& codecs) {
  std::vector<int> changed;
  for (const auto& [pt, info] : decoders_) {
    auto it = codecs.find(pt);
    if (it == codecs.end() || !SameFormat(it->second, info->audio_format()))
      changed.push_back(pt);
  }
  // Removal waits until the scan is over, since erasing inside that loop would invalidate its
  // iterator. It must also come before the adding loop, which skips types still in the map and
  // would leave a changed format with its old entry.
  for (int pt : changed)
    Remove(static_cast<uint8_t>(pt));
  for (const auto& [pt, format] : codecs) {
    // The range test has to precede the cast to uint8_t: 256 would wrap to 0 and be mistaken for
    // payload type 0.
    if (pt < 0 || pt > 127) {
      RTC_LOG(LS_ERROR) << "<RQSE> DecoderDatabase: invalid payload type "
                        << pt;
      continue;
    }
    // The return code is dropped, so a refused format merely gets no entry and is tried again on
    // the next call that lists it.
    if (decoders_.count(static_cast<uint8_t>(pt)) == 0)
      RegisterPayloadFormat(pt, format);
  }
  return changed;
}

std::optional<SdpAudioFormat> DecoderDatabase::FormatOfDecoderType(
    int decoder_type) {
  struct Row {
    const char* name;
    int clockrate_hz;
    size_t num_channels;
  };
  // A row's position is its type code, so inserting or removing a row renumbers those after it.
  // Code 18, for example, is "red" at 8000 Hz.
  static constexpr Row kRows[] = {
      {"pcmu", 8000, 1},
      {"pcma", 8000, 1},
      {"pcmu", 8000, 2},
      {"pcma", 8000, 2},
      {"ilbc", 8000, 1},
      {"isac", 16000, 1},
      {"isac", 32000, 1},
      {"l16", 8000, 1},
      {"l16", 16000, 1},
      {"l16", 32000, 1},
      {"l16", 48000, 1},
      {"l16", 8000, 2},
      {"l16", 16000, 2},
      {"l16", 32000, 2},
      {"l16", 48000, 2},
      {"l16", 8000, 5},
      {"g722", 8000, 1},
      {"g722", 8000, 2},
      {"red", 8000, 1},
      {"telephone-event", 8000, 1},
      {"telephone-event", 16000, 1},
      {"telephone-event", 32000, 1},
      {"telephone-event", 48000, 1},
      {"cn", 8000, 1},
      {"cn", 16000, 1},
      {"cn", 32000, 1},
      {"cn", 48000, 1},
      {nullptr, 0, 0},  // the arbitrary type
      {"opus", 48000, 2},
      {"opus", 16000, 1},
      {"opus", 48000, 2},
  };
  // With 31 rows the valid indexes are 0 to 30. The bounds must be tested before the name is read.
  if (decoder_type < 0 ||
      decoder_type >= static_cast<int>(sizeof(kRows) / sizeof(kRows[0])) ||
      kRows[decoder_type].name == nullptr)
    return std::nullopt;
  const Row& row = kRows[decoder_type];
  SdpAudioFormat format{row.name, row.clockrate_hz, row.num_channels, {}};
  // Codes 28 and 30 have identical rows; this parameter is what tells them apart.
  if (decoder_type == 30)
    format.parameters["stereo"] = "1";
  return format;
}

int DecoderDatabase::RegisterPayload(uint8_t rtp_payload_type,
                                     int decoder_type,
                                     const std::string& name) {
  if (rtp_payload_type > 0x7F)
    return kInvalidRtpPayloadType;
  // Checked before the duplicate test, so an unsupported code gives kCodecNotSupported even when
  // the payload type is taken.
  if (decoder_type == kArbitraryDecoderType ||
      !IsDecoderTypeSupported(decoder_type))
    return kCodecNotSupported;
  std::optional<SdpAudioFormat> format = FormatOfDecoderType(decoder_type);
  if (!format)
    return kCodecNotSupported;
  if (decoders_.count(rtp_payload_type))
    return kDecoderExists;
  return Insert(rtp_payload_type,
                std::make_unique<DecoderInfo>(name, *format,
                                              decoder_factory_.get(), nullptr));
}

int DecoderDatabase::RegisterPayloadFormat(int rtp_payload_type,
                                           const SdpAudioFormat& audio_format) {
  if (rtp_payload_type < 0 || rtp_payload_type > 0x7F)
    return kInvalidRtpPayloadType;
  const uint8_t pt = static_cast<uint8_t>(rtp_payload_type);
  if (decoders_.count(pt))
    return kDecoderExists;
  return Insert(pt,
                std::make_unique<DecoderInfo>(audio_format.name, audio_format,
                                              decoder_factory_.get(), nullptr));
}

int DecoderDatabase::InsertExternal(uint8_t rtp_payload_type,
                                    int decoder_type,
                                    const std::string& name,
                                    AudioDecoder* decoder) {
  if (rtp_payload_type > 0x7F)
    return kInvalidRtpPayloadType;
  if (!decoder)
    return kInvalidPointer;
  if (decoders_.count(rtp_payload_type))
    return kDecoderExists;
  // The code is not checked for support here, as it supplies just the format. One without a row
  // gets clock rate 0, which does not block registration because Insert asks the decoder for its
  // rate.
  SdpAudioFormat format = FormatOfDecoderType(decoder_type)
                              .value_or(SdpAudioFormat{"arbitrary", 0, 0, {}});
  return Insert(rtp_payload_type,
                std::make_unique<DecoderInfo>(name, format, nullptr, decoder));
}

// Callers must have ruled out a duplicate: emplace would keep the old entry and this would still
// return kOK. On refusal the map is untouched, and `info` is destroyed together with a decoder
// made for it.
int DecoderDatabase::Insert(uint8_t rtp_payload_type,
                            std::unique_ptr<DecoderInfo> info) {
  DecoderRates& rates = info->rates_;
  switch (info->subtype()) {
    case Subtype::kNormal: {
      // The decoder's own rate is what playout runs at (G.722 outputs twice
      // its RTP clock); without a decoder the format's rate stands in.
      AudioDecoder* decoder = info->GetDecoder();
      // Finding the rate has already called GetDecoder, so a speech type's decoder is made at
      // registration and not at its first packet.
      rates.sample_rate_hz = decoder ? decoder->OutputSampleRate()
                                     : info->audio_format().clockrate_hz;
      break;
    }
    case Subtype::kComfortNoise:
      rates.sample_rate_hz = *info->cng_info();
      break;
    case Subtype::kDtmf:
    case Subtype::kRed:
      // Neither sets the playout rate.
      rates.sample_rate_hz = info->audio_format().clockrate_hz;
      break;
  }
  if ((info->subtype() == Subtype::kNormal ||
       info->subtype() == Subtype::kComfortNoise) &&
      !IsPlayoutRate(rates.sample_rate_hz)) {
    RTC_LOG(LS_ERROR) << "<RQSE> DecoderDatabase: payload type "
                      << static_cast<int>(rtp_payload_type) << " ("
                      << info->audio_format().name << ") refused: output rate "
                      << rates.sample_rate_hz
                      << " Hz is not 8000, 16000, 32000 or 48000";
    return kCodecNotSupported;
  }
  decoders_.emplace(rtp_payload_type, std::move(info));
  return kOK;
}

int DecoderDatabase::Remove(uint8_t rtp_payload_type) {
  auto it = decoders_.find(rtp_payload_type);
  if (it == decoders_.end())
    return kDecoderNotFound;
  decoders_.erase(it);
  // Registering the same payload type again does not make it active; SetActiveDecoder must be
  // called again and will report a new decoder.
  if (active_decoder_type_ == rtp_payload_type)
    active_decoder_type_ = -1;
  if (active_cng_decoder_type_ == rtp_payload_type) {
    active_cng_decoder_type_ = -1;
    active_cng_decoder_.reset();
  }
  return kOK;
}

const DecoderDatabase::DecoderInfo* DecoderDatabase::GetDecoderInfo(
    uint8_t rtp_payload_type) const {
  auto it = decoders_.find(rtp_payload_type);
  return it == decoders_.end() ? nullptr : it->second.get();
}

// On failure both the active type and *new_decoder keep their values, so a caller must check the
// return code before reading the flag.
int DecoderDatabase::SetActiveDecoder(uint8_t rtp_payload_type,
                                      bool* new_decoder) {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  if (!info)
    return kDecoderNotFound;
  if (info->IsComfortNoise()) {
    RTC_LOG(LS_ERROR) << "<RQSE> DecoderDatabase: comfort-noise payload type "
                      << static_cast<int>(rtp_payload_type)
                      << " cannot be the active decoder";
    return kCodecNotSupported;
  }
  bool is_new = false;
  if (active_decoder_type_ < 0) {
    is_new = true;
  } else if (active_decoder_type_ != rtp_payload_type) {
    is_new = true;
    // The old type stays registered but loses its decoder and the state in it; GetDecoder makes
    // another on demand. An external decoder is unaffected, since DropDecoder resets just the
    // owned pointer.
    if (const DecoderInfo* old =
            GetDecoderInfo(static_cast<uint8_t>(active_decoder_type_)))
      old->DropDecoder();
  }
  if (new_decoder)
    *new_decoder = is_new;
  active_decoder_type_ = rtp_payload_type;
  return kOK;
}

AudioDecoder* DecoderDatabase::GetActiveDecoder() const {
  if (active_decoder_type_ < 0)
    return nullptr;
  return GetDecoder(static_cast<uint8_t>(active_decoder_type_));
}

int DecoderDatabase::SetActiveCngDecoder(uint8_t rtp_payload_type) {
  if (!GetDecoderInfo(rtp_payload_type))
    return kDecoderNotFound;
  // Going from one active type to another discards the decoder so that no state carries over.
  // Setting the same type again keeps it.
  if (active_cng_decoder_type_ >= 0 &&
      active_cng_decoder_type_ != rtp_payload_type)
    active_cng_decoder_.reset();
  active_cng_decoder_type_ = rtp_payload_type;
  return kOK;
}

ComfortNoiseDecoder* DecoderDatabase::GetActiveCngDecoder() {
  if (active_cng_decoder_type_ < 0)
    return nullptr;
  if (!active_cng_decoder_)
    active_cng_decoder_ = std::make_unique<ComfortNoiseDecoder>();
  return active_cng_decoder_.get();
}

// Comfort noise, DTMF and RED give null even though they are registered, so null does not by
// itself mean an unknown type.
AudioDecoder* DecoderDatabase::GetDecoder(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  if (!info || info->subtype() != Subtype::kNormal)
    return nullptr;
  return info->GetDecoder();
}

bool DecoderDatabase::IsComfortNoise(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info && info->IsComfortNoise();
}

bool DecoderDatabase::IsDtmf(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info && info->IsDtmf();
}

bool DecoderDatabase::IsRed(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info && info->IsRed();
}

// The result points into the entry. It survives the adding of other types but dangles once this
// type is removed, including by SetCodecs.
const DecoderRates* DecoderDatabase::GetDecoderRates(
    uint8_t payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(payload_type);
  return info ? &info->rates() : nullptr;
}

}  // namespace webrtc_qos
