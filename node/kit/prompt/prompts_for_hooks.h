#pragma once
// PromptsForHooks: the terminal prompts' watch as the hook desk reaches it (`HookPrompts`),
// held weakly: once the node dropped the prompts, it does nothing.
//
// Thread safety: affine to the node actor, as the prompts.

#include <memory>

#include "node/kit/hooks/hook_desk.h"

namespace varnel::kit {

class SessionPrompts;

class PromptsForHooks final : public HookPrompts {
 public:
  explicit PromptsForHooks(std::weak_ptr<SessionPrompts> prompts) : prompts_(std::move(prompts)) {}
  void waitHinted(const base::Uuid& sessionID, std::optional<base::Date> at) override;
  void askedOnScreen(SessionHost& host, std::vector<core::UserQuestion> questions,
                     base::Date now) override;
  void leftToTerminal(SessionHost& host, std::vector<core::UserQuestion> questions,
                      base::Date now) override;
  void answeredHere(SessionHost& host, base::Date now) override;

 private:
  std::weak_ptr<SessionPrompts> prompts_;
};

}  // namespace varnel::kit
