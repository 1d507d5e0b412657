/*
 * Presents a software and a hardware encoder as one and sends each frame to the one current_
 * points at. The constructor makes the encoders, InitEncode settles which one starts, and Encode
 * can change over, either on request in dynamic mode or for good when the hardware gives up. While
 * the hardware runs, the software encoder may still be uninitialised: its settings, rates and
 * options are recorded, and PrepareSoftware replays them before its first frame. Nothing here
 * takes a lock, so calls on one encoder must not overlap.
 */
#include "encoders/dynamic_video_encoder.h"

#include "base/rtc_base/property_database.h"
#include "encoders/encoder_log.h"
#include "encoders/openh264_encoder_impl.h"
#include "encoders/videotoolbox_encoder.h"

namespace avbase {

namespace {

constexpr char kEncoderClass[] = "DynamicVideoEncoder";
constexpr char kFactoryClass[] = "DynamicVideoEncoderFactory";

bool AppInBackground() {
  return rtc::PropertyDatabase::Instance()->GetAppState().app_background != 0;
}

}  // namespace

DynamicVideoEncoder::DynamicVideoEncoder(const VideoEncoderFormat& format,
                                         DynamicVideoEncoderFactory* factory)
    : type_(format.implementation),
      factory_(factory),
      requested_(format.implementation) {
  stream_label_ = FormatParam(format, kParamStreamLabel).value_or("");
  // Exactly "true": "TRUE" or "1" leave switching off.
  dynamic_ = FormatParam(format, kParamEnableDynamic) == "true";
  ENCODER_LOG(LS_INFO, kEncoderClass, "api")
      << "ctor, type=" << type_ << ", is dynamic=" << dynamic_ << Bind();

  // Made for hardware types too, as the encoder to fall back to. It can be null, so later uses
  // check it.
  software_ =
      factory_->CreateRealEncoder(kEncoderSoftware, format, stream_label_);
  ENCODER_LOG(LS_INFO, kEncoderClass, "info")
      << "create software encoder " << (software_ ? "succeed" : "fail")
      << ", bind={stream=" << stream_label_
      << ", software_encoder_=" << static_cast<const void*>(software_.get())
      << "}";
  // Dynamic mode needs the hardware encoder even when the type is software, because a later
  // request may switch to it.
  if (dynamic_ || type_ == kEncoderHardware) {
    hardware_ =
        factory_->CreateRealEncoder(kEncoderHardware, format, stream_label_);
    ENCODER_LOG(LS_INFO, kEncoderClass, "info")
        << "create hardware encoder " << (hardware_ ? "succeed" : "fail")
        << ", bind={stream=" << stream_label_
        << ", hardware_encoder_=" << static_cast<const void*>(hardware_.get())
        << "}";
  }
  if (type_ == kEncoderHardware && hardware_) {
    current_ = hardware_.get();
  } else {
    // If the software encoder is missing as well, current_ is null and calls such as InitEncode
    // and Encode answer -1.
    current_ = software_.get();
    if (type_ == kEncoderHardware) {
      ENCODER_LOG(LS_WARNING, kEncoderClass, "info")
          << "failed to create hardware encoder, fallback to software encoder"
          << ", bind={stream=" << stream_label_
          << ", hardware_encoder_=" << static_cast<const void*>(hardware_.get())
          << "}";
    }
  }
  ENCODER_LOG(LS_INFO, kEncoderClass, "info")
      << "create real encoder=" << static_cast<const void*>(current_);
}

DynamicVideoEncoder::~DynamicVideoEncoder() {
  ENCODER_LOG(LS_INFO, kEncoderClass, "api") << "dtor";
  // current_ only borrows one of the two encoders destroyed below, so it is cleared first.
  current_ = nullptr;
  if (software_) {
    software_->Release();
    software_.reset();
  }
  if (hardware_) {
    hardware_->Release();
    hardware_.reset();
  }
}

std::string DynamicVideoEncoder::Bind() const {
  return ", bind={stream=" + stream_label_ + "}";
}

int DynamicVideoEncoder::InitEncode(const VideoEncoderSettings& settings,
                                    int init_mode) {
  ENCODER_LOG(LS_INFO, kEncoderClass, "api") << "init encode" << Bind();
  if (!current_) {
    ENCODER_LOG(LS_ERROR, kEncoderClass, "api") << "null encoder" << Bind();
    return -1;
  }
  // Drops what was recorded for an earlier session, so that old rates and options are not replayed
  // into the new one.
  software_waiting_ = false;
  software_rates_given_ = false;
  software_options_.clear();
  // Kept as a copy because PrepareSoftware may need the settings long after this call has
  // returned.
  software_settings_ = settings;
  software_init_mode_ = init_mode;
  int software_result = -1;
  int hardware_result = -1;
  // A hardware type starts the software encoder only if the hardware fails to initialise;
  // otherwise the software waits until it has to take over. For other types both are initialised
  // now, so a switch to hardware finds it ready.
  if (type_ == kEncoderHardware && hardware_) {
    hardware_result = hardware_->InitEncode(settings, init_mode);
    software_waiting_ = software_ && hardware_result == 0;
    if (!software_waiting_ && software_)
      software_result = software_->InitEncode(settings, init_mode);
  } else {
    software_result =
        software_ ? software_->InitEncode(settings, init_mode) : -1;
    hardware_result =
        hardware_ ? hardware_->InitEncode(settings, init_mode) : -1;
  }
  // type_ is fixed at construction, so a software type starts on software again even if the
  // previous session ended on hardware.
  if (type_ != kEncoderHardware) {
    current_ = software_.get();
    fallen_back_ = false;
  } else if (hardware_result != 0) {
    current_ = software_.get();
    // Makes Encode bypass its switching logic, so the hardware that failed to initialise is not
    // tried in this session.
    fallen_back_ = true;
    ENCODER_LOG(LS_ERROR, kEncoderClass, "api")
        << "hardware encoder init failed, fallback to software encoder"
        << Bind();
  } else {
    current_ = hardware_.get();
    background_switch_to_software_ =
        settings.background_switch_to_software != 0;
    fallen_back_ = false;
  }
  // Without a software encoder, a failed hardware start leaves both sides of this comparison null,
  // and the caller gets the initial -1.
  return current_ == software_.get() ? software_result : hardware_result;
}

// Carries out the postponed software start: InitEncode first, then the last rates, then the
// options in recorded order. The waiting flag is cleared up front, so this happens once per
// session and further calls return 0 at once.
int DynamicVideoEncoder::PrepareSoftware() {
  if (!software_ || !software_waiting_)
    return 0;
  software_waiting_ = false;
  ENCODER_LOG(LS_INFO, kEncoderClass, "info")
      << "software encoder initialised to take over" << Bind();
  const int result =
      software_->InitEncode(software_settings_, software_init_mode_);
  if (software_rates_given_)
    software_->SetRates(software_bitrate_bps_, software_frame_rate_);
  for (const auto& option : software_options_)
    software_->SetOption(option);
  software_options_.clear();
  return result;
}

int DynamicVideoEncoder::Release() {
  ENCODER_LOG(LS_INFO, kEncoderClass, "api") << "release encoder" << Bind();
  // Without this, a later switch could start the software encoder with the settings of a session
  // that is over.
  software_waiting_ = false;
  software_rates_given_ = false;
  software_options_.clear();
  const int software_result = software_ ? software_->Release() : 0;
  const int hardware_result = hardware_ ? hardware_->Release() : 0;
  fallen_back_ = false;
  // The null test matters: with neither a current nor a hardware encoder, the two pointers would
  // compare equal.
  if (current_ && current_ == hardware_.get())
    return hardware_result;
  return software_result;
}

int DynamicVideoEncoder::RegisterEncodeCompleteCallback(
    VideoEncoderCallback* callback) {
  ENCODER_LOG(LS_INFO, kEncoderClass, "api")
      << "register encoder callback" << Bind();
  if (!current_) {
    ENCODER_LOG(LS_ERROR, kEncoderClass, "api") << "null encoder" << Bind();
    return -1;
  }
  // Kept here for the switch events and also given to both encoders, so output keeps reaching the
  // same receiver after a switch without registering again.
  callback_ = callback;
  const int software_result =
      software_ ? software_->RegisterEncodeCompleteCallback(callback) : -1;
  const int hardware_result =
      hardware_ ? hardware_->RegisterEncodeCompleteCallback(callback) : -1;
  return current_ == software_.get() ? software_result : hardware_result;
}

// Runs on the thread that called Encode, before Encode returns. `result` is 0 for a switch that
// worked and 1 for one that failed; without a registered callback the event is dropped.
void DynamicVideoEncoder::SendSwitchEvent(int32_t direction,
                                          bool is_fallback,
                                          int32_t result) {
  if (!callback_)
    return;
  auto event = std::make_shared<VideoEncoderEventImpSwitch>();
  event->direction = direction;
  event->cached_hardware_encoder = true;
  event->is_fallback = is_fallback;
  event->result = result;
  event->cost_ms = 0;
  callback_->OnEncoderEvent(event);
}

// Moves to the software encoder for the rest of the session and encodes the same frame again
// there. The state changes before the null check, so without a software encoder this frame and the
// following ones answer -1.
int DynamicVideoEncoder::FallBack(const std::shared_ptr<VideoFrame>& frame,
                                  int frame_type) {
  current_ = software_.get();
  fallen_back_ = true;
  // HEVC has no software encoder: the frame is lost and reported, never
  // handed to a missing encoder.
  if (!current_)
    return -1;
  // Has to come before Encode, since the software encoder may not have been initialised yet.
  PrepareSoftware();
  return current_->Encode(frame, frame_type);
}

int DynamicVideoEncoder::Encode(const std::shared_ptr<VideoFrame>& frame,
                                int frame_type) {
  if (!current_) {
    ENCODER_LOG(LS_ERROR, kEncoderClass, "info") << "null encoder" << Bind();
    return -1;
  }
  // Once fallen back, requests and background changes no longer matter; InitEncode or Release
  // clears the flag.
  if (fallen_back_)
    return current_->Encode(frame, frame_type);

  if (dynamic_) {
    auto query =
        std::make_shared<VideoEncoderOptionBase>(kOptionImplementationKind);
    // The current encoder is asked for its own kind; if it cannot answer, it counts as software.
    const int32_t kind = current_->GetOption(query) == 0
                             ? static_cast<int32_t>(query->value)
                             : kEncoderSoftware;
    bool want_hardware = requested_ == kEncoderHardware;
    // The background can only cancel a wish for hardware, never create one. Example: hardware is
    // requested and the setting is on; going to the background moves encoding to software, and
    // returning moves it back on the next frame.
    if (AppInBackground())
      want_hardware = want_hardware && !background_switch_to_software_;

    if (kind == kEncoderSoftware && want_hardware && hardware_) {
      ENCODER_LOG(LS_INFO, kEncoderClass, "event")
          << "switch to hardware encoder" << Bind();
      current_ = hardware_.get();
      // A key frame is forced, whatever the caller asked for, because this encoder has no
      // reference frames in common with the one that coded the previous frames.
      const int result = hardware_->Encode(frame, kVideoFrameKey);
      SendSwitchEvent(VideoEncoderEventImpSwitch::kToHardware,
                      /*is_fallback=*/false,
                      result == kEncoderErrFallbackToSoftware ? 1 : 0);
      // Just the fallback code counts as a failed switch. Any other result, errors included, goes
      // to the caller and the hardware stays current.
      if (result != kEncoderErrFallbackToSoftware)
        return result;
      ENCODER_LOG(LS_ERROR, kEncoderClass, "info")
          << "switch to hardware encoder error=" << result
          << ", fallback to software encoder" << Bind();
      // A failed switch is reported twice: above as an attempt with result 1, here as the fallback
      // that follows it.
      SendSwitchEvent(VideoEncoderEventImpSwitch::kToHardware,
                      /*is_fallback=*/true, 1);
      return FallBack(frame, kVideoFrameKey);
    }
    if (kind == kEncoderHardware && !want_hardware && software_) {
      ENCODER_LOG(LS_INFO, kEncoderClass, "event")
          << "switch to software encoder" << Bind();
      current_ = software_.get();
      // Does its work on the first switch only. From then on SetRates and SetOption reach the
      // software encoder directly, so it is up to date when its turn comes again.
      PrepareSoftware();
      SendSwitchEvent(VideoEncoderEventImpSwitch::kToSoftware,
                      /*is_fallback=*/false, 0);
      return software_->Encode(frame, kVideoFrameKey);
    }
  }

  const int result = current_->Encode(frame, frame_type);
  if (result != kEncoderErrFallbackToSoftware)
    return result;
  // If the software encoder itself returns the fallback code, there is nothing further to fall
  // back to and the caller gets the code.
  if (current_ != hardware_.get())
    return result;
  ENCODER_LOG(LS_ERROR, kEncoderClass, "info")
      << "encode error=" << result << ", fallback to software encoder"
      << Bind();
  SendSwitchEvent(VideoEncoderEventImpSwitch::kToSoftware,
                  /*is_fallback=*/true, 1);
  return FallBack(frame, frame_type);
}

int DynamicVideoEncoder::Flush() {
  return current_ ? current_->Flush() : -1;
}

std::vector<int> DynamicVideoEncoder::GetSupportedPixelFormats() {
  return current_ ? current_->GetSupportedPixelFormats() : std::vector<int>();
}

// Both encoders are kept informed so that a switch goes on with the current rates; the result is
// that of the encoder in use.
int DynamicVideoEncoder::SetRates(int bitrate_bps, int frame_rate) {
  if (!current_)
    return -1;
  int software_result = -1;
  // A waiting software encoder just needs the newest pair: after 1000000 and then 500000 bps, only
  // 500000 is replayed. Waiting implies that the hardware is current, so the -1 left in
  // software_result is not returned.
  if (software_waiting_) {
    software_rates_given_ = true;
    software_bitrate_bps_ = bitrate_bps;
    software_frame_rate_ = frame_rate;
  } else if (software_) {
    software_result = software_->SetRates(bitrate_bps, frame_rate);
  }
  const int hardware_result =
      hardware_ ? hardware_->SetRates(bitrate_bps, frame_rate) : -1;
  return current_ == software_.get() ? software_result : hardware_result;
}

int DynamicVideoEncoder::SetOption(
    const std::shared_ptr<VideoEncoderOptionBase>& option) {
  if (!option)
    return -1;
  ENCODER_LOG(LS_VERBOSE, kEncoderClass, "api")
      << "set option=" << option->option << Bind();
  // Not recorded for the software encoder either, so a later takeover does not replay it.
  if (option->option == kOptionHardwareOnly)
    return hardware_ ? hardware_->SetOption(option) : -1;
  // Only notes the wish. The switch happens in the next Encode, and only in dynamic mode without
  // an earlier fallback.
  if (option->option == kOptionRequestImplementation) {
    requested_ = static_cast<int32_t>(option->value);
    return 0;
  }
  const int hardware_result = hardware_ ? hardware_->SetOption(option) : -1;
  int software_result = -1;
  if (software_waiting_) {
    // Keeps one entry per option number, placed where it was last set: A, B, A is replayed as B,
    // A. The list shares the caller's object, so changes made to it before the replay reach the
    // software encoder.
    std::erase_if(software_options_, [&](const auto& given) {
      return given->option == option->option;
    });
    software_options_.push_back(option);
  } else if (software_) {
    software_result = software_->SetOption(option);
  }
  if (!current_)
    return -1;
  return current_ == software_.get() ? software_result : hardware_result;
}

int DynamicVideoEncoder::GetOption(
    const std::shared_ptr<VideoEncoderOptionBase>& option) {
  if (!option)
    return -1;
  ENCODER_LOG(LS_VERBOSE, kEncoderClass, "api")
      << "get option=" << option->option;
  return current_ ? current_->GetOption(option) : -1;
}

DynamicVideoEncoderFactory::DynamicVideoEncoderFactory()
    : DynamicVideoEncoderFactory(
          std::make_unique<InternalEncoderFactory>(),
          std::make_unique<VideoToolboxVideoEncoderFactory>()) {}

DynamicVideoEncoderFactory::DynamicVideoEncoderFactory(
    std::unique_ptr<VideoEncoderFactory> software,
    std::unique_ptr<VideoEncoderFactory> hardware) {
  ENCODER_LOG(LS_INFO, kFactoryClass, "api") << "ctor";
  // A null factory gets no entry, and CreateRealEncoder then answers null for that kind.
  if (software)
    factories_[kEncoderSoftware] = std::move(software);
  if (hardware)
    factories_[kEncoderHardware] = std::move(hardware);
  // The fixed order lists software formats before hardware ones. The lists are simply joined, so a
  // format that both offer appears twice.
  for (int32_t kind : {kEncoderSoftware, kEncoderHardware}) {
    auto it = factories_.find(kind);
    if (it == factories_.end())
      continue;
    const auto& formats = it->second->GetSupportedFormats();
    formats_.insert(formats_.end(), formats.begin(), formats.end());
  }
}

DynamicVideoEncoderFactory::~DynamicVideoEncoderFactory() {
  ENCODER_LOG(LS_INFO, kFactoryClass, "api") << "dtor";
  factories_.clear();
  formats_.clear();
}

std::unique_ptr<VideoEncoder> DynamicVideoEncoderFactory::CreateVideoEncoder(
    const VideoEncoderFormat& format) {
  ENCODER_LOG(LS_INFO, kFactoryClass, "api") << "factory create video encoder";
  // The new encoder calls back into CreateRealEncoder while it is being constructed, so the real
  // encoders come from this factory's entries.
  return std::make_unique<DynamicVideoEncoder>(format, this);
}

const std::vector<VideoEncoderFormat>&
DynamicVideoEncoderFactory::GetSupportedFormats() {
  // Refers to the factory's own list, so it must not be used after the factory is gone.
  return formats_;
}

std::unique_ptr<VideoEncoder> DynamicVideoEncoderFactory::CreateRealEncoder(
    int32_t kind,
    const VideoEncoderFormat& format,
    const std::string& stream_label) {
  auto it = factories_.find(kind);
  if (it == factories_.end())
    return nullptr;
  ENCODER_LOG(LS_INFO, kFactoryClass, "info")
      << "factory create real encoder, type=" << kind;
  // The underlying factory may return null as well; DynamicVideoEncoder treats that like a missing
  // kind.
  return it->second->CreateVideoEncoder(format);
}

}  // namespace avbase
