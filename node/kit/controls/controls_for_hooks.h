#pragma once
// ControlsForHooks: the session controls' switches as the hook desk reaches them
// (`HookSwitches`), held weakly: once the node dropped the controls, it does nothing.
//
// Thread safety: affine to the node actor, as the controls.

#include <memory>

#include "node/kit/hooks/hook_desk.h"

namespace varnel::kit {

class SessionControls;

class ControlsForHooks final : public HookSwitches {
 public:
  explicit ControlsForHooks(std::weak_ptr<SessionControls> controls)
      : controls_(std::move(controls)) {}
  void flushSwitches(const base::Uuid& sessionID, base::Date now) override;
  void switchesSaw(const core::StatusLineInfo& status, const base::Uuid& sessionID,
                   base::Date now) override;

 private:
  std::weak_ptr<SessionControls> controls_;
};

}  // namespace varnel::kit
