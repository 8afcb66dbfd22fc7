/*
 * Checks the reading of service endpoints from an environment, the parsing of connect codes, the
 * commands made from logins, and the connect page's address. Most tests are tables: a named input
 * beside the exact result, with no value standing for refusal. Whole structs are compared, so a
 * field that is filled by mistake fails a case just like one that is missing. The codes are built
 * by codeOf from readable query text, which keeps the tables legible.
 */
#include "node/kit/account/connect_code.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/base64.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using ConnectCode::Login;

// Does the reverse of parse: encodes the query text, drops the padding and puts the prefix in
// front. It checks nothing, so the tables can also wrap query texts that parse must refuse.
std::string codeOf(std::string_view query) {
  std::string payload = base::base64UrlEncode(query);
  while (payload.ends_with('=')) payload.pop_back();
  return "VC1." + payload;
}

// Twenty characters lie inside the accepted 16 to 512, so cases that use this session do not fail
// because of it.
const std::string kSession(20, 's');

TEST(ServiceInfo, FromTheEnvironment) {
  using Environment = std::map<std::string, std::string>;
  // Fills the three variables load needs and adds PATH, an unrelated one that must not disturb the
  // result.
  const auto with = [](std::string service, std::string supabase, std::string key) {
    return Environment{{"VARNEL_SERVICE_URL", std::move(service)},
                       {"VARNEL_SUPABASE_URL", std::move(supabase)},
                       {"VARNEL_SUPABASE_PUBLISHABLE_KEY", std::move(key)},
                       {"PATH", "/usr/bin"}};
  };
  struct Case {
    const char* name;
    Environment environment;
    std::optional<ServiceInfo> info;
  };
  const Case cases[] = {
      {"all three", with("https://svc.example", "https://auth.example/", "pk"),
       ServiceInfo{"https://svc.example", "https://auth.example/", "pk"}},
      {"service trimmed, sign-in address kept",
       with(" /https://svc.example/app/ ", "http://localhost:54321/", "pk"),
       ServiceInfo{"https://svc.example/app", "http://localhost:54321/", "pk"}},
      {"loopback http", with("http://127.0.0.1:3000", "http://127.0.0.1:54321", "pk"),
       ServiceInfo{"http://127.0.0.1:3000", "http://127.0.0.1:54321", "pk"}},
      {"two of three",
       Environment{{"VARNEL_SERVICE_URL", "https://svc.example"},
                   {"VARNEL_SUPABASE_URL", "https://a.example"}},
       std::nullopt},
      {"empty key", with("https://svc.example", "https://auth.example", ""), std::nullopt},
      {"no host", with("https://", "https://auth.example", "pk"), std::nullopt},
      {"http off loopback", with("http://svc.example", "https://auth.example", "pk"), std::nullopt},
      {"http on a LAN address", with("https://svc.example", "http://192.168.1.2", "pk"),
       std::nullopt},
      {"not a URL", with("svc example", "https://auth.example", "pk"), std::nullopt},
      {"nothing set", Environment{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Puts the case's name into a failure message, since the expectation below is the same source
    // line for the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceInfo::load(c.environment), c.info);
  }
  std::ostringstream printed;
  // The sign-in address holds a user name and password here, which is why the expected text hides
  // that whole address and not just the key.
  printed << ServiceInfo{"https://svc.example", "https://u:pw@auth.example", "pk-secret"};
  EXPECT_EQ(printed.str(),
            "ServiceInfo{service: https://svc.example, supabase: <redacted>, key: <redacted>}");
}

TEST(ConnectCode, Parses) {
  // The login that several spellings of the same code must give: plain, wrapped, with repeated
  // keys and with an unknown key.
  const Login remote{.invite = "varnel1.inv",
                     .web = "cert.sig",
                     .account = "me@x.com",
                     .network = "home.net_1-a",
                     .local = false,
                     .session = kSession};
  struct Case {
    const char* name;
    std::string code;
    std::optional<Login> login;
  };
  // The account is written with "%40", so a parse that skipped percent-decoding would find no "@"
  // and fail the first case.
  const std::string full =
      "account=me%40x.com&invite=varnel1.inv&network=home.net_1-a&web=cert.sig&session=" + kSession;
  std::string wrapped = codeOf(full);
  // Starts at 8, four characters into the payload, and steps by 9, so the positions 8, 17, 26
  // alternate between even and odd and both kinds of white space get used. Each insertion adds two
  // or three characters, fewer than the step, so the loop reaches the end.
  for (std::size_t at = 8; at < wrapped.size(); at += 9)
    wrapped.insert(at, at % 2 ? "\n  " : " \t");
  // Limits are tested at or next to their edge: accounts of 254 and 255 characters ("@b" adds two
  // to the 252 or 253 letters), networks of 63 and 64, sessions of 15 and 513. The value of 8193
  // bytes makes a code of 10967 characters, under the code limit, so it is the value limit that
  // refuses it. The padded text of 12324 bytes encodes to 16432 characters, 16436 with the prefix,
  // which is over 16384.
  const Case cases[] = {
      {"device-network login", codeOf(full), remote},
      {"wrapped and indented", wrapped, remote},
      {"empty pairs skipped, later key wins",
       codeOf("&&account=old%40x.com&account=me%40x.com&invite=varnel1.inv&network=home.net_1-a&"
              "web=cert.sig&session=" +
              kSession + "&"),
       remote},
      {"unknown keys ignored", codeOf(full + "&extra=1"), remote},
      {"empty web is absent", codeOf("account=a@b&invite=i&network=n&web="),
       Login{.invite = "i",
             .web = std::nullopt,
             .account = "a@b",
             .network = "n",
             .local = false,
             .session = std::nullopt}},
      {"local", codeOf("account=a@b&local=1"),
       Login{.invite = std::nullopt,
             .web = std::nullopt,
             .account = "a@b",
             .network = std::nullopt,
             .local = true,
             .session = std::nullopt}},
      {"local keeps the session only",
       codeOf("account=a@b&local=1&invite=i&network=n&session=" + kSession),
       Login{.invite = std::nullopt,
             .web = std::nullopt,
             .account = "a@b",
             .network = std::nullopt,
             .local = true,
             .session = kSession}},
      {"value with '=' inside", codeOf("account=a@b&invite=x=y&network=n"),
       Login{.invite = "x=y",
             .web = std::nullopt,
             .account = "a@b",
             .network = "n",
             .local = false,
             .session = std::nullopt}},
      {"prefix alone", "VC1.", std::nullopt},
      {"other prefix", "VC2." + codeOf(full).substr(4), std::nullopt},
      {"payload with '='", codeOf(full) + "=", std::nullopt},
      {"payload with '+'", "VC1.YWNj+b3Vu", std::nullopt},
      {"payload with '/'", "VC1.YWNj/b3Vu", std::nullopt},
      // 21 bytes make 28 characters: one more is a length no Base64 text has.
      {"whole base64 groups", codeOf("account=abc@d&local=1"),
       Login{.invite = std::nullopt,
             .web = std::nullopt,
             .account = "abc@d",
             .network = std::nullopt,
             .local = true,
             .session = std::nullopt}},
      {"one base64 character over", codeOf("account=abc@d&local=1") + "A", std::nullopt},
      {"web without '='", codeOf("account=a@b&invite=i&network=n&web"), std::nullopt},
      {"account with upper case", codeOf("account=A@b&invite=i&network=n"), std::nullopt},
      {"account without '@'", codeOf("account=ab&invite=i&network=n"), std::nullopt},
      {"account of 255", codeOf("account=" + std::string(253, 'a') + "@b&invite=i&network=n"),
       std::nullopt},
      {"account of 254", codeOf("account=" + std::string(252, 'a') + "@b&local=1"),
       Login{.invite = std::nullopt,
             .web = std::nullopt,
             .account = std::string(252, 'a') + "@b",
             .network = std::nullopt,
             .local = true,
             .session = std::nullopt}},
      {"session of 15", codeOf("account=a@b&local=1&session=" + std::string(15, 's')),
       std::nullopt},
      {"session of 513", codeOf("account=a@b&local=1&session=" + std::string(513, 's')),
       std::nullopt},
      {"local other than 1 needs an invite", codeOf("account=a@b&local=true"), std::nullopt},
      {"empty invite", codeOf("account=a@b&invite=&network=n"), std::nullopt},
      {"network with upper case", codeOf("account=a@b&invite=i&network=Home"), std::nullopt},
      {"empty network", codeOf("account=a@b&invite=i&network="), std::nullopt},
      {"network of 64", codeOf("account=a@b&invite=i&network=" + std::string(64, 'n')),
       std::nullopt},
      {"network of 63", codeOf("account=a@b&invite=i&network=" + std::string(63, 'n')),
       Login{.invite = "i",
             .web = std::nullopt,
             .account = "a@b",
             .network = std::string(63, 'n'),
             .local = false,
             .session = std::nullopt}},
      {"encoded space", codeOf("account=a@b&invite=i%20j&network=n"), std::nullopt},
      {"bad escape", codeOf("account=a@b&invite=i%2&network=n"), std::nullopt},
      {"value over 8192 bytes",
       codeOf("account=a@b&invite=" + std::string(8193, 'i') + "&network=n"), std::nullopt},
      {"code over 16384 characters", codeOf("account=a@b&local=1&pad=" + std::string(12300, 'p')),
       std::nullopt},
      {"not UTF-8", codeOf("account=a@b&local=1&x=\xFF"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a refused code must give no value; an empty Login would not match.
    EXPECT_EQ(ConnectCode::parse(c.code), c.login);
  }
}

TEST(ConnectCode, LoginCommands) {
  // Built directly instead of through load, so this test depends on neither an environment nor its
  // rules.
  const ServiceInfo service{"https://svc.example", "https://auth.example", "pk"};
  // The session of the login becomes the one-time code of the sign-in; the refresh field stays
  // empty because a connect code brings none.
  const wire::WireAccountSession signIn{.service = "https://svc.example",
                                        .supabase = "https://auth.example",
                                        .key = "pk",
                                        .refresh = std::nullopt,
                                        .code = kSession};
  // Has every field of a device-network login set, so the comparison below shows each one reaching
  // its place in the command: account becomes email, web becomes cert.
  const Login remote{.invite = "varnel1.inv",
                     .web = "cert.sig",
                     .account = "me@x.com",
                     .network = "home",
                     .local = false,
                     .session = kSession};
  // The extra parentheses keep the commas inside the braces from being read as separators between
  // macro arguments.
  EXPECT_EQ(remote.command(service),
            (wire::NetCommand{wire::NetCommand::Login{.invite = "varnel1.inv",
                                                      .email = "me@x.com",
                                                      .network = "home",
                                                      .cert = "cert.sig",
                                                      .session = signIn}}));
  // Without the service's endpoints the one-time code cannot become a sign-in.
  EXPECT_EQ(remote.command(std::nullopt),
            (wire::NetCommand{wire::NetCommand::Login{.invite = "varnel1.inv",
                                                      .email = "me@x.com",
                                                      .network = "home",
                                                      .cert = "cert.sig",
                                                      .session = std::nullopt}}));
  // Has no session, so the endpoints alone must not produce a sign-in.
  Login local{.invite = std::nullopt,
              .web = std::nullopt,
              .account = "me@x.com",
              .network = std::nullopt,
              .local = true,
              .session = std::nullopt};
  EXPECT_EQ(local.command(service), (wire::NetCommand{wire::NetCommand::LoginLocal{
                                        .email = "me@x.com", .session = std::nullopt}}));
  // Clearing the mark leaves a login with neither a local mark nor an invite. Parse returns no
  // such login, but one built by hand can look like this, and command must answer with nothing.
  local.local = false;
  EXPECT_EQ(local.command(service), std::nullopt);

  std::ostringstream printed;
  printed << remote;
  // Searches for the secret values themselves rather than comparing the whole line, so the wording
  // of the output may change without breaking the test. The printed text is added to the failure
  // message.
  EXPECT_EQ(printed.str().find("varnel1.inv"), std::string::npos) << printed.str();
  EXPECT_EQ(printed.str().find(kSession), std::string::npos) << printed.str();
}

TEST(ConnectCode, ConnectAddress) {
  struct Case {
    const char* name;
    std::string service;
    std::string device;
    std::optional<ConnectCode::Web> web;
    std::optional<std::string> url;
  };
  // The values need escapes of several kinds: "a+b c" becomes "a%2Bb%20c", "k+/=" becomes
  // "k%2B%2F%3D", and the Korean name is escaped byte by byte, three for each syllable, starting
  // with "%EC%9E%91". The last service has a space in its host, which AccountURL::parse refuses,
  // so no address comes back.
  const Case cases[] = {
      {"plain", "https://svc.example", "PC", std::nullopt,
       "https://svc.example/connect?device=PC&return=paste&remember=1"},
      {"slashes at the end, '+' and space in the device", "https://svc.example/app//", "a+b c",
       std::nullopt, "https://svc.example/app/connect?device=a%2Bb%20c&return=paste&remember=1"},
      {"with web", "https://svc.example", "작업실",
       ConnectCode::Web{
           .key = "k+/=", .node = "1F0C8A52-8E29-4B5E-9D0F-2A9C3B7D6E11", .os = "Linux"},
       "https://svc.example/connect?device=%EC%9E%91%EC%97%85%EC%8B%A4&return=paste&key=k%2B%2F%3D"
       "&node=1F0C8A52-8E29-4B5E-9D0F-2A9C3B7D6E11&os=Linux&remember=1"},
      {"not a URL", "https://svc example", "PC", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The full text is compared, so the order of the parameters is fixed too: the web access
    // fields go between "return" and "remember".
    EXPECT_EQ(ConnectCode::connectURL(c.service, c.device, c.web), c.url);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
