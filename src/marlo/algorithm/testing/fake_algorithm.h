// A configurable stand-in for any algorithm kind: its biz type, accepted
// mask, flags, image needs and Init result are given; it counts its calls
// and runs a hook (inline or through RunTask) in DoRun.
//
//   engine->SetBizFactoryForTesting(14, FakeAlgorithm::Maker({14, 0x4000}));
#ifndef MARLO_ALGORITHM_TESTING_FAKE_ALGORITHM_H_
#define MARLO_ALGORITHM_TESTING_FAKE_ALGORITHM_H_

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_engine.h"

namespace marlo {
namespace algorithm {

struct FakeKind {
  int biz = 0;
  int32_t mask = 0;
  bool async = false;
  bool resident = false;
  bool needs_cpu_image = false;
  int format = 0;
  bool init_ok = true;
};

class FakeAlgorithm : public AlgBizBase {
 public:
  using Hook = std::function<void(FakeAlgorithm*)>;

  FakeAlgorithm(AlgEngine* engine, FakeKind kind)
      : AlgBizBase(engine), kind_(kind) {
    engine->SetBizAsync(kind.biz, kind.async);
    engine->SetBizResident(kind.biz, kind.resident);
  }
  ~FakeAlgorithm() override {
    // The work of a task must not outlive the derived part.
    StopWorker();
    if (on_destroy)
      on_destroy(this);
  }

  // A factory that records the order of creation in `made` (when given).
  static AlgEngine::Factory Maker(FakeKind kind,
                                  std::vector<int>* made = nullptr,
                                  Hook configure = nullptr) {
    return [kind, made, configure](AlgEngine* engine) {
      if (made)
        made->push_back(kind.biz);
      auto alg = std::make_shared<FakeAlgorithm>(engine, kind);
      if (configure)
        configure(alg.get());
      return std::shared_ptr<AlgBizBase>(alg);
    };
  }

  bool Init() override { return kind_.init_ok ? AlgBizBase::Init() : false; }
  int GetRequiredFormat() override { return kind_.format; }
  bool NeedsCpuImage() override { return kind_.needs_cpu_image; }
  bool IsSupported(int32_t type) override {
    return FuncTypeWithin(type, kind_.mask);
  }
  int GetBizType() override { return kind_.biz; }
  void ClearResult() override { ++clears; }
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override {
    const bool taken = AlgBizBase::RegisterFunc(func);
    if (on_register)
      on_register(this);
    return taken;
  }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override {
    ++runs;
    last_format = input ? input->GetImgFormat() : -1;
    if (work)
      RunTask([this] { work(this); });
  }

  FakeKind kind_;
  std::atomic<int> runs{0};
  std::atomic<int> clears{0};
  std::atomic<int> last_format{-1};  // of the input DoRun saw
  Hook work;
  Hook on_register;
  Hook on_destroy;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_TESTING_FAKE_ALGORITHM_H_
