#pragma once
// The checks both message fuzzers make on one input, for either envelope.
//
// Any bytes may fail to decode; what decodes must then:
//   - carry the input's "type" string as its type: Unknown when no case has it, and
//     for a known type only where a member outside its fixed set of strings turns the
//     whole message into Unknown (`setOnlyTypes`);
//   - encode (nothing a parsed message holds is NaN or infinite);
//   - decode again from that encoding, and from there be a fixed point: the second
//     message equals the one decoded from its own encoding, byte for byte.
// The first message and the second may differ where reading normalises (a
// "dropped" count of 0 is kept but not written; an empty list written as absent),
// so the fixed point is asked of the second.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "fuzz/fuzz_check.h"

namespace varnel::fuzz {

template <class Message>
void checkMessage(std::string_view bytes,
                  std::initializer_list<std::string_view> setOnlyTypes = {}) {
  auto first = Message::decode(bytes);
  if (first.isError()) return;
  const Message& message = first.value();

  // The type string is the input's own, and Unknown holds exactly the unknown ones.
  auto parsed = base::WireJSON::parse(bytes);
  FUZZ_CHECK(parsed.isOk());
  const base::WireJSON* type = parsed.value()["type"];
  FUZZ_CHECK(type && type->stringValue());
  FUZZ_CHECK(message.type() == *type->stringValue());
  const auto known = Message::types();
  const bool isKnown = std::find(known.begin(), known.end(), message.type()) != known.end();
  if (message.template is<typename Message::Unknown>()) {
    FUZZ_CHECK(!isKnown || std::find(setOnlyTypes.begin(), setOnlyTypes.end(),
                                     message.type()) != setOnlyTypes.end());
  } else {
    FUZZ_CHECK(isKnown);
  }

  auto text = message.encoded();
  FUZZ_CHECK(text.isOk());
  // An Unknown writes its type alone; for a known type that may lack a required
  // member, so it need not read back.
  if (isKnown && message.template is<typename Message::Unknown>()) {
    FUZZ_CHECK(text.value() == "{\"type\":" + base::writeJson(*type).value() + "}");
    return;
  }
  auto second = Message::decode(text.value());
  FUZZ_CHECK(second.isOk());
  FUZZ_CHECK(second.value().type() == message.type());
  auto again = second.value().encoded();
  FUZZ_CHECK(again.isOk());
  FUZZ_CHECK(again.value() == text.value());
  auto third = Message::decode(again.value());
  FUZZ_CHECK(third.isOk());
  FUZZ_CHECK(third.value() == second.value());
}

}  // namespace varnel::fuzz
