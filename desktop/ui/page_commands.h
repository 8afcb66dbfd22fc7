#pragma once
// The waiting page's commands and its assets.
//
// - `answerPageCommand`: the JSON answer of `node_stage`, `retry` or `ui_text`; nothing for
//   any other name (the page sees a refused call). `retry` begins a new waiting-screen run
//   through `startRun` and answers null at once.
// - `pageAsset`: the three files by their path ("/index.html", "/main.js", "/style.css"),
//   compiled into the program, with their content type.
// - `kPagePolicy`: the content security policy the pages are served with.
//
// Threading contract: pure functions apart from what `Shared` and `startRun` do; called on
// the UI thread, never blocking.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/local_node/start_flow.h"

namespace varnel::desktop {

inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'";

std::string uiTextJson(bool english);

std::optional<std::string> answerPageCommand(std::string_view command, Shared& shared,
                                             const std::function<void()>& startRun);

struct PageAsset {
  std::string_view bytes;
  std::string_view contentType;
};
std::optional<PageAsset> pageAsset(std::string_view path);

}  // namespace varnel::desktop
