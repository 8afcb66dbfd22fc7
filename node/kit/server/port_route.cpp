/*
 * Turns a method, an optional action and a JSON body into calls on PortService and an HTTP answer.
 * The open and close branches check the body's fields before they touch the service, and a refused
 * open passes on the service's own message. A method and action that match no branch fall through
 * to the last return.
 */
#include "node/kit/server/port_route.h"

#include "base/json/wire_json.h"
#include "node/kit/ports/port_finder.h"

namespace varnel::kit {

http::HTTPServer::Response portAdminAnswer(PortService& ports, const std::string& method,
                                           const std::optional<std::string>& action, const std::string& body) {
  using Response = http::HTTPServer::Response;
  using base::WireJSON;
  if (method == "GET" && !action) {
    WireJSON list = WireJSON::array();
    for (const wire::WirePort& port : ports.list()) list.push(wire::wireEncode(port, base::CodingOptions{}));
    return Response::json(list);
  }
  if (method == "POST" && action == "open") {
    auto parsed = WireJSON::parse(body);
    const WireJSON* machine = parsed.isOk() ? parsed.value()["machine"] : nullptr;
    const WireJSON* port = parsed.isOk() ? parsed.value()["port"] : nullptr;
    const WireJSON* label = parsed.isOk() ? parsed.value()["label"] : nullptr;
    const WireJSON* keep = parsed.isOk() ? parsed.value()["keep"] : nullptr;
    // A JSON null counts as left out; a value of another type, such as "keep":"yes", is refused.
    const bool labelBad = label && !label->isNull() && !label->isString();
    const bool keepBad = keep && !keep->isNull() && !keep->isBool();
    // Only presence and type are checked here: the string "3000" stops with 400, while the integer
    // 70000 goes on to the service, whose refusal becomes 409.
    if (!machine || !machine->stringValue() || !port || !port->integerValue() || labelBad || keepBad)
      return Response::text("기기(machine)와 포트(port)가 필요해요", 400);
    std::optional<std::string> labelText;
    if (label && label->stringValue()) labelText = *label->stringValue();
    auto opened = ports.open(*machine->stringValue(), *port->integerValue(), labelText,
                             keep && keep->boolValue() ? *keep->boolValue() : true);
    if (opened.isError()) return Response::text(opened.error().message, 409);
    return Response::json(wire::wireEncode(opened.value(), base::CodingOptions{}));
  }
  if (method == "POST" && action == "close") {
    auto parsed = WireJSON::parse(body);
    const WireJSON* id = parsed.isOk() ? parsed.value()["id"] : nullptr;
    if (!id || !id->stringValue()) return Response::text("닫을 포트 연결(id)이 필요해요", 400);
    // The given text is matched against a snapshot of the list, and close then gets the full id of
    // the record found.
    auto found = findPort(*id->stringValue(), ports.list());
    if (found.isError()) return Response::text(found.error().message, 404);
    // Another thread may have closed the port since the snapshot, so this can still end in 404.
    if (!ports.close(found.value().id, std::nullopt)) return Response::text("그런 포트 연결이 없어요", 404);
    // The answer is the record as it stood before closing.
    return Response::json(wire::wireEncode(found.value(), base::CodingOptions{}));
  }
  return Response::text("없는 API예요", 404);
}

}  // namespace varnel::kit
