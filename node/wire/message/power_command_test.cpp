/*
 * Tests how power commands are read, written and printed, and that the password stays out of
 * texts, error messages and abandoned memory. Two helpers play the client envelope:
 * readSetupMessage parses a message and passes it to fromSetup, and writeSetupMessage joins
 * setupType and encodeSetup into JSON text. Table-driven tests send messages through both and
 * compare the results. The memory test decodes with ClientMessage itself, because it follows the
 * password through moves of the whole message.
 */
#include "node/wire/message/power_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <sstream>

#include "node/wire/message/client_message.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

// What the client envelope does with a setup-related message: read "type", hand the
// whole object over.
base::Result<PowerCommand, base::DecodeError> readSetupMessage(std::string_view text) {
  auto parsed = WireJSON::parse(text);
  // Text that does not parse gives an error with an empty path, so callers see both kinds of
  // failure through the same Result.
  if (parsed.isError()) return base::DecodeError{{}, "not JSON"};
  try {
    const base::ObjectReader reader(parsed.value(), WireCoding::kOptions);
    const auto type = reader.need<std::string>("type");
    // Checks the precondition of fromSetup, which would read a type outside the set as
    // LockOnStart.
    EXPECT_TRUE(PowerCommand::setupTypes().contains(type));
    return PowerCommand::fromSetup(type, reader);
  } catch (const base::DecodeFailure& failure) {
    return failure.error();
  }
}

// The envelope's writing: "type" from setupType(), then encodeSetup().
std::string writeSetupMessage(const PowerCommand& command) {
  base::ObjectWriter writer(WireCoding::kOptions);
  const std::optional<std::string_view> type = command.setupType();
  EXPECT_TRUE(type.has_value());
  // Put first, yet the finished text has its members in alphabetical order, so "autoLogin" and
  // "on" come before "type" in the expected strings.
  if (type) writer.put("type", std::string(*type));
  EXPECT_TRUE(command.encodeSetup(writer));
  auto text = base::writeJson(writer.finish(), WireCoding::kWriteOptions);
  // A failed write gives an empty string, which equals none of the expected texts, so the
  // comparison in the caller fails.
  return text.isOk() ? text.value() : std::string();
}

TEST(PowerCommand, SetupTypes) {
  EXPECT_EQ(PowerCommand::setupTypes(),
            (std::set<std::string, std::less<>>{"power.setup", "power.lockOnStart",
                                                "power.autoLogin.off"}));
  struct Case {
    PowerCommand command;
    std::optional<std::string_view> type;
  };
  // One row for each case of the variant; the three with a type must match the set checked above.
  const Case cases[] = {
      {{PowerCommand::Wake{"m-1"}}, std::nullopt},
      {{PowerCommand::KeepAwake{WirePower::KeepAwake::Off}}, std::nullopt},
      {{PowerCommand::AllowRemote{true}}, std::nullopt},
      {{PowerCommand::Setup{}}, "power.setup"},
      {{PowerCommand::LockOnStart{true}}, "power.lockOnStart"},
      {{PowerCommand::Sleep{}}, std::nullopt},
      {{PowerCommand::Restart{}}, std::nullopt},
      {{PowerCommand::Shutdown{}}, std::nullopt},
      {{PowerCommand::DisableAutoLogin{}}, "power.autoLogin.off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.description());
    EXPECT_EQ(c.command.setupType(), c.type);
    if (c.type) {
      // Ties the two functions together: a type that setupType returns must also be one the
      // envelope recognises when reading.
      EXPECT_TRUE(PowerCommand::setupTypes().contains(*c.type));
    }
  }
}

TEST(PowerCommand, ReadsSetupRelatedMessages) {
  struct Case {
    const char* text;
    std::optional<PowerCommand> want;  // nothing: the message fails to read
    const char* rewritten;             // the envelope's writing of the result
  };
  // Null counts as absent for the optional members "autoLogin" and "lockOnStart", but fails for
  // the required "on". An empty password is accepted, while a missing one is not. The "on":5 of
  // the last row is ignored, since DisableAutoLogin reads no members.
  const Case cases[] = {
      {R"({"type":"power.setup"})", PowerCommand{PowerCommand::Setup{}},
       R"({"type":"power.setup"})"},
      {R"({"type":"power.setup","autoLogin":null})", PowerCommand{PowerCommand::Setup{}},
       R"({"type":"power.setup"})"},
      {R"({"type":"power.setup","autoLogin":{"password":"pw"}})",
       PowerCommand{PowerCommand::Setup{AutoLoginRequest{"pw", true}}},
       R"({"autoLogin":{"lockOnStart":true,"password":"pw"},"type":"power.setup"})"},
      {R"({"type":"power.setup","autoLogin":{"password":"pw","lockOnStart":null}})",
       PowerCommand{PowerCommand::Setup{AutoLoginRequest{"pw", true}}},
       R"({"autoLogin":{"lockOnStart":true,"password":"pw"},"type":"power.setup"})"},
      {R"({"type":"power.setup","autoLogin":{"password":"","lockOnStart":false}})",
       PowerCommand{PowerCommand::Setup{AutoLoginRequest{"", false}}},
       R"({"autoLogin":{"lockOnStart":false,"password":""},"type":"power.setup"})"},
      {R"({"type":"power.setup","autoLogin":{}})", std::nullopt, nullptr},
      {R"({"type":"power.setup","autoLogin":{"password":7}})", std::nullopt, nullptr},
      {R"({"type":"power.setup","autoLogin":{"password":"pw","lockOnStart":"yes"}})", std::nullopt,
       nullptr},
      {R"({"type":"power.setup","autoLogin":"pw"})", std::nullopt, nullptr},
      {R"({"type":"power.lockOnStart","on":false})", PowerCommand{PowerCommand::LockOnStart{false}},
       R"({"on":false,"type":"power.lockOnStart"})"},
      {R"({"type":"power.lockOnStart"})", std::nullopt, nullptr},
      {R"({"type":"power.lockOnStart","on":null})", std::nullopt, nullptr},
      {R"({"type":"power.lockOnStart","on":"true"})", std::nullopt, nullptr},
      {R"({"type":"power.autoLogin.off","on":5})", PowerCommand{PowerCommand::DisableAutoLogin{}},
       R"({"type":"power.autoLogin.off"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = readSetupMessage(c.text);
    // An assertion, because the lines below take the value of a read that must have succeeded.
    ASSERT_EQ(read.isOk(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ(read.value(), *c.want);
    // Compares with the normal form, not the input: a null "autoLogin" disappears and a defaulted
    // "lockOnStart" is spelled out.
    EXPECT_EQ(writeSetupMessage(read.value()), c.rewritten);
  }
}

TEST(PowerCommand, EncodeSetupWritesNothingForPlainCommands) {
  const PowerCommand plain[] = {
      {PowerCommand::Wake{"m-1"}},        {PowerCommand::KeepAwake{WirePower::KeepAwake::Always}},
      {PowerCommand::AllowRemote{false}}, {PowerCommand::Sleep{}},
      {PowerCommand::Restart{}},          {PowerCommand::Shutdown{}},
  };
  for (const PowerCommand& command : plain) {
    SCOPED_TRACE(command.description());
    base::ObjectWriter writer(WireCoding::kOptions);
    EXPECT_FALSE(command.encodeSetup(writer));
    // The writer must be untouched as well, so that a caller who gets false can still write the
    // command's members itself.
    EXPECT_EQ(writer.finish(), WireJSON::object());
  }
  base::ObjectWriter writer(WireCoding::kOptions);
  // This command also leaves the object empty but returns true, so only the return value tells it
  // from a plain command.
  EXPECT_TRUE(PowerCommand{PowerCommand::DisableAutoLogin{}}.encodeSetup(writer));
  EXPECT_EQ(writer.finish(), WireJSON::object());
}

TEST(AutoLoginRequest, TextFormNeverShowsThePassword) {
  // Covers an empty and a one-letter text, quotes and slashes, non-ASCII bytes, and a text too
  // long for a string's inline buffer.
  const char* passwords[] = {"hunter2",
                             "",
                             "p",
                             "p@ss/w0rd\"quoted",
                             "비밀번호123!",
                             "a very long password that does not fit in a small string"};
  for (const char* password : passwords) {
    // Names the password by its length in bytes, 7 for "hunter2", so that a failure message does
    // not print it.
    SCOPED_TRACE(testing::Message() << "password #" << std::strlen(password));
    for (bool lock : {true, false}) {
      const AutoLoginRequest request{password, lock};
      // Spelled out instead of built from kTextOpening and kTextClosing, so a change to those
      // constants makes the comparison fail.
      const std::string want = std::string("AutoLoginRequest(lockOnStart: ") +
                               (lock ? "true" : "false") + ", password: \u2026)";
      EXPECT_EQ(request.description(), want);
      std::ostringstream streamed;
      streamed << request;
      EXPECT_EQ(streamed.str(), want);
      // What a failing test would print, and what a log line of the command shows.
      // (Without a printer of its own, a test failure would dump the raw bytes, and with
      // them the password.)
      EXPECT_EQ(testing::PrintToString(request), want);
      const PowerCommand command{PowerCommand::Setup{request}};
      std::ostringstream commandStreamed;
      commandStreamed << command;
      // The search proves nothing for the two shortest entries: an empty string is found in any
      // text, and "p" occurs in the word "password" itself.
      if (std::strlen(password) > 1) {
        EXPECT_EQ(command.description().find(password), std::string::npos);
        EXPECT_EQ(commandStreamed.str().find(password), std::string::npos);
        EXPECT_EQ(testing::PrintToString(command).find(password), std::string::npos);
        // The case and the variant alone print through the same text form (a byte dump
        // would show the password in hexadecimal, which no search for it finds).
        const std::string setupText = "PowerCommand.setup(" + want + ")";
        EXPECT_EQ(testing::PrintToString(PowerCommand::Setup{request}), setupText);
        // Searches instead of comparing, because the test library's variant printer puts words of
        // its own around the value.
        EXPECT_NE(testing::PrintToString(command.value).find(setupText), std::string::npos)
            << testing::PrintToString(command.value);
      }
    }
  }
  EXPECT_EQ(testing::PrintToString(SecretText("hunter2")), "\u2026");
  EXPECT_EQ(AutoLoginRequest::kTextOpening, "AutoLoginRequest(lockOnStart: ");
  EXPECT_EQ(AutoLoginRequest::kTextClosing, ", password: \u2026)");
}

// The password is valid and is read before "lockOnStart" fails, so the error arises while the
// password is already in hand. The path joins the outer and inner member names.
TEST(AutoLoginRequest, ReadingFailuresDoNotQuoteThePassword) {
  auto read = readSetupMessage(
      R"({"type":"power.setup","autoLogin":{"password":"hunter2","lockOnStart":"x"}})");
  ASSERT_TRUE(read.isError());
  EXPECT_EQ(read.error().path, "autoLogin.lockOnStart");
  EXPECT_EQ(read.error().description().find("hunter2"), std::string::npos);
}

// The node decodes a client's "power.setup" and moves the message on (out of the decoding's
// result, into the client's inbox, to the power area) before the password reaches locked
// memory. A short password lives inside the message object itself: every message it
// passed through, moved from or destroyed, must hold zeros where its bytes were.
TEST(AutoLoginRequest, ADecodedPasswordLeavesNoCopyBehind) {
  // A string moved from writes its end mark over the first byte alone.
  auto holdsPassword = [](const void* bytes, std::size_t size) {
    // The view is given an explicit size, so zero bytes inside the object do not end the search
    // early.
    return std::string_view(static_cast<const char*>(bytes), size).find("unter2") != std::string_view::npos;
  };
  auto decoded = ClientMessage::decode(R"({"type":"power.setup","autoLogin":{"password":"hunter2"}})");
  ASSERT_TRUE(decoded.isOk());
  // Raw storage outlives the objects built in it, so the bytes can be examined after a destructor
  // has run. The alignment is what placement new requires, and each object must be destroyed by
  // hand.
  alignas(ClientMessage) unsigned char firstAt[sizeof(ClientMessage)];
  alignas(ClientMessage) unsigned char takenAt[sizeof(ClientMessage)];
  auto* first = new (firstAt) ClientMessage(decoded.releaseValue());
  // Scans only the object's own bytes. That is enough because seven characters fit the inline
  // buffer of the usual std::string implementations; a longer password would sit on the heap, out
  // of view of this search.
  EXPECT_FALSE(holdsPassword(&decoded, sizeof decoded)) << "the decoding's result, moved from";
  auto* taken = new (takenAt) ClientMessage(std::move(*first));
  const auto* power = taken->as<ClientMessage::Power>();
  ASSERT_NE(power, nullptr);
  const auto* setup = std::get_if<PowerCommand::Setup>(&power->command.value);
  ASSERT_TRUE(setup && setup->autoLogin);
  // Proves that the password really arrived in the second message; otherwise the searches that
  // find nothing would pass for a password that was never there.
  ASSERT_EQ(setup->autoLogin->password.text(), "hunter2");
  EXPECT_FALSE(holdsPassword(firstAt, sizeof firstAt)) << "a message moved from";
  first->~ClientMessage();
  EXPECT_FALSE(holdsPassword(firstAt, sizeof firstAt)) << "a message moved from, then destroyed";
  taken->~ClientMessage();
  // Here the password was live until the destructor ran, so this checks the wipe in ~SecretText,
  // whereas the checks on the first message cover the wipe after a move.
  EXPECT_FALSE(holdsPassword(takenAt, sizeof takenAt)) << "the message that held it, destroyed";
}

TEST(PowerCommand, DescriptionsNameTheCase) {
  EXPECT_EQ(PowerCommand{PowerCommand::Wake{"m-1"}}.description(),
            "PowerCommand.wake(machine: m-1)");
  EXPECT_EQ(PowerCommand{PowerCommand::KeepAwake{WirePower::KeepAwake::Always}}.description(),
            "PowerCommand.keepAwake(always)");
  // A Setup without a request prints "nil", which keeps it distinct from one that carries a
  // request with an empty password.
  EXPECT_EQ(PowerCommand{PowerCommand::Setup{}}.description(), "PowerCommand.setup(nil)");
  const PowerCommand withRequest{PowerCommand::Setup{AutoLoginRequest{"x", false}}};
  EXPECT_EQ(withRequest.description(),
            "PowerCommand.setup(AutoLoginRequest(lockOnStart: false, password: \u2026))");
  EXPECT_EQ(PowerCommand{PowerCommand::DisableAutoLogin{}}.description(),
            "PowerCommand.disableAutoLogin");
}

}  // namespace
}  // namespace varnel::wire
