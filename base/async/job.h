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

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace varnel::base {

class Job {
 public:
  Job() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Job> && std::is_invocable_v<std::decay_t<F>&>)
  Job(F&& fn) {  // NOLINT: implicit, so post([..] {...}) reads naturally
    using Fn = std::decay_t<F>;
    if constexpr (fitsInline<Fn>()) {
      ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(fn));
      ops_ = &inlineOps<Fn>;
    } else {
      *reinterpret_cast<Fn**>(storage_) = new Fn(std::forward<F>(fn));
      ops_ = &heapOps<Fn>;
    }
  }

  Job(Job&& other) noexcept { take(other); }
  Job& operator=(Job&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  // Runs the closure. Precondition: the Job holds one.
  void operator()() { ops_->run(storage_); }

 private:
  // Small closures (a coroutine handle, a few pointers) live inside the Job: posting them
  // allocates nothing.
  static constexpr std::size_t kInline = 4 * sizeof(void*);
  template <class Fn>
  static constexpr bool fitsInline() {
    return sizeof(Fn) <= kInline && alignof(Fn) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<Fn>;
  }
  struct Ops {
    void (*run)(void* storage);
    void (*destroy)(void* storage);
    void (*move)(void* from, void* to);  // leaves `from` destroyed
  };
  template <class Fn>
  static constexpr Ops inlineOps = {
      [](void* s) { (*static_cast<Fn*>(s))(); },
      [](void* s) { static_cast<Fn*>(s)->~Fn(); },
      [](void* from, void* to) {
        ::new (to) Fn(std::move(*static_cast<Fn*>(from)));
        static_cast<Fn*>(from)->~Fn();
      },
  };
  template <class Fn>
  static constexpr Ops heapOps = {
      [](void* s) { (**static_cast<Fn**>(s))(); },
      [](void* s) { delete *static_cast<Fn**>(s); },
      [](void* from, void* to) { *static_cast<Fn**>(to) = *static_cast<Fn**>(from); },
  };

  void take(Job& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->move(other.storage_, storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }
  void reset() {
    if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(storage_);
  }

  alignas(std::max_align_t) unsigned char storage_[kInline];
  const Ops* ops_ = nullptr;
};

}  // namespace varnel::base
