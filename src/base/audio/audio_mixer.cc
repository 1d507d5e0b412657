/*
 * Turns blocks from many sources into one output block. A mix first settles the rate from the
 * sources' preferences, then fetches their blocks, ranks them, ramps the chosen ones and hands
 * them to the combining step. That step either copies a lone source or sums into a float buffer,
 * limits the sum and rounds it back to interleaved 16-bit samples. One mutex covers the source
 * list and the scratch vectors, and the limiter's level and gain persist between mixes.
 */
#include "base/audio/audio_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/audio/audio_mixer_helpers.h"

namespace webrtc {

// Clears the whole storage, not just the part in use, so a caller may fill only some samples. An
// unmuted frame keeps its old contents.
int16_t* PcmFrame::mutable_data() {
  if (muted_) {
    std::memset(data_, 0, sizeof(data_));
    muted_ = false;
  }
  return data_;
}

namespace {

// Must stay in ascending order: the rate calculator takes the first entry that is high enough.
constexpr int kNativeRates[] = {8000, 16000, 32000, 48000};

// One straight piece of the gain curve, slope * x + offset, valid from its threshold up to the
// next row's.
struct CurveRow {
  float threshold;
  float slope;
  float offset;
};

// Piecewise-linear knee between unity gain and the hard 32768 / x ceiling.
constexpr CurveRow kCurve[] = {
    {30057.2969f, -3.51523568e-07f, 1.01056588f},
    {30148.9863f, -1.05025163e-06f, 1.03163183f},
    {30240.6758f, -2.08521374e-06f, 1.06292975f},
    {30424.0527f, -3.44300474e-06f, 1.10423923f},
    {30607.4297f, -4.77384947e-06f, 1.14497304f},
    {30790.8066f, -6.07737593e-06f, 1.18510962f},
    {30974.1836f, -7.35325784e-06f, 1.22462904f},
    {31157.5605f, -8.60121963e-06f, 1.26351249f},
    {31340.9395f, -9.82101301e-06f, 1.30174196f},
    {31524.3164f, -1.10124338e-05f, 1.33930063f},
    {31707.6934f, -1.21753264e-05f, 1.37617326f},
    {31891.0703f, -1.33095691e-05f, 1.41234553f},
    {32074.4473f, -1.44150754e-05f, 1.44780397f},
    {32257.8242f, -1.54917925e-05f, 1.48253655f},
    {32441.2012f, -1.65397068e-05f, 1.51653218f},
    {32624.5801f, -1.75588284e-05f, 1.54978061f},
    {32807.957f, -1.85491845e-05f, 1.58227217f},
    {32991.332f, -1.95108678e-05f, 1.61399937f},
    {33174.7109f, -2.04439802e-05f, 1.64495504f},
    {33358.0898f, -2.13486273e-05f, 1.67513239f},
    {33541.4648f, -2.22249691e-05f, 1.70452619f},
    {33724.8438f, -2.26537468e-05f, 1.71898663f},
    {33819.5352f, -2.24257092e-05f, 1.7112745f},
    {34009.5391f, -2.22012204e-05f, 1.70363975f},
    {34200.0586f, -2.19802096e-05f, 1.69608116f},
    {34389.8164f, -2.1762602e-05f, 1.68859768f},
    {34674.4883f, -2.13373169e-05f, 1.67385113f},
    {35054.375f, -2.09248192e-05f, 1.65939128f},
    {35434.8633f, -2.0524596e-05f, 1.64520943f},
    {35814.8164f, -2.01361545e-05f, 1.63129747f},
    {36195.168f, -1.97590307e-05f, 1.61764741f},
    {36575.0312f, -1.9392779e-05f, 1.60425174f},
};
constexpr size_t kCurveRows = sizeof(kCurve) / sizeof(kCurve[0]);
// The knee joins its neighbours without a jump: the first row gives a gain of about 1 here, and
// the last row gives about 0.891 at kKneeEnd, the same as 32768 / 36766.3.
constexpr float kKneeStart = 30057.297f;
constexpr float kKneeEnd = 36766.301f;

// Rounds halves away from zero, so 1.5 becomes 2 and -1.5 becomes -2. The limits are tested before
// the cast, which would be undefined for values outside the range.
int16_t FloatToS16(float v) {
  if (v > 0.f) {
    if (v >= 32766.5f)
      return 32767;
    return static_cast<int16_t>(v + 0.5f);
  }
  if (v <= -32767.5f)
    return -32768;
  return static_cast<int16_t>(v - 0.5f);
}

}  // namespace

float LimiterGainCurve(float x) {
  if (x <= kKneeStart)
    return 1.f;
  if (x >= kKneeEnd)
    return 32768.f / x;
  // Finds the first threshold not below x and uses the row before it. For x = 30100 that is row 0,
  // with a gain of about 0.99998. Past the last threshold no row matches, and the starting value
  // selects the last row.
  size_t row = kCurveRows;
  for (size_t i = 0; i < kCurveRows; ++i) {
    if (kCurve[i].threshold >= x) {
      row = i;
      break;
    }
  }
  const CurveRow& r = kCurve[row == 0 ? 0 : row - 1];
  return r.slope * x + r.offset;
}

PeakLimiter::PeakLimiter(int sample_rate_hz) {
  SetSampleRate(sample_rate_hz);
}

void PeakLimiter::SetSampleRate(int sample_rate_hz) {
  // The upper bound is the size of per_sample_, the lower one leaves at least one sample per
  // sub-frame. 16000 Hz gives 160.
  samples_per_frame_ =
      std::clamp(sample_rate_hz / 100, kSubFrames, kMaxSamples);
}

void PeakLimiter::Process(float* const* channels,
                          size_t num_channels,
                          size_t samples) {
  const size_t frame = std::min<size_t>(samples, samples_per_frame_);
  // Block lengths should be multiples of 20, as 80, 160, 320 and 480 are; 480 gives sub-frames of
  // 24 samples.
  const size_t sub = frame / kSubFrames;
  if (sub == 0 || num_channels == 0)
    return;
  std::array<float, kSubFrames> env{};
  for (int i = 0; i < kSubFrames; ++i) {
    // The peak is taken over all channels, so they share one gain and the balance between them is
    // kept.
    float peak = 0.f;
    for (size_t c = 0; c < num_channels; ++c) {
      const float* x = channels[c] + i * sub;
      for (size_t j = 0; j < sub; ++j)
        peak = std::max(peak, std::fabs(x[j]));
    }
    env[i] = peak;
  }
  // Look one sub-frame ahead so that the gain is already down when a peak
  // arrives.
  for (int i = 1; i < kSubFrames; ++i) {
    // Walking upwards limits the look-ahead to one sub-frame: peaks 1, 2, 5 become 2, 5, 5.
    // Walking downwards would carry the 5 to the front.
    if (env[i] > env[i - 1])
      env[i - 1] = env[i];
  }
  for (int i = 0; i < kSubFrames; ++i) {
    // The level rises at once but falls very slowly: a silent 10 ms block lowers it by only about
    // 0.23 percent, which keeps the gain from pumping.
    if (env[i] > filter_state_)
      filter_state_ = env[i];
    else
      filter_state_ = 0.9998849f * filter_state_ + 0.00011509657f * env[i];
    env[i] = filter_state_;
  }
  // Starting from the previous block's final gain avoids a step at the block boundary. That is why
  // 20 sub-frames need 21 gain points.
  scaling_[0] = last_scaling_;
  for (int i = 0; i < kSubFrames; ++i)
    scaling_[i + 1] = LimiterGainCurve(env[i]);

  int first = 0;
  if (scaling_[0] > scaling_[1]) {
    // Attack: close quickly over the first sub-frame.
    const float delta = scaling_[0] - scaling_[1];
    // The remaining difference shrinks with the eighth power: halfway through the sub-frame only
    // 1/256 of it is left, where a straight line would still have half.
    for (size_t j = 0; j < sub; ++j) {
      const float a = 1.f - static_cast<float>(j) / static_cast<float>(sub);
      const float a2 = a * a;
      const float a4 = a2 * a2;
      per_sample_[j] = a4 * a4 * delta + scaling_[1];
    }
    first = 1;
  }
  for (int i = first; i < kSubFrames; ++i) {
    const float step =
        (scaling_[i + 1] - scaling_[i]) / static_cast<float>(sub);
    for (size_t j = 0; j < sub; ++j)
      per_sample_[i * sub + j] = scaling_[i] + static_cast<float>(j) * step;
  }
  const size_t n = sub * kSubFrames;
  for (size_t c = 0; c < num_channels; ++c) {
    float* x = channels[c];
    // The clamp is still needed: a peak at the very start of a block meets the previous block's
    // gain, before the attack has closed.
    for (size_t k = 0; k < n; ++k)
      x[k] = std::clamp(x[k] * per_sample_[k], -32768.f, 32767.f);
  }
  last_scaling_ = scaling_[kSubFrames];
}

AudioMixerImpl::AudioMixerImpl(
    std::unique_ptr<duv::OutputRateCalculator> calculator,
    bool use_limiter,
    int max_sources_to_mix)
    : max_sources_(std::max(1, max_sources_to_mix)),
      calculator_(std::move(calculator)),
      mix_buffer_(kMaxChannels * kMaxSamples, 0.f),
      limiter_(48000),
      use_limiter_(use_limiter) {
  if (!calculator_)
    calculator_ = std::make_unique<duv::DefaultOutputRateCalculator>();
  entries_.reserve(max_sources_);
  ResizeScratch(max_sources_);
}

AudioMixerImpl::~AudioMixerImpl() = default;

void AudioMixerImpl::ResizeScratch(size_t n) {
  // Reserve so that Mix never allocates.
  to_mix_.reserve(n);
  candidates_.reserve(n);
  ramp_list_.reserve(n);
  rates_.reserve(n);
}

bool AudioMixerImpl::AddSource(Source* source) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries live on the heap, so growing the vector moves pointers rather than frames with their
  // 7680 bytes of samples. The source itself is not owned and must outlive its entry.
  auto entry = std::make_unique<SourceEntry>();
  entry->source = source;
  entry->frame.Mute();
  entries_.push_back(std::move(entry));
  ResizeScratch(entries_.size());
  return true;
}

void AudioMixerImpl::RemoveSource(Source* source) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return e->source == source; });
  if (it != entries_.end())
    entries_.erase(it);
}

bool AudioMixerImpl::IsMixed(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < entries_.size() && entries_[index]->mixed;
}

void AudioMixerImpl::Mix(size_t channels, PcmFrame* out) {
  // The lock is held while sources are called, so a source must not add or remove sources from
  // inside its callbacks: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  rates_.clear();
  for (auto& e : entries_)
    rates_.push_back(e->source->PreferredRate());
  const int rate =
      calculator_->CalculateOutputRate(rates_.data(), rates_.size());
  const size_t length = static_cast<size_t>(rate / 100);

  candidates_.clear();
  for (auto& e : entries_) {
    PcmFrame* frame = &e->frame;
    const FrameState state = e->source->GetAudioFrame(rate, frame);
    if (state == FrameState::kError)
      continue;
    const bool muted = state == FrameState::kMuted;
    // A source that delivered fewer samples than the mix reads (it kept its
    // own rate) gets a silent tail rather than stale samples.
    if (!frame->muted_ && frame->samples_per_channel_ < length &&
        frame->num_channels_ > 0) {
      const size_t have = frame->samples_per_channel_ * frame->num_channels_;
      // The cap keeps the zero fill inside the frame's storage. A mono source with 160 of 480
      // samples gets 320 zeros.
      const size_t want = std::min(length * frame->num_channels_,
                                   AudioFrame::kMaxDataSizeSamples);
      if (want > have)
        std::memset(frame->data_ + have, 0, (want - have) * sizeof(int16_t));
      frame->samples_per_channel_ = want / frame->num_channels_;
    }
    candidates_.push_back({e.get(), frame, muted,
                           muted ? 0u : AudioMixerCalculateEnergy(*frame)});
  }
  // Puts audible blocks first, loudest leading, so the budget below goes to them. The order of
  // equal levels is unspecified.
  std::sort(candidates_.begin(), candidates_.end(),
            [](const Candidate& a, const Candidate& b) {
              if (a.muted != b.muted)
                return !a.muted;
              return a.peak > b.peak;
            });
  to_mix_.clear();
  ramp_list_.clear();
  int budget = max_sources_;
  for (auto& c : candidates_) {
    if (!c.muted && budget > 0) {
      to_mix_.push_back(c.frame);
      ramp_list_.push_back(c);
      --budget;
      c.entry->mixed = true;
    } else {
      c.entry->mixed = false;
    }
  }
  for (auto& c : ramp_list_) {
    // A new entry has gain 0, so its first mixed block ramps from 0 to 1.
    Ramp(c.frame, false, c.entry->gain, 1.f);
    c.entry->gain = 1.f;
  }
  Combine(channels, rate, out);
}

void AudioMixerImpl::Combine(size_t channels, int rate, PcmFrame* out) {
  const size_t length = static_cast<size_t>(rate / 100);
  out->timestamp_ = 0xFFFFFFFFu;
  out->samples_per_channel_ = length;
  out->sample_rate_hz_ = rate;
  out->speech_type_ = 0;
  out->vad_activity_ = 0;
  out->num_channels_ = channels;
  // With nothing to mix, the block goes out muted.
  out->Mute();
  for (PcmFrame* f : to_mix_)
    RemixFrame(channels, f);

  // A lone source is copied exactly, bypassing float and limiter. The test counts registered
  // sources, so two sources with one muted still take the path below.
  if (entries_.size() <= 1) {
    if (to_mix_.empty())
      return;
    const PcmFrame* f = to_mix_.front();
    int16_t* dst = out->mutable_data();
    const size_t n = std::min(f->samples_per_channel_ * f->num_channels_,
                              AudioFrame::kMaxDataSizeSamples);
    if (f->muted_)
      std::memset(dst, 0, n * sizeof(int16_t));
    else
      std::memcpy(dst, f->data_, n * sizeof(int16_t));
    return;
  }

  const size_t nch = std::min(channels, kMaxChannels);
  const size_t len = std::min(length, kMaxSamples);
  std::fill(mix_buffer_.begin(), mix_buffer_.end(), 0.f);
  for (const PcmFrame* f : to_mix_) {
    if (f->muted_)
      continue;
    const size_t fch = f->num_channels_;
    // A frame that kept another channel count is read as far as it holds.
    const size_t usable = std::min(nch, fch);
    // Bounds the read by the storage that the frame's channel count leaves per channel.
    const size_t flen =
        fch == 0 ? 0 : std::min(len, AudioFrame::kMaxDataSizeSamples / fch);
    for (size_t c = 0; c < usable; ++c) {
      float* buf = &mix_buffer_[c * kMaxSamples];
      for (size_t k = 0; k < flen; ++k)
        buf[k] += static_cast<float>(f->data_[k * fch + c]);
    }
  }
  if (use_limiter_ && nch > 0) {
    limiter_.SetSampleRate(static_cast<int>(len) * 100);
    float* ptrs[kMaxChannels];
    for (size_t c = 0; c < nch; ++c)
      ptrs[c] = &mix_buffer_[c * kMaxSamples];
    limiter_.Process(ptrs, nch, len);
  }
  int16_t* dst = out->mutable_data();
  for (size_t c = 0; c < nch; ++c) {
    const float* buf = &mix_buffer_[c * kMaxSamples];
    for (size_t k = 0; k < len; ++k)
      dst[k * nch + c] = FloatToS16(buf[k]);
  }
}

}  // namespace webrtc

namespace duv {

int DefaultOutputRateCalculator::CalculateOutputRate(const int* rates,
                                                     size_t count) {
  // An empty range has no maximum to dereference, so it is answered first.
  if (count == 0)
    return 48000;
  // Preferences of 8000 and 44100 give 48000, the first native rate that loses nothing of the
  // higher one.
  const int highest = *std::max_element(rates, rates + count);
  for (int r : webrtc::kNativeRates) {
    if (r >= highest)
      return r;
  }
  return 48000;
}

}  // namespace duv
