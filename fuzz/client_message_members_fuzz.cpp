// Fuzzes ClientMessage decoding member by member: the input picks a sample message of one
// case (each command, each decision), then members of it, at any depth, or keys of the
// envelope's vocabulary that it lacks, and a value of any JSON kind for each. So every run
// reads a message that a client could send, well formed but for the members changed, which
// the byte-level client_message_fuzz reaches only rarely. Whatever the members hold,
// reading ends in a message or an error (never a throw or an abort), and what is read obeys
// wire_message_check.h.
//
//   client_message_members_fuzz fuzz/corpus/client_message_members -max_total_time=30
//
// Input layout: two bytes pick the sample; then, while bytes remain, one byte picks the
// member and the next bytes build its value (first byte: the kind, then what the kind
// needs: a length, characters, digits, elements).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/wire_message_check.h"
#include "node/wire/message/client_message.h"
#include "node/wire/testdata/message_samples.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace {

using varnel::base::WireJSON;
using varnel::wire::ClientMessage;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t word() {
    std::uint64_t out = 0;
    for (int i = 0; i < 8; ++i) out = out << 8 | byte();
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Texts that members hold on the wire: raw values of the enumerations, a UUID, near
// misses, and what breaks careless readers (an empty text, a NUL, a lone surrogate's bytes).
constexpr std::string_view kTexts[] = {
    "",       "x",          "allow",        "answers", "approvePlan", "keepPlanning", "terminal",
    "write",  "read",       "next",         "install", "login",       "loginConsole", "logout",
    "recheck", "always",    "never",        "screenRecording",        "accessibility",
    "local",  "network",    "11111111-2222-3333-4444-555555555555",   "11111111-2222-3333-4444",
    std::string_view("a\0b", 3),            "\xed\xa0\x80",           "Allow",        "auth"};

WireJSON valueOf(Bytes& in, int depth) {
  switch (in.byte() % 9) {
    case 0:
      return WireJSON();
    case 1:
      return WireJSON::boolean(in.byte() & 1);
    case 2:
      return WireJSON::integer(static_cast<std::int64_t>(in.word()));
    case 3: {
      const std::uint64_t bits = in.word();
      double number = 0;
      std::memcpy(&number, &bits, sizeof number);
      // A JSON text holds no NaN or infinity.
      if (!(number == number) || number - number != 0) number = 0.5;
      return WireJSON::number(number);
    }
    case 4:
      return WireJSON::string(std::string(kTexts[in.byte() % std::size(kTexts)]));
    case 5: {
      std::string text;
      for (std::size_t n = in.byte() % 24; n > 0 && !in.empty(); --n) {
        text.push_back(static_cast<char>(in.byte()));
      }
      return WireJSON::string(std::move(text));
    }
    case 6: {
      WireJSON::Array elements;
      if (depth < 4) {
        for (std::size_t n = in.byte() % 4; n > 0 && !in.empty(); --n) {
          elements.push_back(valueOf(in, depth + 1));
        }
      }
      return WireJSON::array(std::move(elements));
    }
    case 7: {
      WireJSON object = WireJSON::object();
      if (depth < 4) {
        const auto keys = ClientMessage::keys();
        for (std::size_t n = in.byte() % 4; n > 0 && !in.empty(); --n) {
          object.set(std::string(keys[in.byte() % keys.size()]), valueOf(in, depth + 1));
        }
      }
      return object;
    }
    default:
      return WireJSON::integer(in.byte() % 4);
  }
}

// The places in `value` a change can go: each member and element (by pointer into `value`),
// then in each object each vocabulary key it lacks (by the object and the key). The first
// place of a message is its first member, so a seed can name it.
struct Place {
  WireJSON* value = nullptr;  // an existing member or element
  WireJSON* object = nullptr;
  std::string_view key;  // with `object`: a key to add
};

void collectPlaces(WireJSON& value, std::vector<Place>& out) {
  if (WireJSON::Object* members = value.mutableObject()) {
    for (auto& member : *members) {
      out.push_back({&member.value});
      collectPlaces(member.value, out);
    }
    for (std::string_view key : ClientMessage::keys()) {
      if (!value[key]) out.push_back({nullptr, &value, key});
    }
  } else if (WireJSON::Array* elements = value.mutableArray()) {
    for (WireJSON& element : *elements) {
      out.push_back({&element});
      collectPlaces(element, out);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<WireJSON> samples = [] {
    std::vector<WireJSON> out;
    for (const ClientMessage& m : varnel::wire::samples::clientMessages()) {
      out.push_back(wireEncode(m, varnel::wire::WireCoding::kOptions));
    }
    return out;
  }();
  Bytes in(data, size);
  const std::size_t pick = (std::size_t{in.byte()} << 8 | in.byte()) % samples.size();
  WireJSON message = samples[pick];
  // A handful of changes: each one rebuilds the places, as a change may add or drop some.
  for (int changes = 0; changes < 6 && !in.empty(); ++changes) {
    std::vector<Place> places;
    collectPlaces(message, places);
    if (places.empty()) break;
    const Place place = places[(std::size_t{in.byte()} << 8 | in.byte()) % places.size()];
    WireJSON value = valueOf(in, 0);
    if (place.value) {
      *place.value = std::move(value);
    } else {
      place.object->set(std::string(place.key), std::move(value));
    }
  }
  auto text = varnel::base::writeJson(message, varnel::wire::WireCoding::kWriteOptions);
  FUZZ_CHECK(text.isOk());
  const std::string& bytes = text.value();
  varnel::fuzz::checkMessage<ClientMessage>(
      bytes, {"setup.run", "power.keepAwake", "screen.inputSource", "screen.permission"});
  if (auto read = ClientMessage::decode(bytes); read.isOk()) {
    FUZZ_CHECK(read.value().description().starts_with(read.value().type()));
  } else {
    FUZZ_CHECK(!read.error().description().empty());
  }
  return 0;
}
