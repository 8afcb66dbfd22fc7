// Every member of every client message given every JSON kind. A text frame comes from
// anyone who reaches the node's socket and is read before the login check, so reading must
// end in one of two ways whatever a member holds: a message of the frame's own type, or an
// error that names the member. A lenient member never fails its message.
//
// The messages are the samples of every case (each command, each decision); each member
// at every depth, and each key of the envelope's vocabulary that the message lacks, is
// given a null, a boolean, an integer, a fraction, a text, an array and an object in turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/coding.h"
#include "base/result.h"
#include "node/wire/message/client_message.h"
#include "node/wire/testdata/message_samples.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using base::WireJSON;

// One value of each JSON kind. The array and the object are not empty, so that a member
// read as a list or a record reads an element or a member of the wrong kind too.
std::vector<std::pair<const char*, WireJSON>> valuesOfEachKind() {
  WireJSON object = WireJSON::object();
  object.set("x", WireJSON::integer(1));
  return {{"null", WireJSON()},
          {"bool", WireJSON::boolean(true)},
          {"int", WireJSON::integer(7)},
          {"double", WireJSON::number(2.5)},
          {"string", WireJSON::string("x")},
          {"array", WireJSON::array({WireJSON::string("x")})},
          {"object", std::move(object)}};
}

// The members read leniently (a value that does not read is dropped), by type string.
struct LenientMember {
  std::string_view type;
  std::string_view key;
};
constexpr LenientMember kLenient[] = {
    {"focus", "have"},
    {"focus", "page"},
    {"chat.older", "limit"},
    {"workspace.remove", "discardMemos"},
    {"session.close", "discardMemos"},
    {"session.send", "files"},
    {"net.login", "session"},
    {"net.login.local", "session"},
};

bool isLenient(std::string_view type, std::string_view key) {
  return std::any_of(std::begin(kLenient), std::end(kLenient), [&](const LenientMember& m) {
    return m.type == type && m.key == key;
  });
}

// A member's place in a message: the keys and array indices from the top.
struct Step {
  std::string key;  // empty for an array element
  std::size_t index = 0;
};
using Path = std::vector<Step>;

std::string textOf(const Path& path) {
  std::string out;
  for (const Step& step : path) {
    if (step.key.empty()) {
      out += "[" + std::to_string(step.index) + "]";
    } else {
      if (!out.empty()) out += ".";
      out += step.key;
    }
  }
  return out;
}

// Every member and element below `value`, the deeper ones after their parent.
void collectPaths(const WireJSON& value, Path& prefix, std::vector<Path>& out) {
  if (const WireJSON::Object* members = value.objectValue()) {
    for (const base::WireJSONMember& member : *members) {
      prefix.push_back({member.key});
      out.push_back(prefix);
      collectPaths(member.value, prefix, out);
      prefix.pop_back();
    }
  } else if (const WireJSON::Array* elements = value.arrayValue()) {
    for (std::size_t i = 0; i < elements->size(); ++i) {
      prefix.push_back({{}, i});
      out.push_back(prefix);
      collectPaths((*elements)[i], prefix, out);
      prefix.pop_back();
    }
  }
}

// `root` with the member at `path` set to `value` (added when the last key is absent).
WireJSON replaced(WireJSON root, const Path& path, const WireJSON& value) {
  WireJSON* at = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const Step& step = path[i];
    at = step.key.empty() ? &(*at->mutableArray())[step.index] : at->find(step.key);
  }
  const Step& last = path.back();
  if (last.key.empty()) {
    (*at->mutableArray())[last.index] = value;
  } else {
    at->set(last.key, value);
  }
  return root;
}

struct Outcome {
  bool threw = false;
  std::string thrown;
  std::optional<base::Result<ClientMessage, base::DecodeError>> read;
};

Outcome readFrame(const std::string& text) {
  Outcome outcome;
  try {
    outcome.read.emplace(ClientMessage::decode(text));
  } catch (const std::exception& e) {
    outcome.threw = true;
    outcome.thrown = e.what();
  } catch (...) {
    outcome.threw = true;
    outcome.thrown = "a value that is no std::exception";
  }
  return outcome;
}

// The four members whose text outside their set makes the message unknown.
bool turnsUnknown(std::string_view type) {
  return type == "setup.run" || type == "power.keepAwake" || type == "screen.inputSource" ||
         type == "screen.permission";
}

TEST(ClientMessageMemberKinds, EachMemberOfEachMessageTakesEachKind) {
  const auto kinds = valuesOfEachKind();
  std::set<std::string> typesSeen;
  std::size_t frames = 0;
  for (const ClientMessage& sample : samples::clientMessages()) {
    if (sample.is<ClientMessage::Unknown>()) continue;
    const std::string type(sample.type());
    typesSeen.insert(type);
    const WireJSON whole = wireEncode(sample, WireCoding::kOptions);

    std::vector<Path> paths;
    Path prefix;
    collectPaths(whole, prefix, paths);
    for (std::string_view key : ClientMessage::keys()) {
      if (!whole[key]) paths.push_back({{std::string(key)}});
    }

    for (const Path& path : paths) {
      const std::string& top = path.front().key;
      for (const auto& [kind, value] : kinds) {
        SCOPED_TRACE(type + " " + textOf(path) + " := " + kind);
        const std::string text =
            MUST(base::writeJson(replaced(whole, path, value), WireCoding::kWriteOptions));
        ++frames;
        const Outcome outcome = readFrame(text);
        ASSERT_FALSE(outcome.threw) << text << " threw out of decode: " << outcome.thrown;
        const auto& read = *outcome.read;

        if (top == "type") {
          // A type that is no text fails; a text no case has is the unknown case.
          if (value.stringValue()) {
            ASSERT_TRUE(read.isOk()) << text;
            EXPECT_TRUE(read.value().is<ClientMessage::Unknown>());
            EXPECT_EQ(read.value().type(), *value.stringValue());
          } else {
            ASSERT_TRUE(read.isError()) << text;
            EXPECT_EQ(read.error().path, "type");
          }
          continue;
        }
        if (read.isError()) {
          EXPECT_FALSE(isLenient(type, top)) << text << ": " << read.error().description();
          // The error names the member it failed at, so a log line says what was wrong.
          const std::string& failedAt = read.error().path;
          EXPECT_TRUE(failedAt == top || failedAt.starts_with(top + ".") ||
                      failedAt.starts_with(top + "["))
              << text << ": " << read.error().description();
          EXPECT_FALSE(read.error().message.empty());
          continue;
        }
        const ClientMessage& message = read.value();
        EXPECT_EQ(message.type(), type) << text;
        if (message.is<ClientMessage::Unknown>()) {
          EXPECT_TRUE(turnsUnknown(type)) << text;
          EXPECT_TRUE(value.stringValue()) << text;
          continue;
        }
        // What was read writes again and reads back as itself.
        const auto written = message.encoded();
        ASSERT_TRUE(written.isOk()) << text;
        const auto again = ClientMessage::decode(written.value());
        ASSERT_TRUE(again.isOk()) << written.value() << ": " << again.error().description();
        EXPECT_EQ(again.value(), message) << written.value();
      }
    }
  }
  // Every type string of the envelope was walked.
  for (std::string_view type : ClientMessage::types()) {
    EXPECT_TRUE(typesSeen.contains(std::string(type))) << type;
  }
  EXPECT_GT(frames, 1000u);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::wire
