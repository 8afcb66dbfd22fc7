// wire_golden: the C++ half of the cross-language check of the wire's JSON form
// (wire_golden.py drives it).
//
//   wire_golden write DIR    writes DIR/server.jsonl and DIR/client.jsonl (one encoded
//                            message of every case a line) and DIR/types.json (every
//                            type string each envelope reads); fails when a type
//                            string has no message
//   wire_golden check DIR    reads DIR/<side>.jsonl and DIR/<side>.variants.json (the
//                            same messages spelled differently) and fails unless every
//                            line and every variant decodes to the same message, which
//                            writes back exactly the original line
//   wire_golden corpus DIR   writes each message to its own file under DIR/server and
//                            DIR/client (seed corpora for the fuzzers) and a libFuzzer
//                            dictionary of every type string and member name,
//                            DIR/wire_message.dict
//
// Output goes to stdout; failures are listed on stderr, exit status 1.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "node/wire/testdata/message_samples.h"

namespace {

using varnel::base::WireJSON;
using varnel::wire::ClientMessage;
using varnel::wire::ServerMessage;
namespace samples = varnel::wire::samples;
namespace fs = std::filesystem;

// Shared by every mode and only ever raised; each mode turns a nonzero count into exit status 1
// when it ends, so one run can list several failures.
int failures = 0;

// Records the failure and returns. The run goes on, so the caller must skip whatever depends on
// the failed value.
void fail(const std::string& what) {
  std::cerr << "FAIL " << what << "\n";
  ++failures;
}

std::string readFile(const fs::path& path) {
  // Binary mode here and in writeFile keeps line ends untranslated, which matters because the
  // check compares text byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are dropped, so a position in the result counts non-empty lines only; the "line"
    // of a variant entry is such a position.
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A message that does not encode is reported and left out, so the result can be shorter than the
// input and later texts move up one place.
template <class Message>
std::vector<std::string> encodedAll(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& message : messages) {
    auto text = message.encoded();
    if (text.isError()) {
      fail(std::string(message.type()) + ": " + text.error().message);
      continue;
    }
    out.push_back(text.value());
  }
  return out;
}

// The result holds views, not copies, so keep the messages alive and unchanged while it is in use.
template <class Message>
std::vector<std::string_view> typesOf(const std::vector<Message>& messages) {
  std::vector<std::string_view> out;
  for (const Message& message : messages) out.push_back(message.type());
  return out;
}

WireJSON stringArray(std::span<const std::string_view> texts) {
  WireJSON::Array elements;
  for (std::string_view text : texts) elements.push_back(WireJSON::string(std::string(text)));
  return WireJSON::array(std::move(elements));
}

template <class Message>
void checkCoverage(std::string_view side, const std::vector<Message>& messages) {
  const std::vector<std::string_view> carried = typesOf(messages);
  for (std::string_view type : samples::uncoveredTypes(Message::types(), carried)) {
    fail(std::string(side) + ": no message of type \"" + std::string(type) + "\"");
  }
}

int write(const fs::path& dir) {
  const auto server = samples::serverMessages();
  const auto client = samples::clientMessages();
  // Coverage is judged on the messages, not on the encoded lines: a type whose only message fails
  // to encode passes here and is reported by encodedAll instead.
  checkCoverage("server", server);
  checkCoverage("client", client);
  std::string serverText, clientText;
  for (const std::string& line : encodedAll(server)) serverText += line + "\n";
  for (const std::string& line : encodedAll(client)) clientText += line + "\n";
  writeFile(dir / "server.jsonl", serverText);
  writeFile(dir / "client.jsonl", clientText);
  const WireJSON types = WireJSON::object({{"server", stringArray(ServerMessage::types())},
                                           {"client", stringArray(ClientMessage::types())}});
  writeFile(dir / "types.json", varnel::base::writeJson(types).value());
  std::cout << server.size() << " server and " << client.size() << " client messages\n";
  return failures == 0 ? 0 : 1;
}

// Works in two passes. The first decodes each original line into decoded; the second looks up each
// variant's original by index in both vectors, so the two must stay equal in length and order.
template <class Message>
void checkSide(const fs::path& dir, std::string_view side) {
  const std::vector<std::string> originals = lines(readFile(dir / (std::string(side) + ".jsonl")));
  std::vector<Message> decoded;
  for (std::size_t i = 0; i < originals.size(); ++i) {
    const std::string where = std::string(side) + " line " + std::to_string(i + 1);
    auto message = Message::decode(originals[i]);
    if (message.isError()) {
      fail(where + ": " + message.error().description());
      // A default-built message holds the place of a line that did not decode. Without it, a
      // failure on the first of three lines would leave the second line's message at index 0, and
      // variants would be compared with the wrong message.
      decoded.emplace_back();
      continue;
    }
    auto again = message.value().encoded();
    if (again.isError() || again.value() != originals[i]) {
      fail(where + ": writes back as " + (again.isOk() ? again.value() : again.error().message));
    }
    decoded.push_back(std::move(message.value()));
  }

  const std::string variantsText = readFile(dir / (std::string(side) + ".variants.json"));
  auto variants = WireJSON::parse(variantsText);
  if (variants.isError() || !variants.value().isArray()) {
    fail(std::string(side) + ".variants.json does not read");
    return;
  }
  std::size_t checked = 0;
  for (const WireJSON& variant : *variants.value().arrayValue()) {
    const WireJSON* line = variant["line"];
    const WireJSON* form = variant["form"];
    const WireJSON* text = variant["text"];
    // The null tests come first because the calls after them go through these pointers.
    if (!line || !form || !text || !line->integerValue() || !text->stringValue() ||
        !form->stringValue()) {
      fail(std::string(side) + ": a variant entry without line, form or text");
      continue;
    }
    const std::size_t index = static_cast<std::size_t>(*line->integerValue());
    const std::string where = std::string(side) + " line " + std::to_string(index + 1) + " (" +
                              *form->stringValue() + ")";
    if (index >= originals.size()) {
      fail(where + ": no such line");
      continue;
    }
    auto message = Message::decode(*text->stringValue());
    if (message.isError()) {
      fail(where + ": " + message.error().description());
      continue;
    }
    // A mismatch does not skip the entry, so the write-back test below still runs and one variant
    // can add two failures.
    if (!(message.value() == decoded[index])) fail(where + ": decodes to another message");
    auto again = message.value().encoded();
    // The comparison is with the original line, not with the variant's own text: however a variant
    // is spelled, writing it must give the one original form.
    if (again.isError() || again.value() != originals[index]) {
      fail(where + ": writes back as " + (again.isOk() ? again.value() : again.error().message));
    }
    // Counts the entries that decoded, including those that then failed a comparison; entries
    // dropped by a continue above are not counted.
    ++checked;
  }
  std::cout << side << ": " << originals.size() << " lines, " << checked << " variants\n";
}

int check(const fs::path& dir) {
  checkSide<ServerMessage>(dir, "server");
  checkSide<ClientMessage>(dir, "client");
  return failures == 0 ? 0 : 1;
}

template <class Message>
void writeCorpus(const fs::path& dir, const std::vector<Message>& messages) {
  fs::create_directories(dir);
  const std::vector<std::string> texts = encodedAll(messages);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string number = std::to_string(i);
    // Pads to three digits so that names sort in message order: 7 gives "007" and 42 gives "042".
    // The size test keeps the unsigned subtraction from wrapping once a number has four digits,
    // and 1000 stays "1000".
    number.insert(0, number.size() < 3 ? 3 - number.size() : 0, '0');
    writeFile(dir / ("golden-" + number + ".json"), texts[i]);
  }
}

std::string dictionary() {
  std::set<std::string_view> words;
  // The set merges words that both envelopes share and sorts them, so the dictionary has no
  // duplicates and comes out in a stable order. The braced list compiles only while all four calls
  // return the same type.
  for (auto list : {ServerMessage::types(), ServerMessage::keys(), ClientMessage::types(),
                    ClientMessage::keys()}) {
    words.insert(list.begin(), list.end());
  }
  std::string out;
  for (std::string_view word : words) {
    // Writing the word as a JSON string adds the double quotes a libFuzzer dictionary entry needs,
    // so auth becomes "auth" on a line of its own.
    out += varnel::base::writeJson(WireJSON::string(std::string(word))).value() + "\n";
  }
  return out;
}

int corpus(const fs::path& dir) {
  // Runs before the dictionary is written because writeCorpus creates its directory together with
  // missing parents, which brings DIR itself into being.
  writeCorpus(dir / "server", samples::serverMessages());
  writeCorpus(dir / "client", samples::clientMessages());
  writeFile(dir / "wire_message.dict", dictionary());
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: wire_golden write|check|corpus DIR\n";
    // Status 2 marks a wrong call, distinct from the 1 of a failed run.
    return 2;
  }
  const std::string_view mode = argv[1];
  const fs::path dir = argv[2];
  if (mode == "write") return write(dir);
  if (mode == "check") return check(dir);
  if (mode == "corpus") return corpus(dir);
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
