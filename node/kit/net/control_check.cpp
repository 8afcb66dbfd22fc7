/*
 * Runs a helper process that says whether this PC can be a control PC and turns its output into a
 * state for the owners. check() either refuses or spawns run(), which launches the child off the
 * executor, passes its first line to reported() and its exit to ended(). Each change of state_ is
 * followed at once by tell. run() takes a strong pointer between its waits and drops it before
 * each one, so a slow child does not keep the check alive.
 */
#include "node/kit/net/control_check.h"

#include "base/async/spawn.h"
#include "base/json/coding.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::kit {

std::shared_ptr<ControlCheck> ControlCheck::create(Services services) {
  // The constructor is private, so std::make_shared cannot reach it. A shared_ptr must own the
  // check, or weak_from_this() in check() would give an empty pointer.
  return std::shared_ptr<ControlCheck>(new ControlCheck(std::move(services)));
}

void ControlCheck::refuse(std::string error) {
  state_ = {.running = false, .keeping = false, .report = state_.report, .error = std::move(error)};
  services_.tell(state_);
}

void ControlCheck::check(bool keep) {
  // process_ stays set after the report until the exit, so a check that is kept open also counts
  // as one in progress.
  if (process_ || starting_) {
    services_.tell(state_);
    return;
  }
  if (services_.controlRunning && services_.controlRunning()) return refuse(std::string(kControlRunning));
  std::optional<std::string> helper = services_.locateHelper ? services_.locateHelper() : std::nullopt;
  if (!helper) return refuse(std::string(kHelperMissing));
  // Marked before the launch waits: a second ask meanwhile only hears the state.
  starting_ = true;
  base::spawn(services_.executor, run, weak_from_this(), *helper, keep);
}

base::Task<void> ControlCheck::run(std::weak_ptr<ControlCheck> weak, std::string helper, bool keep) {
  std::vector<std::string> arguments = {"check-control", "--json"};
  if (keep) arguments.insert(arguments.end(), {"--keep", "2m"});
  std::shared_ptr<ControlCheck> self = weak.lock();
  if (!self) co_return;
  NetChild::Spec spec{.helper = helper,
                      .arguments = std::move(arguments),
                      .environment = self->services_.environment,
                      .label = "check-control"};
  auto starting = base::offThread(self->services_.pool, [children = self->services_.children, spec] {
    return NetChild::launch(children, spec);
  });
  self.reset();
  auto launched = co_await starting;
  self = weak.lock();
  // No process_ will hold the new child now, so stop() could not reach it; it is ended here
  // instead.
  if (!self) {
    if (launched.isOk()) {
      auto stopping = launched.value()->stop(std::chrono::seconds(1));
      co_await stopping;
    }
    co_return;
  }
  // Cleared in the same turn that refuses or sets process_, so no check() can start a second child
  // in between.
  self->starting_ = false;
  if (launched.isError()) {
    self->refuse("varnel-net을 실행하지 못했어요: " + launched.error().text());
    co_return;
  }
  std::shared_ptr<NetChild> child = launched.releaseValue();
  self->process_ = child;
  self->state_ = {.running = true, .keeping = false, .report = self->state_.report, .error = std::nullopt};
  self->services_.tell(self->state_);
  self.reset();
  bool first = true;
  while (true) {
    auto next = child->next();
    std::optional<NetChild::Event> event = co_await next;
    if (!event) co_return;
    self = weak.lock();
    if (!self) co_return;
    if (event->kind == NetChild::Event::Kind::Exit) {
      self->ended(event->code);
      co_return;
    }
    // Later lines are still read, though dropped, because the exit arrives through the same
    // next().
    if (first) {
      first = false;
      auto decoded = base::decodeJson<wire::WireControlReport>(event->line, wire::WireCoding::kOptions);
      self->reported(decoded.isOk() ? std::optional(decoded.releaseValue()) : std::nullopt, keep);
    }
    self.reset();
  }
}

void ControlCheck::reported(std::optional<wire::WireControlReport> report, bool keep) {
  if (!process_ && !report) return;
  // Worked out before the report is moved below. With keep set, "available" gives false and
  // "needsConfirmation" gives true.
  const bool keeping = keep && report && report->verdict == "needsConfirmation" && process_;
  const bool readable = report.has_value();
  // A line that does not decode leaves the previous report in place and adds the error; a readable
  // one replaces the report and clears the error.
  state_ = {.running = false,
            .keeping = keeping,
            .report = readable ? std::move(report) : state_.report,
            .error = readable ? std::nullopt : std::optional<std::string>(kUnreadable)};
  services_.tell(state_);
}

void ControlCheck::ended(int code) {
  process_.reset();
  // Still running here means that no line came before the exit. After a report that is not kept
  // open both flags are false, so the exit just frees process_ and tells nothing.
  if (state_.running) {
    std::optional<std::string> error;
    if (!state_.report) error = "varnel-net이 결과 없이 끝났어요 (코드 " + std::to_string(code) + ")";
    state_ = {.running = false, .keeping = false, .report = state_.report, .error = std::move(error)};
    services_.tell(state_);
  } else if (state_.keeping) {
    state_ = {.running = false, .keeping = false, .report = state_.report, .error = std::nullopt};
    services_.tell(state_);
  }
}

void ControlCheck::stop() {
  if (!process_) return;
  // The task owns a reference to the child, so the stop goes through even if the check is
  // destroyed meanwhile.
  base::spawn(services_.executor, "control check stop", [child = process_]() -> base::Task<void> {
    auto stopping = child->stop(std::chrono::seconds(1));
    co_await stopping;
  });
}

}  // namespace varnel::kit
