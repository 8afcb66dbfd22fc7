// Client messages about the device network, power, ports, shells, node settings,
// setup, the control-PC check, usage and command suggestions.

#include <gtest/gtest.h>

#include "node/wire/message/client_message.h"
#include "node/wire/message/client_message_test_support.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using namespace client_message_test;
using M = ClientMessage;
using N = NetCommand;
using P = PowerCommand;

// Session id text for the raw JSON of the workspace cases. It has to be the text form of kSession,
// which the expected records hold.
const std::string S(kSessionText);

// The sign-in record shared by the login cases. It and kSignInJSON describe the same four values,
// so a change to one needs the same change in the other.
const WireAccountSession kSignIn{.service = "https://app.example.com",
                                 .supabase = "https://auth.example.com",
                                 .key = "k",
                                 .refresh = "r"};
// Keys are in alphabetical order, because this text is also spliced into expected output, which is
// compared as text.
constexpr const char* kSignInJSON =
    R"({"key":"k","refresh":"r","service":"https://app.example.com","supabase":"https://auth.example.com"})";

// Every net command travels in the single Net case. In the expected values, the outer braces build
// Net and the inner ones the NetCommand around the command itself.
TEST(ClientMessageMachine, NetCommands) {
  // These cases show which members are written when nothing was set. A default control start still
  // writes its scope as "local" but leaves out the url, and a login without certificate or sign-in
  // has neither key. The account link lists its path before its request, so the two texts must not
  // be swapped.
  const WriteCase writes[] = {
      {"control start writes its scope always", M::Net{{N::StartControl{}}},
       R"({"scope":"local","type":"net.control.start"})"},
      {"control start on the internet", M::Net{{N::StartControl{"https://c/x", WireNet::Scope::Internet}}},
       R"({"scope":"internet","type":"net.control.start","url":"https://c/x"})"},
      {"join", M::Net{{N::Join{"varnel1.abc"}}}, R"({"invite":"varnel1.abc","type":"net.join"})"},
      {"login without certificate and sign-in",
       M::Net{{N::Login{"i", "me@example.com", "home", std::nullopt, std::nullopt}}},
       R"({"email":"me@example.com","invite":"i","network":"home","type":"net.login"})"},
      {"login", M::Net{{N::Login{"i", "me@example.com", "home", "c", kSignIn}}},
       R"({"cert":"c","email":"me@example.com","invite":"i","network":"home","session":)" +
           std::string(kSignInJSON) + R"(,"type":"net.login"})"},
      {"account link", M::Net{{N::AccountLink{"/billing", "r1"}}},
       R"({"path":"/billing","request":"r1","type":"net.account.link"})"},
      {"leave", M::Net{{N::Leave{}}}, R"({"type":"net.leave"})"},
      {"account connect", M::Net{{N::AccountConnect{}}}, R"({"type":"net.account.connect"})"},
  };
  expectWrites(writes);

  // Members differ in how strict they are. A scope given as another text, such as "INTERNET",
  // falls back to local, but a number fails the message. The sign-in of a local login is lenient:
  // 7, or an object lacking key and refresh, is dropped and the login still reads. A certificate
  // of the wrong kind, by contrast, fails the whole login.
  const ReadCase reads[] = {
      {"control start alone", R"({"type":"net.control.start"})", M::Net{{N::StartControl{}}}},
      {"a scope in capitals is local", R"({"type":"net.control.start","scope":"INTERNET"})",
       M::Net{{N::StartControl{}}}},
      {"exactly internet", R"({"type":"net.control.start","scope":"internet"})",
       M::Net{{N::StartControl{std::nullopt, WireNet::Scope::Internet}}}},
      {"a scope that is no text", R"({"type":"net.control.start","scope":1})", std::nullopt},
      {"a url that is no text", R"({"type":"net.control.start","url":{}})", std::nullopt},
      {"local login with a sign-in that does not read",
       R"({"type":"net.login.local","email":"me@example.com","session":7})",
       M::Net{{N::LoginLocal{"me@example.com", std::nullopt}}}},
      {"local login with a sign-in missing its key",
       R"({"type":"net.login.local","email":"e","session":{"service":"s","supabase":"u"}})",
       M::Net{{N::LoginLocal{"e", std::nullopt}}}},
      {"local login with a sign-in",
       R"({"type":"net.login.local","email":"e","session":)" + std::string(kSignInJSON) + "}",
       M::Net{{N::LoginLocal{"e", kSignIn}}}},
      {"local login without email", R"({"type":"net.login.local"})", std::nullopt},
      {"login without network", R"({"type":"net.login","invite":"i","email":"e"})",
       std::nullopt},
      {"login with a certificate that is no text",
       R"({"type":"net.login","invite":"i","email":"e","network":"n","cert":5})", std::nullopt},
      {"join without invite", R"({"type":"net.join"})", std::nullopt},
      {"web enable without certificate", R"({"type":"net.web.enable"})", std::nullopt},
      {"account link without request", R"({"type":"net.account.link","path":"/"})",
       std::nullopt},
      {"net types match exactly", R"({"type":"net.Leave"})", M::Unknown{"net.Leave"}},
      {"no such net command", R"({"type":"net.fly"})", M::Unknown{"net.fly"}},
  };
  expectReads(reads);

  // Two logins that differ only in the certificate's presence are different.
  EXPECT_NE(M(M::Net{{N::Login{"i", "e", "n", std::nullopt, std::nullopt}}}),
            M(M::Net{{N::Login{"i", "e", "n", "", std::nullopt}}}));
}

// Covers both paths behind the Power case: the commands coded by the plain table and the
// setup-related ones coded by PowerCommand. Both have to come out as one flat object with the
// members beside the type.
TEST(ClientMessageMachine, PowerCommands) {
  // Each power type is written at least once, so a shifted index into the type list would show up
  // here as a wrong type string. Allow remote is given false on purpose: the flag has to be
  // written even then, because reading fails without it. Setup without a sign-in leaves out
  // autoLogin altogether.
  const WriteCase writes[] = {
      {"wake", M::Power{{P::Wake{"device-2"}}}, R"({"machine":"device-2","type":"power.wake"})"},
      {"sleep", M::Power{{P::Sleep{}}}, R"({"type":"power.sleep"})"},
      {"restart", M::Power{{P::Restart{}}}, R"({"type":"power.restart"})"},
      {"shutdown", M::Power{{P::Shutdown{}}}, R"({"type":"power.shutdown"})"},
      {"keep awake", M::Power{{P::KeepAwake{WirePower::KeepAwake::Off}}},
       R"({"mode":"off","type":"power.keepAwake"})"},
      {"allow remote", M::Power{{P::AllowRemote{false}}},
       R"({"on":false,"type":"power.allowRemote"})"},
      {"setup with sign-in", M::Power{{P::Setup{AutoLoginRequest{"pw", true}}}},
       R"({"autoLogin":{"lockOnStart":true,"password":"pw"},"type":"power.setup"})"},
      {"setup", M::Power{{P::Setup{}}}, R"({"type":"power.setup"})"},
      {"lock on start", M::Power{{P::LockOnStart{true}}},
       R"({"on":true,"type":"power.lockOnStart"})"},
      {"automatic sign-in off", M::Power{{P::DisableAutoLogin{}}},
       R"({"type":"power.autoLogin.off"})"},
  };
  expectWrites(writes);

  // The keep-awake mode has three outcomes: a text in the set reads, another text such as "Always"
  // makes the message Unknown, and a number or no mode at all fails. In a sign-in, the password is
  // required, while a missing lockOnStart reads as true. A type in other capitals matches no row,
  // so it comes back as Unknown with its spelling kept.
  const ReadCase reads[] = {
      {"an unknown keep-awake mode makes the message unknown",
       R"({"type":"power.keepAwake","mode":"sometimes"})", M::Unknown{"power.keepAwake"}},
      {"modes compare exactly", R"({"type":"power.keepAwake","mode":"Always"})",
       M::Unknown{"power.keepAwake"}},
      {"a mode that is no text", R"({"type":"power.keepAwake","mode":1})", std::nullopt},
      {"no mode", R"({"type":"power.keepAwake"})", std::nullopt},
      {"lock on start without on", R"({"type":"power.lockOnStart"})", std::nullopt},
      {"allow remote without on", R"({"type":"power.allowRemote"})", std::nullopt},
      {"wake without machine", R"({"type":"power.wake"})", std::nullopt},
      {"sign-in without its password", R"({"type":"power.setup","autoLogin":{}})", std::nullopt},
      {"sign-in left out locks on start",
       R"({"type":"power.setup","autoLogin":{"password":"pw"}})",
       M::Power{{P::Setup{AutoLoginRequest{"pw", true}}}}},
      {"power types match exactly", R"({"type":"power.Sleep"})", M::Unknown{"power.Sleep"}},
  };
  expectReads(reads);

  // An unknown mode is written back as the type alone.
  const auto unknown = ClientMessage::decode(R"({"type":"power.keepAwake","mode":"x"})");
  // Stops the test here if the read failed, since the next line takes the value out of the result.
  ASSERT_TRUE(unknown.isOk());
  // The mode "x" is gone from the output because Unknown carries the type and nothing else of the
  // frame.
  EXPECT_EQ(MUST(unknown.value().encoded()), R"({"type":"power.keepAwake"})");
}

// Gathers the rows of the machine table outside the net and power families. The cases dwell on the
// two type strings that stand for two messages each, and on members that may be left out.
TEST(ClientMessageMachine, PortsShellsNodeAndSetup) {
  // A false flag and an absent optional are written differently: keep appears as false, while the
  // missing label leaves no key. Node settings follow the same line, so an empty model and a false
  // allowScreen are written as changes, and a change of nothing still writes an empty settings
  // object. The two shell messages share one type and differ only by the workspace key, as do the
  // two usage messages by request.
  const WriteCase writes[] = {
      {"port.open writes keep also when false", M::OpenPort{"m", 22, std::nullopt, false},
       R"({"keep":false,"machine":"m","port":22,"type":"port.open"})"},
      {"shell in a workspace", M::OpenShell{kSession},
       R"({"type":"shell.open","workspace":")" + S + R"("})"},
      {"shell of the machine", M::OpenMachineShell{}, R"({"type":"shell.open"})"},
      {"a change of nothing", M::SetNodeSettings{}, R"({"settings":{},"type":"node.settings.set"})"},
      {"a change", M::SetNodeSettings{{.model = "", .allowScreen = false}},
       R"({"settings":{"allowScreen":false,"model":""},"type":"node.settings.set"})"},
      {"setup step", M::RunSetup{WireSetupAction::LoginConsole},
       R"({"action":"loginConsole","type":"setup.run"})"},
      {"control check writes keep", M::CheckControl{false},
       R"({"keep":false,"type":"control.check"})"},
      {"usage check", M::CheckUsage{"u1"}, R"({"request":"u1","type":"usage.refresh"})"},
      {"usage refresh", M::RefreshUsage{}, R"({"type":"usage.refresh"})"},
  };
  expectWrites(writes);

  // Null counts as absent where a member is optional, so a null workspace opens the machine's
  // shell and a null request is a plain refresh. A setup step is required, so null fails there. A
  // value of the wrong kind fails instead of taking the default: port.open without keep reads as
  // false, but keep "yes" is an error. A member that the row doesn't list is ignored, as with the
  // settings of node.settings.get.
  const ReadCase reads[] = {
      {"port.open without label and keep", R"({"type":"port.open","machine":"m","port":22})",
       M::OpenPort{"m", 22, std::nullopt, false}},
      {"port.open with a text port", R"({"type":"port.open","machine":"m","port":"22"})",
       std::nullopt},
      {"port.open with keep of the wrong kind",
       R"({"type":"port.open","machine":"m","port":22,"keep":"yes"})", std::nullopt},
      {"port.close with an id that is no UUID", R"({"type":"port.close","id":"1"})", std::nullopt},
      {"shell.open alone", R"({"type":"shell.open"})", M::OpenMachineShell{}},
      {"shell.open with a null workspace", R"({"type":"shell.open","workspace":null})",
       M::OpenMachineShell{}},
      {"shell.open with a number", R"({"type":"shell.open","workspace":12})", std::nullopt},
      {"shell.open with a text that is no UUID", R"({"type":"shell.open","workspace":"w"})",
       std::nullopt},
      {"usage.refresh with a request", R"({"type":"usage.refresh","request":"u"})",
       M::CheckUsage{"u"}},
      {"usage.refresh with a null request", R"({"type":"usage.refresh","request":null})",
       M::RefreshUsage{}},
      {"usage.refresh with a request that is no text", R"({"type":"usage.refresh","request":1})",
       std::nullopt},
      {"settings left out", R"({"type":"node.settings.set"})", M::SetNodeSettings{}},
      {"settings of the wrong kind", R"({"type":"node.settings.set","settings":[]})",
       std::nullopt},
      {"a setting of the wrong kind",
       R"({"type":"node.settings.set","settings":{"allowShells":"no"}})", std::nullopt},
      {"an unknown setup step makes the message unknown", R"({"type":"setup.run","action":"fly"})",
       M::Unknown{"setup.run"}},
      {"a setup step that is no text", R"({"type":"setup.run","action":null})", std::nullopt},
      {"control check alone", R"({"type":"control.check"})", M::CheckControl{false}},
      {"commands without workspace", R"({"type":"commands"})", std::nullopt},
      {"node.settings.get", R"({"type":"node.settings.get","settings":5})", M::GetNodeSettings{}},
  };
  expectReads(reads);
}

}  // namespace
}  // namespace varnel::wire
