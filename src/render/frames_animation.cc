/*
 * Plays a numbered picture sequence on a view. Take copies an operation's lists and timing into
 * the members, for both the constructor and Reset. Each Update turns progress into a cycle time,
 * lets MapTime fit it to the natural timeline, finds the frame for it and, when the frame changed,
 * hands its bitmap to the view. look_ahead_ decides how cache_ is used, and pending_loads_ counts
 * the reads still owed in look-ahead mode.
 */
#include "render/frames_animation.h"

#include <algorithm>
#include <cstdlib>

#include "core/duv_log.h"
#include "render/png_reader.h"
#include "render/view.h"

namespace avcore {
namespace {

constexpr char kFramesAnimationTag[] = "FramesAnimation";

// Cycle lengths closer than this to the natural length play unmapped.
constexpr int64_t kMapThresholdUs = 6;

}  // namespace

FramesAnimation::FramesAnimation(const FramesOperation& op) : Animation(op) {
  Take(op);
  // Size and depth are set here and not in Take, so Reset leaves them as they were.
  size_[0] = op.width;
  size_[1] = op.height;
  depth_ = op.depth;
  DUV_LOGD(kFramesAnimationTag, "gif pos before %f %f %f", op.x, op.y, op.z);
  DUV_LOGD(kFramesAnimationTag, "gif pos after %f %f %f", position_[0],
           position_[1], position_[2]);
  DUV_LOGD(kFramesAnimationTag, "view frame new frame %p",
           static_cast<void*>(this));
}

FramesAnimation::~FramesAnimation() {
  for (size_t i = 0; i < cache_.size(); ++i)
    DUV_LOGD(kFramesAnimationTag, "view bmp delete");
  cache_.clear();
  DUV_LOGD(kFramesAnimationTag, "view frame delete frame %p",
           static_cast<void*>(this));
}

void FramesAnimation::Take(const FramesOperation& op) {
  image_paths_ = op.image_paths;
  picture_numbers_ = op.picture_numbers;
  frame_times_ = op.frame_times;
  // Both lists describe the frames; a shorter one bounds them.
  frame_count_ = static_cast<int32_t>(
      std::min(picture_numbers_.size(), frame_times_.size()));
  cache_.assign(image_paths_.size(), nullptr);
  look_ahead_ = op.look_ahead;
  pending_loads_ = op.look_ahead;
  segments_ = op.time_segments;
  natural_length_ = op.natural_length;
  cycle_duration_ = op.duration;
  // From 0..1 with y downwards to device coordinates with y upwards: (0.25, 0.25) becomes (-0.5,
  // 0.5).
  position_[0] = 2.0f * op.x - 1.0f;
  position_[1] = 1.0f - 2.0f * op.y;
  position_[2] = op.z;
  angle_ = op.angle;
  for (int i = 0; i < 3; ++i)
    axis_[i] = op.axis[i];
  flip_ = op.flip;
}

void FramesAnimation::Reset(RenderOperationPtr& op) {
  // The operation is consumed whatever its type; one that is not a FramesOperation is destroyed
  // without effect.
  RenderOperationPtr record = std::move(op);
  if (auto* frames = dynamic_cast<FramesOperation*>(record.get()))
    Take(*frames);
}

std::shared_ptr<DrawBitmap> FramesAnimation::LoadImage(
    const std::string& path) {
  return PngReader::Read(path);
}

bool FramesAnimation::LoadIntoSlot(int32_t pic) {
  if (pic < 0 || pic >= static_cast<int32_t>(cache_.size()))
    return false;
  // An unreadable picture leaves the slot empty yet still returns true, so the read is tried again
  // when the frame is next shown.
  cache_[pic] = LoadImage(image_paths_[pic]);
  return true;
}

// Finds the segment of cycle time a when the cycle is longer than the timeline. The last segment
// with max_time 0 is the loop, or segment 0 if there is none. It alone absorbs the extra time:
// with 0.5 s extra, a loop of 0.2..0.4 s covers 0.2..0.9 s, and later segments shift by 0.5 s. A
// time in no segment gets the last one.
int32_t FramesAnimation::SegmentOf(int64_t a) const {
  if (segments_.empty())
    return -1;
  int32_t loop = 0;
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (segments_[i].max_time == 0)
      loop = static_cast<int32_t>(i);
  }
  const float ext = static_cast<float>(cycle_duration_ - natural_length_);
  const float fa = static_cast<float>(a);
  for (size_t i = 0; i < segments_.size(); ++i) {
    const TimeSegment& s = segments_[i];
    const int32_t index = static_cast<int32_t>(i);
    if (index < loop) {
      if (a < s.end_time)
        return index;
    } else if (index == loop) {
      if (s.begin_time <= a && fa < static_cast<float>(s.end_time) + ext)
        return index;
    } else if (static_cast<float>(s.begin_time) + ext <= fa &&
               fa < static_cast<float>(s.end_time) + ext) {
      return index;
    }
  }
  return static_cast<int32_t>(segments_.size()) - 1;
}

int64_t FramesAnimation::MapTime(int64_t a) const {
  const int64_t d = cycle_duration_;
  const int64_t l = natural_length_;
  if (segments_.empty())
    return a;
  if (d > l) {
    const int32_t i = SegmentOf(a);
    // Must choose the loop by the same rule as SegmentOf, or the index comparisons below go wrong.
    int32_t loop = 0;
    for (size_t k = 0; k < segments_.size(); ++k) {
      if (segments_[k].max_time == 0)
        loop = static_cast<int32_t>(k);
    }
    if (i == loop) {
      const int64_t b = segments_[i].begin_time;
      const int64_t e = segments_[i].end_time;
      if (a <= e)
        return a;
      // A loop segment of no length cannot wrap (the wrap count would
      // divide by zero): the picture holds at its one instant.
      if (e <= b)
        return e;
      // Drops whole loop lengths: for a loop of 0.2..0.4 s, a = 0.65 s gives k = 2 and 0.25 s.
      const int64_t k = (a - b) / (e - b);
      return a - k * (e - b);
    }
    if (i < loop)
      return a;
    // After the loop segment the natural timeline resumes where it left
    // off: the stretch is the loop's alone.
    return a - (d - l);
  }
  // A cycle shorter than the timeline: with a shrinking segment the time
  // is scaled by L / D, then kept inside the segment it falls in; without
  // one the timeline is just cut short.
  bool shrink = false;
  for (const TimeSegment& s : segments_)
    shrink = shrink || s.shrink;
  // Testing d here also keeps the division below from dividing by zero.
  if (!shrink || d <= 0)
    return a;
  // With l = 1 s and d = 0.5 s, 0.2 s becomes 0.4 s. The product is formed in double because it
  // could overflow 64 bits.
  const int64_t c = static_cast<int64_t>(
      static_cast<double>(a) * static_cast<double>(l) / static_cast<double>(d));
  const TimeSegment* seg = &segments_.back();
  for (const TimeSegment& s : segments_) {
    if (c < s.end_time) {
      seg = &s;
      break;
    }
  }
  // Reached for a time in a gap between segments, which jumps to the start of the next one.
  if (c < seg->begin_time)
    return seg->begin_time;
  // Only a time past every segment gets here, and it holds at the last one's end.
  if (c > seg->end_time)
    return seg->end_time;
  return c;
}

void FramesAnimation::Update(int64_t elapsed, float progress) {
  const int64_t a =
      static_cast<int64_t>(static_cast<float>(duration_) * progress);
  auto view = target_.lock();
  if (view && !view_initialised_) {
    DUV_LOGD(kFramesAnimationTag,
             "gif init %p pos %f %f size %f %f r %f flip %d cur %ld",
             static_cast<void*>(view.get()), position_[0], position_[1],
             size_[0], size_[1], angle_, flip_ ? 1 : 0, static_cast<long>(a));
    DUV_LOGD(kFramesAnimationTag, "gif init nomal %f dur %lld delta %ld",
             progress, static_cast<long long>(duration_),
             static_cast<long>(elapsed));
    view->setPosition(position_[0], position_[1]);
    view->setRotation(axis_, nullptr, angle_);
    view->setSize(size_[0], size_[1]);
    if (flip_)
      view->mirror();
    view_initialised_ = true;
  }
  int64_t c = a;
  if (cycle_duration_ > 0 &&
      std::llabs(cycle_duration_ - natural_length_) >= kMapThresholdUs)
    c = MapTime(a);

  // The last frame is the default; otherwise the first frame whose successor starts after c wins,
  // which needs ascending times. With times 0, 0.1 and 0.2 s, c = 0.15 s gives frame 1. Without
  // frames the index is 0, which the check below rejects.
  int32_t index = frame_count_ > 0 ? frame_count_ - 1 : 0;
  for (int32_t i = 0; i + 1 < frame_count_; ++i) {
    if (c < frame_times_[i + 1]) {
      index = i;
      break;
    }
  }
  // OnRepeat sets current_ to -1, so a new cycle hands over its first frame even if the index is
  // the same.
  if (index < frame_count_ && index != current_) {
    current_ = index;
    const int32_t pic = picture_numbers_[index];
    if (pic < 0 || pic >= static_cast<int32_t>(cache_.size())) {
      // The description promised pictures 0, 1, 2, ... without gaps.
      if (!bad_picture_logged_) {
        DUV_LOGW(kFramesAnimationTag,
                 "frames animation %d picture %d has no image", id_, pic);
        bad_picture_logged_ = true;
      }
    } else {
      std::shared_ptr<DrawBitmap> bitmap;
      // Negative look-ahead keeps every picture once read, zero reads at each frame change and
      // keeps nothing, and positive takes the picture out of its slot.
      if (look_ahead_ < 0) {
        if (!cache_[pic])
          LoadIntoSlot(pic);
        bitmap = cache_[pic];
      } else if (look_ahead_ == 0) {
        bitmap = LoadImage(image_paths_[pic]);
      } else {
        if (!cache_[pic]) {
          LoadIntoSlot(pic);
          // Cancels the increment below, so a picture read on the spot adds no debt, while one
          // taken from the cache adds one read.
          --pending_loads_;
        }
        bitmap = std::move(cache_[pic]);
        cache_[pic] = nullptr;
        ++pending_loads_;
      }
      if (view)
        view->setTxtBitmap(bitmap);
    }
  }
  // One picture read ahead per update; nothing to read without frames.
  if (pending_loads_ > 0 && frame_count_ > 0 && look_ahead_ > 0) {
    // With look-ahead 2 at frame 0 of 5, k = 2 reads frame 1 and the next update, k = 1, reads
    // frame 2. The second modulo keeps j in range, as % can give a negative result.
    const int32_t k = pending_loads_;
    pending_loads_ = k - 1;
    const int32_t j =
        ((current_ - k + look_ahead_ + 1) % frame_count_ + frame_count_) %
        frame_count_;
    LoadIntoSlot(picture_numbers_[j]);
  }
}

}  // namespace avcore
