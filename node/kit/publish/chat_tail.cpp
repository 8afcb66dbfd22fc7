/*
 * Builds the tail afresh on each call from the host's input pipeline, session core and live reply.
 * chatTail fills separate lists for held, queued and sent inputs, names and marks each while it is
 * still separate, and joins them at the end. The readiness check comes early, so a session that is
 * not ready returns before its queue or live reply is read.
 */
#include "node/kit/publish/chat_tail.h"

#include <variant>

#include "node/kit/controls/session_controls.h"
#include "node/kit/chat/segment_builders.h"

namespace varnel::kit {

namespace {

using wire::WireSegment;

// Each segment's sender is the guest the pipeline recorded for its id; with no guest
// recorded at all the segments stay as built (the owner's inputs carry no sender).
void name(std::vector<WireSegment>& segments, const InputPipeline& input) {
  if (!input.hasSenders()) return;
  for (WireSegment& segment : segments) {
    const InputSender* sender = input.sender(segment.id);
    segment.sender = sender ? std::optional(sender->name) : std::nullopt;
  }
}

WireSegment pendingSegment(const core::PendingInput& input, WireSegment::Pending state,
                           const std::optional<std::string>& cwd) {
  WireSegment segment = wireUser(input.id, input.text, cwd);
  // A recorded failure wins over the caller's state: with `state` Sending, a failed input still
  // reads Failed.
  segment.pending = input.failed ? WireSegment::Pending::Failed : state;
  return segment;
}

// "live-" and the id of the chat's last prompt: the id stays while the reply grows.
WireSegment liveSegment(std::string text, const std::vector<core::ChatItem>& items) {
  std::string id = "live-";
  // Walks backwards so the newest user item gives the id; a chat without one leaves the bare
  // "live-".
  for (auto item = items.rbegin(); item != items.rend(); ++item)
    if (const auto* user = item->as<core::ChatItem::User>()) {
      id += user->id;
      break;
    }
  return WireSegment{.id = std::move(id),
                     .kind = WireSegment::Kind::Assistant,
                     .text = std::move(text),
                     .live = true};
}

}  // namespace

std::vector<WireSegment> chatTail(SessionHost& host, std::vector<WireSegment> notes,
                                  const std::optional<std::string>& cwd, base::Date now,
                                  const SessionControls& controls,
                                  const std::vector<std::optional<std::string>>& queuedSenders) {
  const InputPipeline& input = host.input();
  // Built before the readiness check because both return paths append it. Held texts bypass
  // pendingSegment, so they read Queued whatever the agent does.
  std::vector<WireSegment> held;
  for (const core::PendingInput& text : input.held()) {
    WireSegment segment = wireUser(text.id, text.text, cwd);
    segment.pending = WireSegment::Pending::Queued;
    segment.held = true;
    held.push_back(std::move(segment));
  }
  name(held, input);
  std::vector<WireSegment> tail = std::move(notes);
  const bool process = host.hasProcess();
  if (!host.core().isReady(process ? core::SessionCore::HasProcess::Yes
                                 : core::SessionCore::HasProcess::No)) {
    tail.insert(tail.end(), held.begin(), held.end());
    return tail;
  }

  const core::SessionState& state = host.core().state();
  const bool working =
      std::holds_alternative<core::SessionState::Phase::Working>(state.phase.value);
  const bool exited = std::holds_alternative<core::SessionState::Phase::Exited>(state.phase.value);
  // An agent that has exited or lost its process counts as taking input even with a permission
  // open. A running one must be neither working nor asked: idle with one pending permission gives
  // Queued, idle with none gives Sending.
  const bool takesInput = exited || !process || (!working && state.pendingPermissions == 0);
  const WireSegment::Pending pending =
      takesInput ? WireSegment::Pending::Sending : WireSegment::Pending::Queued;

  const std::vector<core::PendingInput> queuedInputs = host.core().chat().queuedInputs();
  std::vector<WireSegment> queued;
  for (std::size_t i = 0; i < queuedInputs.size(); ++i) {
    queued.push_back(pendingSegment(queuedInputs[i], pending, cwd));
    // Names pair by position and may be fewer than the inputs: with two inputs and one name, the
    // second gets no sender.
    if (i < queuedSenders.size()) queued.back().sender = queuedSenders[i];
  }
  // The comparison is strict, so a press exactly kSendNowLockout ago no longer counts. Inside the
  // lockout the else branch is not reached, which keeps the send-now mark off the queue.
  if (input.sendNowAt() && now.secondsSince(*input.sendNowAt()) < SessionControls::kSendNowLockout) {
    for (WireSegment& segment : queued) segment.pending = WireSegment::Pending::Sending;
  } else if (!queued.empty() && controls.canSendNow(host, now)) {
    queued.back().sendNow = true;
  }

  std::vector<WireSegment> sent;
  // Sent inputs keep `pending` as computed above. During the lockout in a working turn, a queued
  // input therefore reads Sending while a sent one still reads Queued.
  for (const core::PendingInput& text : input.sent().pending())
    sent.push_back(pendingSegment(text, pending, cwd));
  name(sent, input);

  if (std::optional<std::string> live = host.liveReply())
    tail.push_back(liveSegment(std::move(*live), host.core().chat().items()));
  // The order of this array is the order in the chat. The lists are moved from here and must not
  // be read afterwards.
  for (auto* part : {&queued, &sent, &held})
    tail.insert(tail.end(), std::make_move_iterator(part->begin()),
                std::make_move_iterator(part->end()));
  return tail;
}

}  // namespace varnel::kit
