/*
 * Checks the JSON form of client messages in both directions: exact text for a few, encode and
 * decode for a broad sample list, and the log form with secrets hidden. The samples are built once
 * and shared by the tests on round trips, case coverage, type strings, member names and redaction,
 * so editing one sample can affect several tests. Separate tables cover the reading rules: which
 * inputs fail, which become Unknown, and which extra members are ignored. The counts of cases,
 * type strings and member names are written as literals, so a change to the protocol has to be
 * made here as well.
 */
#include "node/wire/message/client_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "node/wire/message/client_message_test_support.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using namespace client_message_test;
using M = ClientMessage;
using D = M::Decision;
using N = NetCommand;
using P = PowerCommand;

// One message of every case, every net command and every power command, with the
// optional members present, plus the shapes whose members decide what is written.
// The secrets are spelled so the redaction test can look for them.
base::Uuid uuid(std::string_view text) { return *base::Uuid::parse(text); }

std::vector<ClientMessage> buildSamples() {
  // Three different UUIDs, so that a swap shows up. In M::Answer{session, other, ...}, a codec
  // that exchanged the two ids on one side only would give back a message unequal to the sample.
  const base::Uuid session = uuid("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");
  const base::Uuid workspace = uuid("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
  const base::Uuid other = uuid("FEDCBA98-7654-4321-8FED-CBA987654321");
  // Every member is filled in, including the one-time code. The redaction test looks for the key,
  // the refresh token and the code by these exact spellings, and its closing count fails if one of
  // them is no longer carried by some sample.
  const WireAccountSession signIn{.service = "https://app.example.com",
                                  .supabase = "https://auth.example.com",
                                  .key = "sb-publishable-key",
                                  .refresh = "refresh-token-1",
                                  .code = "one-time-code-1"};
  // Mixes ordinary values with an empty string and two booleans, one true and one false, so the
  // round trip also covers values that are present but empty or false.
  const WireNodeSettingsChange change{.model = "opus",
                                      .permissionMode = "",
                                      .allowShells = true,
                                      .externalSessionHours = 12,
                                      .handleSecureDesktop = false};
  // The caller's node and session get different UUIDs, and title and callerTitle different texts,
  // so members of the same kind cannot stand in for each other unnoticed in the equality check.
  const WireRemoteOpen open{.request = "open-1",
                            .folder = "C:/Users/me/project",
                            .task = "Run the tests",
                            .title = "Tests",
                            .model = "sonnet",
                            .bypassPermissions = true,
                            .callerNode = other,
                            .callerMachineName = "desk",
                            .callerSession = session,
                            .callerTitle = "Main",
                            .holdTask = true};
  const WireRunStart run{.run = "run-1",
                         .command = "dir /s",
                         .cwd = "C:/work",
                         .timeout = 120,
                         .callerMachineName = "desk"};
  // The one entry of folders repeats an entry of paths: "C:/photos" is in both lists while
  // "C:/a.txt" is only in paths. The copy id is given as plain text here, unlike the parsed UUIDs
  // above.
  const WireCopyStart copy{.copy = "6f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8",
                           .source = "device-2",
                           .paths = {"C:/a.txt", "C:/photos"},
                           .folders = {"C:/photos"},
                           .to = "D:/in",
                           .sourceName = "laptop",
                           .includeAll = true,
                           .callerMachineName = "desk"};
  // The item joins two ids as "s:", the text of other, ":" and the text of session. The name is
  // not ASCII, so the round trip also carries multi-byte text through the JSON strings.
  const WireSessionGroups::Group group{
      .id = "g1", .name = "일", .items = {"s:" + other.text() + ":" + session.text()}};
  const WireFeedback feedback{.request = "fb-1",
                              .kind = "bug",
                              .body = "화면이 멈춰요",
                              .platform = "web",
                              .appVersion = "1.2.3",
                              .os = "Windows 11"};

  // A case appears more than once where its optional or nested members change what is written:
  // Focus with and without values, Send with and without files, SearchChat with a filled and an
  // empty list. A new case, net command or power command needs an entry here, or the coverage test
  // fails. The TerminalInput text passes its length, 8, because it holds a NUL: built from the
  // literal alone, the string would stop there and keep only 6 bytes, losing the final 0xff.
  return {
      M::Auth{"device-token-1"},
      M::Ping{},
      // sessions, chat and terminals
      M::Focus{session, WireChatHave{.count = 3, .last = "seg-3"}, 2},
      M::Focus{},
      M::OlderChat{session, "seg-10", 50},
      M::Presence{true, false},
      M::NoticeSeen{"notice/1"},
      M::AddWorkspace{"C:/Users/me/project", "Project"},
      M::RemoveWorkspace{workspace, true},
      M::AddSession{workspace, "New"},
      M::CloseSession{session, false},
      M::RenameSession{session, ""},
      M::RestartSession{session},
      M::Send{session, "/review a/b",
              std::vector<WireAttachedFile>{{.path = "C:/x.png", .mention = "@x.png"},
                                            {.path = "C:/d", .mention = "@d", .isDirectory = true}}},
      M::Send{session, "hello", std::nullopt},
      M::Interrupt{session},
      M::CancelHeld{session, "held-1"},
      M::SendNow{session},
      M::SetPermissionMode{session, "plan"},
      M::SetModel{session, "opus"},
      M::SetEffort{session, "high"},
      M::TrustFolder{session},
      M::HideSession{"ext:" + other.text()},
      M::ShowSession{session.text()},
      M::MuteSession{session.text()},
      M::UnmuteSession{session.text()},
      M::Answer{session, other, D{D::Allow{}}},
      M::Answer{session, other, D{D::Deny{}}},
      M::Answer{session, other, D{D::Answers{{{"Which?", "Both"}, {"색?", "파랑"}}}}},
      M::Answer{session, other, D{D::ApprovePlan{"acceptEdits"}}},
      M::Answer{session, other, D{D::KeepPlanning{""}}},
      M::Answer{session, other, D{D::Terminal{}}},
      M::TerminalAttach{session},
      M::TerminalDetach{session},
      M::TerminalInput{session, std::string("ls\r\x1b[A\0\xff", 8)},
      M::TerminalResize{session, 120, 40, true},
      M::FocusAgent{session, "agent-1", "toolu_01"},
      // device network
      M::Net{{N::Join{"varnel1.invite-secret"}}},
      M::Net{{N::StartControl{"https://ctl.example.com:8443", WireNet::Scope::Internet}}},
      M::Net{{N::StartControl{}}},
      M::Net{{N::EnableWeb{"relay-cert-secret"}}},
      M::Net{{N::Login{"account-invite-secret", "me@example.com", "home", "login-cert-secret",
                       signIn}}},
      M::Net{{N::LoginLocal{"me@example.com", signIn}}},
      M::Net{{N::AccountLink{"/settings", "link-1"}}},
      M::Net{{N::Leave{}}},
      M::Net{{N::StopControl{}}},
      M::Net{{N::Invite{}}},
      M::Net{{N::DisableWeb{}}},
      M::Net{{N::Logout{}}},
      M::Net{{N::AccountConnect{}}},
      // power
      M::Power{{P::Wake{"device-2"}}},
      M::Power{{P::Sleep{}}},
      M::Power{{P::Restart{}}},
      M::Power{{P::Shutdown{}}},
      M::Power{{P::KeepAwake{WirePower::KeepAwake::Always}}},
      M::Power{{P::AllowRemote{true}}},
      M::Power{{P::Setup{AutoLoginRequest{"windows-password-secret", false}}}},
      M::Power{{P::Setup{}}},
      M::Power{{P::LockOnStart{false}}},
      M::Power{{P::DisableAutoLogin{}}},
      // ports, shells, node and setup
      M::OpenPort{"device-2", 22, "ssh", true},
      M::ClosePort{other},
      M::ListPorts{"ports-1"},
      M::OpenShell{workspace},
      M::OpenMachineShell{},
      M::CloseShell{other},
      M::RenameNode{"책상 PC"},
      M::GetNodeSettings{},
      M::SetNodeSettings{change},
      M::RunSetup{WireSetupAction::LoginConsole},
      M::CheckControl{true},
      M::CheckUsage{"usage-1"},
      M::RefreshUsage{},
      M::Commands{workspace},
      // files, attachments, screen, remote sessions, runs and copies
      M::ListFiles{"files-1", "C:/Users"},
      M::AttachFromMachine{"pull-1", session, "device-2", {"C:/a.txt", "C:/dir"}, {"C:/dir"},
                           WireAttachPlace{.subfolder = "from-laptop", .includeAll = true}},
      M::AttachFromMachine{"pull-2", session, "device-2", {}, {}, std::nullopt},
      M::CancelAttach{"pull-1"},
      M::ConfirmAttach{"pull-1"},
      M::ScreenClipboard{"clip-1", "copied text", 7},
      M::ScreenPermission{WireScreenPermission::Accessibility},
      M::SwitchInputSource{WireInputSourceAction::Next},
      M::ScreenFeatures{{"clipboard", "inputSource"}},
      M::OpenRemoteSession{open},
      M::FollowRemote{session},
      M::StartRun{run},
      M::StopRun{"run-1"},
      M::StartCopy{copy},
      M::StopCopy{"copy-1"},
      // memos, searches, history, shares, outside sessions, groups, onboarding, feedback
      M::AddMemo{session, WireMemoAdd{WireMemoAdd::Answer{"seg-4"}}},
      M::EditMemo{session, WireMemoEdit{WireMemoEdit::Move{"piece-1", 2}}},
      M::SearchChat{"search-1", session, "테스트", std::vector<std::string>{"seg-1", "seg-2"}},
      M::SearchChat{"search-2", session, "x", std::vector<std::string>{}},
      M::PolishPrompt{"polish-1", session, "고쳐 줘", "ko"},
      M::SearchHistory{"history-1", "build error"},
      M::CancelHistory{"history-1"},
      M::OpenHistory{"history-2", other, 4096, "seg-9"},
      M::AddShare{session, "friend@example.com", WireShareRole::Write},
      M::SetShareRole{session, "account-7", WireShareRole::Read},
      M::RemoveShare{session, "account-7"},
      M::LeaveShare{session},
      M::OpenExternal{other},
      M::OpenExternal{},
      M::ResumeExternal{other},
      M::TakeoverExternal{other, true},
      M::CancelTakeover{other},
      M::RenameExternal{other, "outside"},
      M::SetSessionGroups{{group}, 17},
      M::RefreshSessionGroups{},
      M::CompleteOnboarding{{"account", "claude"}},
      M::ResetOnboarding{},
      M::SendFeedback{feedback},
      //
      M::Unknown{"session.sendx"},
  };
}


std::span<const ClientMessage> clientMessageSamples() {
  // Built on the first call and kept until the program ends, so the returned span, and string
  // views taken from the samples, stay valid for the whole of a test. The samples are const
  // because the tests share them; a test that needs a variant has to make its own copy.
  static const std::vector<ClientMessage> samples = buildSamples();
  return samples;
}

// Works from literal JSON rather than from a second encoding, so it catches a mistake that encoder
// and decoder make in the same way and that a round trip alone would let through.
TEST(ClientMessage, WritesEachCase) {
  struct Case {
    const char* name;
    ClientMessage message;
    std::string_view type;
    const char* json;
  };
  // The text must match byte for byte. Members come out in name order, so "token" stands before
  // "type", and the slash and plus of "tok/en+1" are written without escapes. The Unknown row
  // shows that an unrecognised type string is written back unchanged.
  const Case cases[] = {
      {"auth", M::Auth{"tok/en+1"}, "auth", R"({"token":"tok/en+1","type":"auth"})"},
      {"ping", M::Ping{}, "ping", R"({"type":"ping"})"},
      {"unknown", M::Unknown{"session.sendx"}, "session.sendx", R"({"type":"session.sendx"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.type(), c.type);
    EXPECT_EQ(MUST(c.message.encoded()), c.json);
    EXPECT_EQ(MUST(ClientMessage::decode(c.json)), c.message);
  }
}

TEST(ClientMessage, Reading) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<ClientMessage> expected;  // nothing: fails
  };
  // Separates two outcomes. A missing or non-string "type", a bad required member or malformed
  // text fails, while a well-formed type that no case claims gives Unknown. Types match by exact
  // letters: "AUTH" is Unknown, and its numeric token does no harm because no case reads it,
  // whereas the same kind of token under "auth" fails.
  const Case cases[] = {
      {"auth", R"({"type":"auth","token":"t"})", M::Auth{"t"}},
      {"auth ignores other members", R"({"type":"auth","token":"t","session":null,"x":{"y":[]}})",
       M::Auth{"t"}},
      {"auth without token", R"({"type":"auth"})", std::nullopt},
      {"auth with null token", R"({"type":"auth","token":null})", std::nullopt},
      {"auth with numeric token", R"({"type":"auth","token":42})", std::nullopt},
      {"ping ignores a null member", R"({"type":"ping","token":null})", M::Ping{}},
      {"upper-case type: unknown", R"({"type":"AUTH","token":5})", M::Unknown{"AUTH"}},
      {"one letter added: unknown", R"({"type":"pingx"})", M::Unknown{"pingx"}},
      {"no type", R"({"token":"t"})", std::nullopt},
      {"numeric type", R"({"type":1})", std::nullopt},
      {"string, not object", R"("ping")", std::nullopt},
      {"empty text", "", std::nullopt},
      {"trailing garbage", R"({"type":"ping"}x)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = ClientMessage::decode(c.json);
    // Compares success with expectation in one step and leaves the test on a mismatch, so value()
    // below is reached only when decoding succeeded. Rows after a mismatch are not run.
    ASSERT_EQ(decoded.isOk(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(decoded.value(), *c.expected);
    }
  }
}

// Decoding to Unknown loses information: only the type string is kept, so the token and session
// given here are gone from the second encoding. Code that passes such a message on cannot rely on
// its other members surviving.
TEST(ClientMessage, UnknownReencodesAsTypeAlone) {
  const auto decoded = ClientMessage::decode(R"({"type":"Auth","token":"t","session":"s"})");
  ASSERT_TRUE(decoded.isOk());
  EXPECT_TRUE(decoded.value().is<M::Unknown>());
  EXPECT_EQ(MUST(decoded.value().encoded()), R"({"type":"Auth"})");
}

TEST(ClientMessage, FailureNamesTheMember) {
  // An empty array is valid JSON of the wrong kind, so the failure comes from the member's own
  // rule and not from parsing. The error's path then names the member at fault, "token".
  const auto decoded = ClientMessage::decode(R"({"type":"auth","token":[]})");
  ASSERT_TRUE(decoded.isError());
  EXPECT_EQ(decoded.error().path, "token");
}

// The top-level member names of a message's encoding.
std::vector<std::string> memberNames(const ClientMessage& message) {
  std::vector<std::string> names;
  // Held in a local so that the members being walked live through the whole loop. The names are
  // copied into owned strings because this object ends with the function.
  const WireJSON object = wireEncode(message, WireCoding::kOptions);
  for (const auto& member : *object.objectValue()) names.push_back(member.key);
  return names;
}

TEST(ClientMessage, EverySampleRoundTrips) {
  // Three comparisons per sample: the decoded value equals the original, its type string is the
  // same, and a second encoding gives the same text. The last one also notices differences in the
  // written form that value equality does not look at.
  for (const ClientMessage& sample : clientMessageSamples()) {
    SCOPED_TRACE(sample.description());
    const auto text = sample.encoded();
    ASSERT_TRUE(text.isOk());
    const auto back = ClientMessage::decode(text.value());
    ASSERT_TRUE(back.isOk()) << back.error().description();
    EXPECT_EQ(back.value(), sample);
    EXPECT_EQ(back.value().type(), sample.type());
    EXPECT_EQ(MUST(back.value().encoded()), text.value());
  }
}

// The samples reach every case, every net command and every power command, so the
// round trip above covers the whole protocol.
TEST(ClientMessage, SamplesCoverEveryCaseAndCommand) {
  // Sets of variant indices, so repeated samples count once: the six Answer samples add a single
  // index to cases. Net and Power are each one case whatever command they hold, which is why their
  // commands are gathered in sets of their own.
  std::set<std::size_t> cases;
  std::set<std::size_t> netCommands;
  std::set<std::size_t> powerCommands;
  for (const ClientMessage& sample : clientMessageSamples()) {
    cases.insert(sample.payload().index());
    if (const auto* net = sample.as<M::Net>()) netCommands.insert(net->command.value.index());
    if (const auto* power = sample.as<M::Power>()) {
      powerCommands.insert(power->command.value.index());
    }
  }
  EXPECT_EQ(cases.size(), std::variant_size_v<M::Payload>);
  // The line before only ties the samples to the variant and would still hold after a case and its
  // sample were added together. The literal makes such a change visible; it counts Unknown as one
  // of the 82.
  EXPECT_EQ(std::variant_size_v<M::Payload>, 82u);
  EXPECT_EQ(netCommands.size(), std::variant_size_v<NetCommand::Value>);
  EXPECT_EQ(powerCommands.size(), std::variant_size_v<PowerCommand::Value>);
}

TEST(ClientMessage, TypeStrings) {
  const auto types = ClientMessage::types();
  // There are more type strings than cases because Net and Power each stand for many, such as
  // "net.join" and "net.leave". The set built next has the same size only if no string is listed
  // twice.
  EXPECT_EQ(types.size(), 98u);
  const std::set<std::string_view> distinct(types.begin(), types.end());
  EXPECT_EQ(distinct.size(), types.size());

  std::set<std::string_view> sampled;
  for (const ClientMessage& sample : clientMessageSamples()) {
    // Unknown is left out because its type string is whatever text arrived and so is not part of
    // the declared list. The comparison after the loop works both ways: it fails for a listed type
    // without a sample and for a sample whose type is not listed.
    if (!sample.is<M::Unknown>()) sampled.insert(sample.type());
  }
  EXPECT_EQ(sampled, distinct);

  // Each type string reads as a known case: decoding {"type": t} either builds a
  // case or fails for a missing member, never gives Unknown.
  for (std::string_view type : types) {
    SCOPED_TRACE(type);
    // The raw strings close around the type, so "ping" gives {"type":"ping"}. The type is inserted
    // without escaping, which works as long as type strings hold no quote or backslash. "ping"
    // then decodes, while "auth" fails for its missing token, which this loop accepts.
    const auto decoded = ClientMessage::decode(R"({"type":")" + std::string(type) + R"("})");
    if (decoded.isOk()) {
      EXPECT_FALSE(decoded.value().is<M::Unknown>());
      EXPECT_EQ(decoded.value().type(), type);
    }
  }
}

// Every member a message writes is a name of the envelope's vocabulary, and every
// name of the vocabulary is written by some message.
TEST(ClientMessage, KeyVocabulary) {
  // Ties three things together: the declared list of names, its fixed size, and the names the
  // samples really write. A new member name needs an entry in the list, a new count here and a
  // sample that writes it.
  const auto keys = ClientMessage::keys();
  EXPECT_EQ(keys.size(), 69u);
  EXPECT_EQ(keys.front(), "type");
  const std::set<std::string_view> vocabulary(keys.begin(), keys.end());
  EXPECT_EQ(vocabulary.size(), keys.size());

  std::set<std::string_view> written;
  for (const ClientMessage& sample : clientMessageSamples()) {
    SCOPED_TRACE(sample.description());
    for (const std::string& name : memberNames(sample)) {
      // The power setup's "autoLogin" object is PowerCommand's own member.
      if (name == PowerCommand::SetupKey::autoLogin) continue;
      EXPECT_TRUE(vocabulary.contains(name)) << name;
      // Stores the view held by the vocabulary, not one of name. The name belongs to the temporary
      // vector of this inner loop, so a view of it would dangle by the time the two sets are
      // compared.
      written.insert(*vocabulary.find(name));
    }
  }
  // The set was filled from vocabulary entries alone, so what this adds is the other direction: a
  // listed name that no sample writes makes the two sets differ.
  EXPECT_EQ(written, vocabulary);
}

// Members of other messages, under names the case does not read, change nothing
// whatever they hold.
TEST(ClientMessage, MembersOfOtherCasesAreIgnored) {
  std::string noise;
  for (std::string_view key : ClientMessage::keys()) {
    // Adds each name except "type" with an object as its value, each with a leading comma, for
    // example ,"token":{"x":[1,null]}, so the result can follow the type member directly. "type"
    // is skipped because the message would otherwise hold it twice. An object would be refused
    // wherever a string or number is required, so a case that did read one of these names would be
    // noticed.
    if (key != "type") noise += ",\"" + std::string(key) + "\":{\"x\":[1,null]}";
  }
  // The rows use messages that carry no members of their own, so every name in the noise is
  // foreign to them. They include one net and one power command, whose members are read for the
  // command inside the case.
  const ReadCase cases[] = {
      {"ping", R"({"type":"ping")" + noise + "}", M::Ping{}},
      {"groups.refresh", R"({"type":"groups.refresh")" + noise + "}", M::RefreshSessionGroups{}},
      {"node.settings.get", R"({"type":"node.settings.get")" + noise + "}",
       M::GetNodeSettings{}},
      {"net.leave", R"({"type":"net.leave")" + noise + "}", M::Net{{NetCommand::Leave{}}}},
      {"power.sleep", R"({"type":"power.sleep")" + noise + "}",
       M::Power{{PowerCommand::Sleep{}}}},
  };
  expectReads(cases);
}

TEST(ClientMessage, DescriptionShowsTypeAndMembers) {
  // A message without members shows its type alone; otherwise a space and the JSON of the members
  // follow, without "type" since it already leads the line.
  EXPECT_EQ(M(M::Ping{}).description(), "ping");
  EXPECT_EQ(M(M::Unknown{"x.y"}).description(), "x.y");
  EXPECT_EQ(M(M::RenameSession{kSession, "a/b"}).description(),
            R"(session.rename {"session":"11111111-2222-3333-4444-555555555555","title":"a/b"})");
  EXPECT_EQ(M(M::Auth{"t"}).description(), R"(auth {"token":"<redacted>"})");
  // Redaction reaches into nested objects: the key and refresh token inside "session" are replaced
  // like the invite beside it, while email, network and the service addresses stay readable. The
  // absent certificate and the unset code do not appear at all, rather than as a redacted mark.
  EXPECT_EQ(M(M::Net{{NetCommand::Login{"i", "me@example.com", "home", std::nullopt,
                                        WireAccountSession{.service = "https://s",
                                                           .supabase = "https://u",
                                                           .key = "k",
                                                           .refresh = "r"}}}})
                .description(),
            R"(net.login {"email":"me@example.com","invite":"<redacted>","network":"home",)"
            R"("session":{"key":"<redacted>","refresh":"<redacted>","service":"https://s",)"
            R"("supabase":"https://u"}})");
  EXPECT_EQ(M(M::Power{{PowerCommand::Setup{AutoLoginRequest{"pw", true}}}}).description(),
            R"(power.setup {"autoLogin":{"lockOnStart":true,"password":"<redacted>"}})");
}

// No log line or test printer shows a secret a message carries.
TEST(ClientMessage, DescriptionNeverShowsSecrets) {
  // These must match the spellings in buildSamples exactly. The last entry is the Base64 form of
  // the TerminalInput sample: its 8 bytes, the letters "ls" through NUL and 0xff, become 12
  // characters with one "=" of padding. Raw bytes would not be found, since the message is written
  // as Base64.
  const std::string secrets[] = {
      "device-token-1",          // "auth"
      "windows-password-secret",  // "power.setup"
      "varnel1.invite-secret",   // "net.join"
      "relay-cert-secret",       // "net.web.enable"
      "account-invite-secret",   // "net.login"
      "login-cert-secret",       // "net.login"
      "sb-publishable-key",      // "net.login", "net.login.local"
      "refresh-token-1",         // "net.login", "net.login.local"
      "one-time-code-1",         // "net.login", "net.login.local"
      "bHMNG1tBAP8=",            // "terminal.input", as Base64
  };
  std::set<std::string> found;
  for (const ClientMessage& sample : clientMessageSamples()) {
    // The encoding keeps the secrets readable, as the receiver needs them. It serves here to prove
    // that a sample carries a secret, while the description of the same sample must not contain
    // it.
    const std::string text = MUST(sample.encoded());
    std::ostringstream streamed;
    streamed << sample;
    // Streaming has to give the same text as description(), so a message printed by a log line or
    // a failed check is redacted in the same way.
    EXPECT_EQ(streamed.str(), sample.description());
    EXPECT_TRUE(sample.description().starts_with(sample.type())) << sample.type();
    for (const std::string& secret : secrets) {
      if (text.find(secret) != std::string::npos) found.insert(secret);
      EXPECT_EQ(sample.description().find(secret), std::string::npos)
          << sample.type() << " shows " << secret;
    }
    // A net command can be described without its envelope. Requiring equal text extends the
    // redaction check above to that second way of printing it.
    if (const auto* net = sample.as<M::Net>()) {
      EXPECT_EQ(net->command.description(), sample.description());
    }
  }
  // The samples do carry every secret, so the check above is not vacuous.
  EXPECT_EQ(found.size(), std::size(secrets));
}

}  // namespace
}  // namespace varnel::wire
