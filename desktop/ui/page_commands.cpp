/*
 * Answers the waiting page's commands with JSON text and finds its compiled-in files by path. Both
 * lookups compare exactly and return nothing for an unknown name, leaving the refusal to the
 * caller.
 */
#include "desktop/ui/page_commands.h"

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "desktop/i18n/i18n.h"
#include "desktop/ui/page_assets.h"

namespace varnel::desktop {

std::string uiTextJson(bool english) {
  const PageTexts& t = pageTexts(english);
  base::WireJSON value = base::WireJSON::object();
  value.set("lang", base::WireJSON::string(std::string(t.lang)));
  value.set("tagline", base::WireJSON::string(std::string(t.tagline)));
  value.set("finding", base::WireJSON::string(std::string(t.finding)));
  value.set("opening", base::WireJSON::string(std::string(t.opening)));
  value.set("retry", base::WireJSON::string(std::string(t.retry)));
  // Keys keep the order of the `set` calls above, so "lang" comes first; the test compares the
  // text literally.
  return base::writeJson(value, {.keyOrder = base::KeyOrder::AsWritten}).value();
}

std::optional<std::string> answerPageCommand(std::string_view command, Shared& shared,
                                             const std::function<void()>& startRun) {
  if (command == "node_stage") return stageJson(shared.stage());
  if (command == "ui_text") return uiTextJson(shared.english());
  if (command == "retry") {
    startRun();
    // This is the JSON value null, a successful answer, unlike the `nullopt` of an unknown
    // command.
    return std::string("null");
  }
  return std::nullopt;
}

// The result only views the compiled-in bytes. A path with a query, such as "/main.js?v=1",
// doesn't match.
std::optional<PageAsset> pageAsset(std::string_view path) {
  if (path == "/index.html" || path == "/")
    return PageAsset{kIndexHtml, "text/html; charset=utf-8"};
  if (path == "/main.js") return PageAsset{kMainJs, "text/javascript; charset=utf-8"};
  if (path == "/style.css") return PageAsset{kStyleCss, "text/css; charset=utf-8"};
  return std::nullopt;
}

}  // namespace varnel::desktop
