/*
 * Implements the counted objects and keyed attachments that the media buffers are built on, along
 * with a registry of failures that tests plant. The free functions test for null and then forward
 * to the object's own methods. Each bearer guards its attachments with its own mutex, while the
 * planted failures share one process-wide table.
 */
#include "platform/media/core_foundation.h"

#include <string>
#include <utility>

namespace platform {

// fetch_sub returns the count before the decrement, so 1 means this call dropped the last
// reference. The acquire-release order makes writes by earlier releasers visible before
// LastReleased runs; the object may be gone afterwards.
void CFObject::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    LastReleased();
}

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf)
    cf->Retain();
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (cf)
    cf->Release();
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  return cf ? cf->RetainCount() : 0;
}

// Setting an existing key replaces both its value and its mode.
void CMAttachmentBearer::SetAttachment(std::string_view key,
                                       CFValue value,
                                       CMAttachmentMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  attachments_.insert_or_assign(std::string(key),
                                Entry{std::move(value), mode});
}

// Returns a copy, so the result stays valid after the entry changes. When the key is absent,
// `mode_out` is left untouched.
std::optional<CFValue> CMAttachmentBearer::GetAttachment(
    std::string_view key,
    CMAttachmentMode* mode_out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = attachments_.find(key);
  if (it == attachments_.end())
    return std::nullopt;
  if (mode_out)
    *mode_out = it->second.mode;
  return it->second.value;
}

void CMAttachmentBearer::RemoveAttachment(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = attachments_.find(key);
  if (it != attachments_.end())
    attachments_.erase(it);
}

void CMAttachmentBearer::RemoveAllAttachments() {
  std::lock_guard<std::mutex> lock(mutex_);
  attachments_.clear();
}

// Works from a snapshot so that the two mutexes are never held together; two threads propagating
// in opposite directions therefore cannot deadlock. Entries of the same key at the destination are
// overwritten, and copied ones keep their mode, so they propagate onwards too.
void CMAttachmentBearer::PropagateAttachments(
    CMAttachmentBearer* destination) const {
  if (destination == this)
    return;
  std::map<std::string, Entry, std::less<>> copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    copy = attachments_;
  }
  for (auto& [key, entry] : copy) {
    if (entry.mode == kCMAttachmentMode_ShouldPropagate)
      destination->SetAttachment(key, std::move(entry.value), entry.mode);
  }
}

void CMSetAttachment(CMAttachmentBearerRef target,
                     std::string_view key,
                     CFValue value,
                     CMAttachmentMode mode) {
  if (target)
    target->SetAttachment(key, std::move(value), mode);
}

std::optional<CFValue> CMGetAttachment(CMAttachmentBearerRef target,
                                       std::string_view key,
                                       CMAttachmentMode* mode_out) {
  return target ? target->GetAttachment(key, mode_out) : std::nullopt;
}

void CMRemoveAttachment(CMAttachmentBearerRef target, std::string_view key) {
  if (target)
    target->RemoveAttachment(key);
}

void CMRemoveAllAttachments(CMAttachmentBearerRef target) {
  if (target)
    target->RemoveAllAttachments();
}

void CMPropagateAttachments(CMAttachmentBearerRef source,
                            CMAttachmentBearerRef destination) {
  if (source && destination)
    source->PropagateAttachments(destination);
}

namespace {

struct InjectedFailures {
  std::mutex mutex;
  std::map<std::string, OSStatus, std::less<>> pending;
};

// Allocated once and never destroyed, so it stays usable while other static objects are torn down
// at exit.
InjectedFailures& Failures() {
  static InjectedFailures* const failures = new InjectedFailures();
  return *failures;
}

}  // namespace

// One status is kept per name: planting a second before the first fires replaces it.
void InjectPlatformFailure(std::string_view call, OSStatus status) {
  InjectedFailures& f = Failures();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.pending.insert_or_assign(std::string(call), status);
}

// Erasing the entry is what makes a failure fire once: after a status is planted for a call, the
// first take returns it and the next returns nothing.
std::optional<OSStatus> TakeInjectedFailure(std::string_view call) {
  InjectedFailures& f = Failures();
  std::lock_guard<std::mutex> lock(f.mutex);
  if (f.pending.empty())
    return std::nullopt;
  auto it = f.pending.find(call);
  if (it == f.pending.end())
    return std::nullopt;
  const OSStatus status = it->second;
  f.pending.erase(it);
  return status;
}

void ClearInjectedFailures() {
  InjectedFailures& f = Failures();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.pending.clear();
}

}  // namespace platform
