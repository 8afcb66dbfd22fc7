#pragma once
// WriteTurns: the node's book changes (settings, onboarding, mutes) take turns, one at a
// time, in the order they asked. A turn is a move-only value: it ends when it is dropped,
// so a change that fails, throws or whose task is cancelled never keeps the next waiting.
//
//   auto claiming = turns.take(clock);
//   WriteTurns::Turn turn = co_await claiming;   // every earlier turn has ended
//   ... write a copy off the actor, take it ...
//   // the turn ends with the scope
//
// Waiting uses base::Waiters: a turn that ends wakes the waiting ones, the next in line
// goes on (no polling).
//
// Thread safety: affine to one executor (the node actor): take, tryTake and the turns'
// ends run there. Turns hold the shared state, so they may outlive the WriteTurns.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/async/waiters.h"

namespace varnel::kit {

class WriteTurns {
  struct State {
    std::uint64_t next = 0;     // the ticket the next asker gets
    std::uint64_t serving = 0;  // the ticket whose turn it is
    std::set<std::uint64_t> abandoned;  // tickets whose askers stopped waiting
    base::Waiters<int> ended;
    // The turn passes on, over abandoned tickets, and the waiting are woken.
    void pass();
  };

 public:
  class Turn {
   public:
    Turn(Turn&& other) noexcept : state_(std::move(other.state_)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();
    // False for the turn of a wait that was cancelled (or whose turns went away): the
    // change must not run.
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class WriteTurns;
    explicit Turn(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // Waits until every earlier turn has ended; the ticket is taken when called. A
  // cancelled wait gives an empty turn and gives up its place.
  base::Task<Turn> take(const base::Clock& clock);
  // The turn at once when nobody holds or waits for one.
  std::optional<Turn> tryTake();
  // Whether a turn is held or asked for.
  bool busy() const { return state_->serving != state_->next; }

 private:
  static base::Task<Turn> waitFor(std::shared_ptr<State> state, std::uint64_t ticket,
                                  const base::Clock& clock);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace varnel::kit
