#pragma once
// Job: a move-only closure without arguments or result, the unit of work that executors,
// timers and the blocking pool run. Unlike std::function it accepts closures that own
// move-only state (a unique_ptr, a promise).
//
//   Job job = [owned = std::make_unique<Thing>()] { owned->go(); };
//   job();
//
// Thread safety: a plain value; a Job may be built on one thread and run on another, but
// one Job is never used from two threads at once.

#include <memory>
#include <type_traits>
#include <utility>

namespace varnel::base {

class Job {
 public:
  Job() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Job> && std::is_invocable_v<std::decay_t<F>&>)
  Job(F&& fn)  // NOLINT: implicit, so post([..] {...}) reads naturally
      : call_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(fn))) {}

  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;

  explicit operator bool() const { return call_ != nullptr; }
  // Runs the closure. Precondition: the Job holds one.
  void operator()() { call_->run(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F&& f) : fn(std::move(f)) {}
    explicit Model(const F& f) : fn(f) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Concept> call_;
};

}  // namespace varnel::base
