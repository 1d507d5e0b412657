// Interface of objects whose lifetime is a shared, intrusive reference count
// (frame buffers, byte buffers). Held through rtc::scoped_refptr.
#ifndef BASE_RTC_BASE_REF_COUNT_H_
#define BASE_RTC_BASE_REF_COUNT_H_

namespace rtc {

class RefCountInterface {
 public:
  // Both return the count after the change. Release deletes the object when
  // the count reaches 0.
  virtual int AddRef() const = 0;
  virtual int Release() const = 0;

 protected:
  virtual ~RefCountInterface() = default;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_REF_COUNT_H_
