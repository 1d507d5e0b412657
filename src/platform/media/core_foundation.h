// The reference counting and attachments of the platform's media objects
// (pixel buffers, sample buffers, block buffers, format descriptions), in
// the shape of the Core Foundation and Core Media calls the code makes.
//
// Differences from the platform, on purpose:
// - CFRelease(nullptr) and CFRetain(nullptr) do nothing instead of crashing.
// - Dictionary values are a small closed set of types (CFValue) instead of
//   arbitrary objects.
#ifndef PLATFORM_MEDIA_CORE_FOUNDATION_H_
#define PLATFORM_MEDIA_CORE_FOUNDATION_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

using OSStatus = int32_t;
using OSType = uint32_t;
using FourCharCode = uint32_t;
using CFIndex = long;

// 'abcd' as the platform writes four-character codes.
constexpr FourCharCode FourCC(char a, char b, char c, char d) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(d));
}

// What a dictionary entry or an attachment may hold.
using CFValue = std::variant<bool, int64_t, double, std::string>;
using CFDictionary = std::map<std::string, CFValue, std::less<>>;

// Base of every counted platform object. A new object holds one reference,
// owned by whoever created it ("Create" functions); "Get" functions hand out
// no reference.
class CFObject {
 public:
  CFObject(const CFObject&) = delete;
  CFObject& operator=(const CFObject&) = delete;

  void Retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  CFIndex RetainCount() const { return refs_.load(std::memory_order_acquire); }

 protected:
  CFObject() = default;
  virtual ~CFObject() = default;
  // Runs when the last reference is dropped; deletes the object unless a
  // subclass keeps it (a pool taking its buffer back).
  virtual void LastReleased() { delete this; }
  // For an object taken back out of a pool: one reference again.
  void ResetRetainCount() { refs_.store(1, std::memory_order_release); }

 private:
  std::atomic<CFIndex> refs_{1};
};

using CFTypeRef = CFObject*;

// Returns `cf`.
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);

// Attachments: keyed values that travel with a buffer (the colour matrix of
// a pixel buffer, the orientation of a captured sample).
enum CMAttachmentMode : uint32_t {
  kCMAttachmentMode_ShouldNotPropagate = 0,
  kCMAttachmentMode_ShouldPropagate = 1,
};

class CMAttachmentBearer : public CFObject {
 public:
  void SetAttachment(std::string_view key,
                     CFValue value,
                     CMAttachmentMode mode);
  std::optional<CFValue> GetAttachment(std::string_view key,
                                       CMAttachmentMode* mode_out) const;
  void RemoveAttachment(std::string_view key);
  void RemoveAllAttachments();
  // Copies the attachments marked for propagation onto `destination`.
  void PropagateAttachments(CMAttachmentBearer* destination) const;

 protected:
  CMAttachmentBearer() = default;

 private:
  struct Entry {
    CFValue value;
    CMAttachmentMode mode;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> attachments_;
};

using CMAttachmentBearerRef = CMAttachmentBearer*;

void CMSetAttachment(CMAttachmentBearerRef target,
                     std::string_view key,
                     CFValue value,
                     CMAttachmentMode mode);
// The value, or nothing when absent; `mode_out` may be null.
std::optional<CFValue> CMGetAttachment(CMAttachmentBearerRef target,
                                       std::string_view key,
                                       CMAttachmentMode* mode_out);
void CMRemoveAttachment(CMAttachmentBearerRef target, std::string_view key);
void CMRemoveAllAttachments(CMAttachmentBearerRef target);
void CMPropagateAttachments(CMAttachmentBearerRef source,
                            CMAttachmentBearerRef destination);

// Tests only: the next call of the named platform function (for example
// "CMBlockBufferGetDataPointer" or "CVPixelBufferLockBaseAddress") fails
// with `status`, once. Functions consult it by their own name.
void InjectPlatformFailure(std::string_view call, OSStatus status);
// The status to fail with when a failure was injected for `call`, consumed.
std::optional<OSStatus> TakeInjectedFailure(std::string_view call);
// Drops every injected failure that has not fired.
void ClearInjectedFailures();

}  // namespace platform

#endif  // PLATFORM_MEDIA_CORE_FOUNDATION_H_
