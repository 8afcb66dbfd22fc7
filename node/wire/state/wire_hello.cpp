#include "node/wire/state/wire_hello.h"

#include <algorithm>

#include "base/json/record_coding.h"

namespace varnel::wire {
namespace {

using base::maybe;
using base::need;

const auto kChoiceFields = base::recordFields<WireChoice>(
    need("value", &WireChoice::value), need("title", &WireChoice::title),
    maybe("detail", &WireChoice::detail), maybe("command", &WireChoice::command));

const auto kModelFields = base::recordFields<WireModel>(
    need("id", &WireModel::id), need("title", &WireModel::title),
    maybe("detail", &WireModel::detail), need("group", &WireModel::group));

const auto kHelloFields = base::recordFields<WireHello>(
    need("nodeID", &WireHello::nodeID), need("name", &WireHello::name),
    need("os", &WireHello::os), need("version", &WireHello::version),
    need("protocolVersion", &WireHello::protocolVersion), need("home", &WireHello::home),
    need("roots", &WireHello::roots), need("models", &WireHello::models),
    need("permissionModes", &WireHello::permissionModes), need("efforts", &WireHello::efforts),
    maybe("features", &WireHello::features), maybe("viaPeer", &WireHello::viaPeer),
    maybe("onThisPC", &WireHello::onThisPC), maybe("terminalFont", &WireHello::terminalFont),
    maybe("modelCatalog", &WireHello::modelCatalog), maybe("guest", &WireHello::guest));

}  // namespace

bool WireHello::supports(std::string_view feature) const {
  return features && std::find(features->begin(), features->end(), feature) != features->end();
}

void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireChoice& out) {
  kChoiceFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireChoice& value, const base::CodingOptions& options) {
  return kChoiceFields.encode(value, options);
}
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireModel& out) {
  kModelFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireModel& value, const base::CodingOptions& options) {
  return kModelFields.encode(value, options);
}
void wireDecode(const base::WireJSON& value, const base::CodingOptions& options, WireHello& out) {
  kHelloFields.decode(value, options, out);
}
base::WireJSON wireEncode(const WireHello& value, const base::CodingOptions& options) {
  return kHelloFields.encode(value, options);
}

}  // namespace varnel::wire
