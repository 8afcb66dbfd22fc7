#pragma once
// Shared by the client message tests: tables of messages read from JSON text and
// of messages written to it.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "base/uuid.h"
#include "node/wire/message/client_message.h"

namespace varnel::wire::client_message_test {

// UUIDs whose canonical text is the same in either letter case.
inline constexpr std::string_view kSessionText = "11111111-2222-3333-4444-555555555555";
inline constexpr std::string_view kOtherText = "99999999-8888-7777-6666-555555555555";
inline const base::Uuid kSession = *base::Uuid::parse(kSessionText);
inline const base::Uuid kOther = *base::Uuid::parse(kOtherText);

struct ReadCase {
  const char* name;
  std::string json;
  std::optional<ClientMessage> expected;  // nothing: the message fails to read
};

inline void expectReads(std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = ClientMessage::decode(c.json);
    if (!c.expected) {
      EXPECT_TRUE(decoded.isError()) << decoded.value();
      continue;
    }
    ASSERT_TRUE(decoded.isOk()) << decoded.error().description();
    EXPECT_EQ(decoded.value(), *c.expected);
  }
}

struct WriteCase {
  const char* name;
  ClientMessage message;
  std::string json;  // exactly what encoded() gives
};

// Each message is written as its JSON text and reads back equal.
inline void expectWrites(std::span<const WriteCase> cases) {
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoded = c.message.encoded();
    ASSERT_TRUE(encoded.isOk());
    EXPECT_EQ(encoded.value(), c.json);
    const auto decoded = ClientMessage::decode(c.json);
    ASSERT_TRUE(decoded.isOk()) << decoded.error().description();
    EXPECT_EQ(decoded.value(), c.message);
  }
}

// The error of a message that fails to read; an empty error when it reads.
inline base::DecodeError failureOf(std::string_view json) {
  const auto decoded = ClientMessage::decode(json);
  return decoded.isError() ? decoded.error() : base::DecodeError{};
}

}  // namespace varnel::wire::client_message_test
