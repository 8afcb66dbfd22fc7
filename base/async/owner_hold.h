#pragma once
// OwnerHold<T>: the owner's hold on an actor whose own jobs may hold it too (locking its weak
// handle), for an actor whose destructor waits on its executor. `share` makes the actor shared
// so that its last share destroys it inline only while its owner lets go where it waits;
// dropped anywhere else (say by a job on the executor the destructor waits on), it is
// destroyed on a thread of its own. Letting the hold go (`reset()`, the destructor) off every
// executor and where the actor says it may wait returns once the actor is destroyed, also when
// a job still held it then; elsewhere it does not wait.
//
//   auto [actor, gone] = OwnerHold<Actor>::share(new Actor(...), "actor-end");  // for its wiring
//   return OwnerHold<Actor>(std::move(actor), std::move(gone), nullptr);
//
// Thread safety: a hold is used from one thread at a time; the actor keeps its own rules.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/async/executor.h"
#include "base/async/job.h"

namespace varnel::base {

namespace detail {

// Whether the held actor is destroyed (or never was made).
class OwnerGone {
 public:
  void mark();
  void wait();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool gone_ = false;
};

// Runs `destroy` inline while an owner lets go where it waits, else on a thread named `thread`;
// marks `gone` after. With no thread to be had, the actor is leaked (never destroyed where it
// may wait on itself) and marked gone: the owner is not held.
void endOwned(Job destroy, std::string_view thread, const std::shared_ptr<OwnerGone>& gone);
// Lets `share` go; marks the calling thread as one where its owner waits meanwhile.
void releaseOwned(std::shared_ptr<void>& share, bool waits);

}  // namespace detail

template <class T>
class OwnerHold {
 public:
  struct Made {
    std::shared_ptr<T> share;
    std::shared_ptr<detail::OwnerGone> gone;
  };
  // Takes `made` (new'd); `thread` (a literal) names the thread it may be destroyed on.
  static Made share(T* made, std::string_view thread) {
    auto gone = std::make_shared<detail::OwnerGone>();
    return Made{std::shared_ptr<T>(made, [gone, thread](T* object) {
                  detail::endOwned([object] { delete object; }, thread, gone);
                }),
                gone};
  }

  OwnerHold() = default;
  // `waitsHere` tells, while the actor stands, whether letting go on the calling thread may
  // wait for its destruction (never on an executor's thread, asked or not).
  OwnerHold(std::shared_ptr<T> share, std::shared_ptr<detail::OwnerGone> gone, bool (*waitsHere)(const T&))
      : share_(std::move(share)), gone_(std::move(gone)), waitsHere_(waitsHere) {}
  OwnerHold(OwnerHold&& other) noexcept = default;
  OwnerHold& operator=(OwnerHold&& other) noexcept {
    if (this != &other) {
      reset();
      share_ = std::move(other.share_);
      gone_ = std::move(other.gone_);
      waitsHere_ = other.waitsHere_;
    }
    return *this;
  }
  OwnerHold(const OwnerHold&) = delete;
  OwnerHold& operator=(const OwnerHold&) = delete;
  ~OwnerHold() { reset(); }

  T* operator->() const { return share_.get(); }
  T& operator*() const { return *share_; }
  T* get() const { return share_.get(); }
  explicit operator bool() const { return share_ != nullptr; }
  // A share for what must keep the actor while it works.
  std::shared_ptr<T> share() const { return share_; }

  void reset() {
    if (!share_) return;
    const bool waits = Executor::current() == nullptr && (!waitsHere_ || waitsHere_(*share_));
    std::shared_ptr<detail::OwnerGone> gone = std::move(gone_);
    std::shared_ptr<void> last = std::move(share_);
    detail::releaseOwned(last, waits);
    if (waits && gone) gone->wait();
  }

 private:
  std::shared_ptr<T> share_;
  std::shared_ptr<detail::OwnerGone> gone_;
  bool (*waitsHere_)(const T&) = nullptr;
};

}  // namespace varnel::base
