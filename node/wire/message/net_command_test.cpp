/*
 * Checks that a NetCommand keeps its type string, its JSON form and its text form in step.
 * Commands are built directly, then compared with literal strings or sent through encodeWire and
 * decodeWire and back. The tests share no state, so they can run in any order.
 */
#include "node/wire/message/net_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using N = NetCommand;

TEST(NetCommand, TypeStrings) {
  const N commands[] = {
      {N::Join{}},       {N::StartControl{}}, {N::EnableWeb{}},  {N::Login{}},
      {N::LoginLocal{}}, {N::AccountLink{}},  {N::Leave{}},      {N::StopControl{}},
      {N::Invite{}},     {N::DisableWeb{}},   {N::Logout{}},     {N::AccountConnect{}},
  };
  const std::string_view expected[] = {
      "net.join",        "net.control.start", "net.web.enable",   "net.login",
      "net.login.local", "net.account.link",  "net.leave",        "net.control.stop",
      "net.invite",      "net.web.disable",   "net.logout",       "net.account.connect",
  };
  // Stops the test on a size mismatch, since the loop uses one index for commands, expected and
  // types(), and a shorter types() would be read past its end.
  ASSERT_EQ(N::types().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(commands[i].type(), expected[i]);
    EXPECT_EQ(N::types()[i], expected[i]);
  }
}

// Alone, a command's JSON form is the whole message object, "type" included.
TEST(NetCommand, MessageObject) {
  const N command{N::AccountLink{"/p", "r"}};
  const std::string text = MUST(encodeWire(command));
  EXPECT_EQ(text, R"({"path":"/p","request":"r","type":"net.account.link"})");
  EXPECT_EQ(MUST(decodeWire<N>(text)), command);

  // An unknown name is reported at "type"; a missing "type" fails too, even though "path" is a
  // member that AccountLink has.
  const auto unknown = decodeWire<N>(R"({"type":"net.fly"})");
  ASSERT_TRUE(unknown.isError());
  EXPECT_EQ(unknown.error().path, "type");
  EXPECT_TRUE(decodeWire<N>(R"({"path":"/p"})").isError());
}

TEST(NetCommand, DescriptionHidesCredentials) {
  // Each credential contains the word "secret" and no other value does, so one search of the
  // output covers them all.
  const N commands[] = {
      {N::Join{"invite-secret"}},
      {N::EnableWeb{"cert-secret"}},
      {N::Login{"invite-secret", "me@example.com", "home", "cert-secret",
                WireAccountSession{.service = "https://s",
                                   .supabase = "https://u",
                                   .key = "key-secret",
                                   .refresh = "refresh-secret",
                                   .code = "code-secret"}}},
      {N::LoginLocal{"me@example.com",
                     WireAccountSession{.service = "https://s",
                                        .supabase = "https://u",
                                        .key = "key-secret",
                                        .code = "code-secret"}}},
  };
  for (const N& command : commands) {
    std::ostringstream out;
    out << command;
    SCOPED_TRACE(command.type());
    // Without this check an empty output would pass the search below.
    EXPECT_TRUE(out.str().starts_with(command.type()));
    EXPECT_EQ(out.str().find("secret"), std::string::npos) << out.str();
  }
  // An absent session leaves no member at all, not a null one.
  const N local{N::LoginLocal{"me@example.com", std::nullopt}};
  EXPECT_EQ(local.description(),
            R"(net.login.local {"email":"me@example.com"})");
}

}  // namespace
}  // namespace varnel::wire
