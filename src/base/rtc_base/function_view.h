// rtc::FunctionView: a non-owning reference to a callable, for passing a
// function to code that calls it before returning (no allocation, no copy).
// The referenced callable must outlive every call through the view.
#ifndef BASE_RTC_BASE_FUNCTION_VIEW_H_
#define BASE_RTC_BASE_FUNCTION_VIEW_H_

#include <memory>
#include <type_traits>
#include <utility>

namespace rtc {

template <typename T>
class FunctionView;

template <typename RetT, typename... ArgT>
class FunctionView<RetT(ArgT...)> final {
 public:
  template <typename F,
            typename std::enable_if_t<
                !std::is_same_v<FunctionView, std::remove_cvref_t<F>> &&
                std::is_invocable_r_v<RetT, F&, ArgT...>>* = nullptr>
  FunctionView(F&& f)  // NOLINT(runtime/explicit): implicit by design.
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_(&CallObject<std::remove_reference_t<F>>) {}

  FunctionView(RetT (*fn)(ArgT...))  // NOLINT(runtime/explicit)
      : function_(fn), call_(fn ? &CallFunction : nullptr) {}

  FunctionView(std::nullptr_t) {}  // NOLINT(runtime/explicit)
  FunctionView() = default;

  RetT operator()(ArgT... args) const {
    return call_(*this, std::forward<ArgT>(args)...);
  }

  explicit operator bool() const { return call_ != nullptr; }

 private:
  template <typename F>
  static RetT CallObject(const FunctionView& self, ArgT... args) {
    return (*static_cast<F*>(self.object_))(std::forward<ArgT>(args)...);
  }
  static RetT CallFunction(const FunctionView& self, ArgT... args) {
    return self.function_(std::forward<ArgT>(args)...);
  }

  union {
    void* object_ = nullptr;
    RetT (*function_)(ArgT...);
  };
  RetT (*call_)(const FunctionView&, ArgT...) = nullptr;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_FUNCTION_VIEW_H_
