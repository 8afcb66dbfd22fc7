#include "desktop/shell/desktop_app.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/detached_thread.h"
#include "base/json/json_writer.h"
#include "base/json/wire_json.h"
#include "desktop/i18n/i18n.h"
#include "desktop/nav/start_flags.h"
#include "desktop/nav/url.h"
#include "desktop/nav/window_rules.h"
#include "desktop/local_node/hang_record.h"
#include "desktop/local_node/node_files.h"
#include "desktop/local_node/node_process.h"
#include "desktop/local_node/start_flow.h"
#include "desktop/local_node/watchdog.h"
#include "desktop/requests/autostart.h"
#include "desktop/requests/notices.h"
#include "desktop/requests/signin_relay.h"
#include "desktop/shell/notices_shell.h"
#include "desktop/shell/tray.h"
#include "desktop/ui/page_commands.h"
#include "desktop/update/bundle.h"
#include "desktop/update/download.h"
#include "desktop/update/manifest.h"
#include "desktop/update/session_wait.h"
#include "desktop/update/update_texts.h"
#include "desktop/update/version.h"
#include "http/client/curl_http.h"
#include "platform/autostart.h"
#include "platform/instance/node_info.h"
#include "platform/instance/node_log.h"
#include "platform/instance/node_paths.h"
#include "platform/stop_signals.h"

extern char** environ;

namespace varnel::desktop {
namespace {

constexpr const char* kApplicationId = "com.zantrobel.Varnel";
constexpr std::string_view kDesktopProgramName = "varnel-desktop";
// The end of the user agent of every window the main window's page opens (agent windows and
// plain popups): the init scripts give no `window.varnelNative` there.
constexpr std::string_view kOpenedWindowMark = " VarnelOpenedWindow";

// What the worker threads share with the UI thread. Made once, never freed: threads that
// nobody joins may still run while the process ends.
struct Runtime {
  EnvironmentMap environment;
  base::SystemClock clock;
  LastNodeStart lastStart{clock};
  std::mutex startLock;
  std::shared_ptr<Shared> shared;
  // Set when the app quits (SIGTERM, "--quit", the tray's quit): the watchdog then starts
  // and stops nothing.
  std::atomic<bool> quitting{false};
  // The sign-in attempts' numbers (a newer one ends the older relays) and the result that
  // waits for the node's web app.
  std::atomic<std::uint64_t> signInGeneration{0};
  SignInInbox signIn;
  // This program's path, which the login entry names.
  std::optional<std::filesystem::path> program;
  // The program's arguments, for the start of an installed update.
  std::vector<std::string> arguments;
  // The newest announced update and the status line of a running install (each read and
  // replaced under the lock, never held across I/O). While an install runs the watchdog
  // starts and stops nothing.
  std::mutex updateLock;
  std::optional<UpdateOffer> updateOffer;
  std::optional<std::string> updateProgress;
  // Set while an install that the person agreed to waits for working sessions: their last
  // count (0 when none could be had).
  std::optional<std::int64_t> updateWaiting;
  std::atomic<bool> installing{false};
};

// Where updates come from: the manifest's address and the signing key are fixed when the
// program is built; VARNEL_DESKTOP_UPDATE_URL, VARNEL_DESKTOP_UPDATE_KEY,
// VARNEL_DESKTOP_UPDATE_CA (a CA file for the manifest's and the bundle's servers) and
// VARNEL_DESKTOP_UPDATE_SECONDS (the time between checks) replace them, for checks.
struct UpdateSettings {
  std::string manifestUrl;
  std::optional<MinisignKey> key;
  std::optional<std::string> caFile;
  std::chrono::seconds interval{21600};
  std::filesystem::path prefix;     // the versioned folders and `current`
  std::filesystem::path downloads;  // private: a new folder per download
};

// The UI thread's state. Only the UI thread touches it.
struct Ui {
  GtkApplication* application = nullptr;
  std::shared_ptr<Runtime> runtime;
  WebKitWebContext* context = nullptr;
  GtkWidget* mainWindow = nullptr;
  WebKitWebView* mainView = nullptr;
  std::map<std::string, GtkWidget*> agentWindows;
  bool setUp = false;
  // The main window was shown once (it first waits for its page, see createMainWindow).
  bool mainWindowShown = false;
  // A sign-in result is on its way into the page; no second delivery starts meanwhile.
  bool deliveringSignIn = false;
  // The update's question is being prepared or shown: a second request asks nothing more.
  bool askingUpdate = false;
  // Where the main window's top document said it navigates, until the main view's next
  // navigation decision: the one decision that may be that document's own.
  std::optional<std::string> topNavigation;
};

Ui& ui() {
  static Ui* state = new Ui();  // for the life of the process
  return *state;
}

EnvironmentMap processEnvironment() {
  EnvironmentMap environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos)
      environment.emplace(std::string(text.substr(0, equals)),
                          std::string(text.substr(equals + 1)));
  }
  return environment;
}

AppPages currentPages() { return AppPages{.nodePort = ui().runtime->shared->nodePort()}; }

void openInBrowser(const std::string& uri) {
  if (!(uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:")))
    return;
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void createMainWindow();
void deliverSignIn();
void present(GtkWidget* window);

// A sign-in result was accepted (on the UI thread): the main window comes up and its page
// gets the result when it shows the node's web app.
void handOverSignIn() {
  Ui& state = ui();
  if (!state.mainWindow) {
    createMainWindow();
    return;
  }
  present(state.mainWindow);
  deliverSignIn();
}

// Every address that leaves the app goes to the browser through here; the hosted service's
// connect page first gets a sign-in relay and its address as `return`.
void openExternalLink(const std::string& uri) {
  auto link = parseUrl(uri);
  if (!link || !isConnectLink(*link)) {
    openInBrowser(uri);
    return;
  }
  std::shared_ptr<Runtime> runtime = ui().runtime;
  auto attempt = openSignInAttempt(runtime->signInGeneration);
  if (attempt.isError()) {
    writeAppLog(runtime->shared->locations(),
                "로그인 창구를 열지 못했어요: " + attempt.error().text());
    openInBrowser(uri);
    return;
  }
  const std::string rebuilt = connectLinkWithReturn(uri, attempt.value().returnAddress);
  auto relay = base::DetachedThread::start(
      "signin-relay",
      [runtime, attempt = std::make_shared<SignInAttempt>(std::move(attempt.value()))]() mutable {
        runSignInRelay(
            std::move(*attempt), runtime->signInGeneration, [] { return englishUi(); },
            [runtime](std::string result) {
              runtime->signIn.put(std::move(result));
              writeAppLog(runtime->shared->locations(), "브라우저 로그인 결과를 받았어요");
              g_idle_add(
                  +[](gpointer) -> gboolean {
                    handOverSignIn();
                    return G_SOURCE_REMOVE;
                  },
                  nullptr);
            });
      });
  if (relay.isError()) {
    openInBrowser(uri);
    return;
  }
  openInBrowser(rebuilt);
}

void evaluateInMainPage(const std::string& script) {
  if (!ui().mainView) return;
  webkit_web_view_evaluate_javascript(ui().mainView, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// The waiting result goes to the node's web app only, and only when the page has its
// function: otherwise it waits in the app (never in the page's address) for the next load.
void deliverSignIn() {
  Ui& state = ui();
  const char* current = state.mainView ? webkit_web_view_get_uri(state.mainView) : nullptr;
  auto page = current ? parseUrl(current) : std::nullopt;
  if (!page || page->scheme != "http" || (page->host != "127.0.0.1" && page->host != "localhost"))
    return;
  if (state.deliveringSignIn) return;
  auto result = state.runtime->signIn.peek();
  if (!result) return;
  auto literal = base::writeJson(base::WireJSON::string(*result));
  const std::string script =
      "(f => { if (typeof window.varnelAccountReturn !== 'function') return false; "
      "window.varnelAccountReturn(f); return true })(" +
      (literal.isError() ? std::string("\"\"") : literal.value()) + ")";
  state.deliveringSignIn = true;
  webkit_web_view_evaluate_javascript(
      state.mainView, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* outcome, gpointer text) {
        std::unique_ptr<std::string> delivered(static_cast<std::string*>(text));
        ui().deliveringSignIn = false;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), outcome, nullptr);
        if (!value) return;
        if (jsc_value_is_boolean(value) && jsc_value_to_boolean(value))
          ui().runtime->signIn.taken(*delivered);
        g_object_unref(value);
      },
      new std::string(*result));
}

void pushAutostartState() {
  const Runtime& runtime = *ui().runtime;
  if (!runtime.program) return;
  evaluateInMainPage(autostartPushScript(autostartStateOf(
      readAutostartEntry(autostartEntryPath(runtime.environment), *runtime.program))));
}

std::string environmentValue(const EnvironmentMap& environment, const char* name,
                             std::string fallback = "") {
  auto found = environment.find(name);
  return found != environment.end() && !found->second.empty() ? found->second : fallback;
}

UpdateSettings updateSettings(const EnvironmentMap& environment) {
  UpdateSettings settings;
  settings.manifestUrl =
      environmentValue(environment, "VARNEL_DESKTOP_UPDATE_URL", VARNEL_DESKTOP_UPDATE_URL);
  settings.key = MinisignKey::parse(
      environmentValue(environment, "VARNEL_DESKTOP_UPDATE_KEY", VARNEL_DESKTOP_UPDATE_KEY));
  if (auto ca = environmentValue(environment, "VARNEL_DESKTOP_UPDATE_CA"); !ca.empty())
    settings.caFile = ca;
  const std::string seconds = environmentValue(environment, "VARNEL_DESKTOP_UPDATE_SECONDS");
  int value = 0;
  auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
  if (!seconds.empty() && error == std::errc() && end == seconds.data() + seconds.size() &&
      value >= 1 && value <= 21600)
    settings.interval = std::chrono::seconds(value);
  const std::filesystem::path home = environmentValue(environment, "HOME", "/");
  settings.prefix = home / ".local" / "lib" / "varnel-code";
  const std::string cache = environmentValue(environment, "XDG_CACHE_HOME");
  settings.downloads = (cache.starts_with("/") ? std::filesystem::path(cache) : home / ".cache") /
                       std::string(kDesktopProgramName) / "updates";
  return settings;
}

// The manifest, fetched over HTTPS and judged: an offer newer than this version, nothing,
// or the reason it cannot be had.
base::Result<std::optional<UpdateOffer>, std::string> fetchUpdateOffer(
    const Runtime& runtime, const UpdateSettings& settings) {
  if (!settings.manifestUrl.starts_with("https://"))
    return std::string("업데이트 목록의 주소가 HTTPS가 아니에요");
  auto target = http::CurlHTTP::Target::from(settings.manifestUrl);
  if (!target) return std::string("업데이트 목록의 주소를 읽지 못했어요");
  http::CurlHTTP::Settings client{
      .environment = runtime.environment,
      .userAgent = "Varnel Code desktop/" + std::string(platform::NodeInfo::version),
      .caFile = settings.caFile};
  auto answer =
      http::CurlHTTP::perform({.url = settings.manifestUrl, .timeout = 60}, *target, client);
  if (!answer) return std::string("업데이트 목록을 받지 못했어요");
  if (answer->status != 200)
    return "업데이트 목록을 받지 못했어요 (HTTP " + std::to_string(answer->status) + ")";
  return judgeManifest(answer->body, kUpdatePlatform, platform::NodeInfo::version, *settings.key);
}

void renderUpdateBanner() {
  const Runtime& runtime = *ui().runtime;
  std::optional<UpdateOffer> offer;
  std::optional<std::string> progress;
  std::optional<std::int64_t> waiting;
  {
    std::lock_guard lock(ui().runtime->updateLock);
    offer = runtime.updateOffer;
    progress = runtime.updateProgress;
    waiting = runtime.updateWaiting;
  }
  if (offer) evaluateInMainPage(updateBannerScript(englishUi(), offer->version, progress, waiting));
}

// Runs `work` on the UI thread.
void onUiThread(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void setUpdateProgress(Runtime& runtime, std::optional<std::string> progress) {
  {
    std::lock_guard lock(runtime.updateLock);
    runtime.updateProgress = std::move(progress);
  }
  onUiThread([] { renderUpdateBanner(); });
}

void announceUpdate(const std::string& version) {
  const bool english = englishUi();
  announceTrayUpdate(update_texts::trayItem(english, version),
                     update_texts::trayTooltip(english, version));
  showAppNotice(update_texts::noticeTitle(english), update_texts::noticeBody(english, version),
                [] { createMainWindow(); });
  renderUpdateBanner();
}

// One check: a newer offer than the one held is logged, kept and announced.
void checkForUpdate(const std::shared_ptr<Runtime>& runtime, const UpdateSettings& settings) {
  const NodeLocations& locations = runtime->shared->locations();
  auto offer = fetchUpdateOffer(*runtime, settings);
  if (offer.isError()) {
    writeAppLog(locations, "업데이트를 확인하지 못했어요: " + offer.error());
    return;
  }
  if (!offer.value()) return;
  const std::string version = offer.value()->version;
  {
    std::lock_guard lock(runtime->updateLock);
    if (runtime->updateOffer && !isNewerVersion(version, runtime->updateOffer->version)) return;
    runtime->updateOffer = *offer.value();
  }
  writeAppLog(locations, "새 버전 " + version + "을(를) 찾았어요");
  onUiThread([version] { announceUpdate(version); });
}

[[noreturn]] void checkUpdatesForever(std::shared_ptr<Runtime> runtime, UpdateSettings settings) {
  for (;;) {
    checkForUpdate(runtime, settings);
    std::this_thread::sleep_for(settings.interval);
  }
}

// The install, on a thread of its own after the person's yes: the newest offer is fetched
// again, its bundle downloaded into a private folder and checked against the signature
// before it is unpacked into a versioned folder that `current` names once its program has
// run its self-check; the installed program is then started in place of this process. The
// node runs on: the new app finds it as at any start. When the new program cannot be started
// after all, `current` names the old version again and this app runs on.
std::optional<TwoLanguageText> installUpdate(const std::shared_ptr<Runtime>& runtime,
                                             const UpdateSettings& settings) {
  const NodeLocations& locations = runtime->shared->locations();
  const bool english = englishUi();
  UpdateOffer offer;
  {
    std::lock_guard lock(runtime->updateLock);
    if (!runtime->updateOffer) return std::nullopt;
    offer = *runtime->updateOffer;
  }
  {
    // The install begins: a wait for working sessions ends with it.
    std::lock_guard lock(runtime->updateLock);
    runtime->updateWaiting.reset();
  }
  setUpdateProgress(*runtime, update_texts::downloading(english));
  auto again = fetchUpdateOffer(*runtime, settings);
  if (again.isError()) {
    writeAppLog(locations, "설치 전에 업데이트를 다시 확인하지 못했어요 (쥔 " + offer.version +
                               "을(를) 설치해요): " + again.error());
  } else if (again.value() && isNewerVersion(again.value()->version, offer.version)) {
    offer = *again.value();
    writeAppLog(locations, "설치 전에 더 새 버전 " + offer.version + "을(를) 찾아 그것을 받아요");
    {
      std::lock_guard lock(runtime->updateLock);
      runtime->updateOffer = offer;
    }
    onUiThread([version = offer.version] {
      announceTrayUpdate(update_texts::trayItem(englishUi(), version),
                         update_texts::trayTooltip(englishUi(), version));
    });
  }
  writeAppLog(locations, "새 버전 " + offer.version + "을(를) 받아 설치해요");

  if (auto made = platform::makeOwnedPrivateDirectory(settings.downloads); made.isError())
    return TwoLanguageText{"받을 폴더를 만들지 못했어요: " + made.error().text(),
                           "Couldn't create the download folder: " + made.error().text()};
  std::string folderName = (settings.downloads / "XXXXXX").string();
  if (!::mkdtemp(folderName.data()))
    return TwoLanguageText{"받을 폴더를 만들지 못했어요", "Couldn't create the download folder"};
  const std::filesystem::path folder = folderName;
  struct Cleanup {
    std::filesystem::path folder;
    void now() {
      std::error_code ignored;
      if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
      folder.clear();
    }
    ~Cleanup() { now(); }
  } cleanup{folder};
  const std::filesystem::path file = folder / "bundle.tar.gz";
  std::uint64_t received = 0;
  unsigned shown = 0;
  const http::CurlHTTP::Settings client{
      .environment = runtime->environment,
      .userAgent = "Varnel Code desktop/" + std::string(platform::NodeInfo::version),
      .caFile = settings.caFile};
  auto got = downloadTo(offer.url, file, client,
                        [&](std::size_t bytes, std::optional<std::uint64_t> total) {
                          received += bytes;
                          if (auto percent = nextPercent(received, total, shown)) {
                            shown = *percent;
                            setUpdateProgress(*runtime, update_texts::downloaded(english, shown));
                          }
                        });
  if (got.isError()) return got.error();
  setUpdateProgress(*runtime, update_texts::installing(english));
  std::ifstream in(file, std::ios::binary);
  const std::string bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!offer.signature.signs(bundle, *settings.key))
    return TwoLanguageText{"받은 파일의 서명이 맞지 않아요",
                           "The downloaded file's signature doesn't match"};
  std::error_code noCurrent;
  const std::filesystem::path previous =
      std::filesystem::read_symlink(settings.prefix / "current", noCurrent);
  auto installed = installBundle(settings.prefix, offer.version, bundle);
  if (installed.isError()) return installed.error();
  cleanup.now();  // the start below leaves no destructor to run
  writeAppLog(locations, "새 버전 " + offer.version +
                             "을(를) 설치했어요: " + (settings.prefix / offer.version).string());

  // From here on this process only hands over: the watchdog starts nothing.
  runtime->quitting = true;
  std::vector<char*> arguments;
  const std::string program = installed.value().string();
  arguments.push_back(const_cast<char*>(program.c_str()));
  for (std::size_t i = 1; i < runtime->arguments.size(); ++i)
    arguments.push_back(runtime->arguments[i].data());
  arguments.push_back(nullptr);
  ::execv(program.c_str(), arguments.data());
  const std::string why = std::strerror(errno);
  runtime->quitting = false;
  if (auto back = pointCurrentAt(settings.prefix, previous); back.isError())
    writeAppLog(locations, "이전 버전으로 되돌리지 못했어요: " + back.error().korean);
  return TwoLanguageText{"새 버전을 켜지 못했어요: " + why, "Couldn't start the new version: " + why};
}

void startInstall() {
  std::shared_ptr<Runtime> runtime = ui().runtime;
  if (runtime->installing.exchange(true)) return;
  auto started = base::DetachedThread::start("update-install", [runtime] {
    const UpdateSettings settings = updateSettings(runtime->environment);
    auto failed = installUpdate(runtime, settings);
    runtime->installing = false;
    if (!failed) return;
    writeAppLog(runtime->shared->locations(), "업데이트를 설치하지 못했어요: " + failed->korean);
    setUpdateProgress(*runtime, std::nullopt);
    const bool english = englishUi();
    auto alert = base::writeJson(
        base::WireJSON::string(update_texts::failed(english, failed->in(english))));
    if (alert.isOk())
      onUiThread([script = "alert(" + alert.value() + ")"] { evaluateInMainPage(script); });
  });
  if (started.isError()) runtime->installing = false;
}

// After the yes, while sessions work: a poll every 5 s until the sessions are idle (or cannot
// be counted three times in a row), a check for a newer release every 30 minutes.
void waitForIdleSessions(std::shared_ptr<Runtime> runtime, SessionWait wait) {
  const UpdateSettings settings = updateSettings(runtime->environment);
  auto checked = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    {
      std::lock_guard lock(runtime->updateLock);
      if (!runtime->updateWaiting) return;
    }
    if (std::chrono::steady_clock::now() - checked >= std::chrono::minutes(30)) {
      checked = std::chrono::steady_clock::now();
      checkForUpdate(runtime, settings);
    }
    const std::optional<std::uint16_t> port = runtime->shared->nodePort();
    const SessionWait::Outcome next =
        wait.step(port ? busySessions(runtime->shared->locations().dataDir, *port) : std::nullopt);
    if (next.step == SessionWait::Step::Install) break;
    {
      std::lock_guard lock(runtime->updateLock);
      if (!runtime->updateWaiting) return;
      runtime->updateWaiting = next.shown;
    }
    onUiThread([] { renderUpdateBanner(); });
  }
  onUiThread([] { startInstall(); });
}

// The person said yes: with no working session the install starts; with some (or no count)
// it waits for them, and the banner's "Install now" asks again before it stops them.
void afterUpdateYes(std::optional<std::int64_t> busy) {
  std::shared_ptr<Runtime> runtime = ui().runtime;
  {
    std::lock_guard lock(runtime->updateLock);
    if (runtime->updateWaiting || busy == 0) {
      runtime->updateWaiting.reset();
      busy = 0;
    } else {
      runtime->updateWaiting = busy.value_or(0);
    }
  }
  if (busy == 0) {
    startInstall();
    return;
  }
  writeAppLog(runtime->shared->locations(), "작업 중인 세션 " + std::to_string(busy.value_or(0)) +
                                                "개가 끝나면 업데이트를 설치해요");
  renderUpdateBanner();
  auto watcher = base::DetachedThread::start(
      "update-wait",
      [runtime, wait = SessionWait::start(busy)] { waitForIdleSessions(runtime, wait); });
  if (watcher.isError()) startInstall();
}

// The page asks for an install (its banner's button): nothing happens before the person
// says yes in the app's own dialog, which no page can answer.
void requestUpdateInstall() {
  std::shared_ptr<Runtime> runtime = ui().runtime;
  std::optional<std::string> version;
  {
    std::lock_guard lock(runtime->updateLock);
    if (runtime->updateProgress || !runtime->updateOffer) return;
    version = runtime->updateOffer->version;
  }
  if (!ui().mainWindow || runtime->installing || ui().askingUpdate) return;
  ui().askingUpdate = true;
  const std::optional<std::uint16_t> port = runtime->shared->nodePort();
  auto counted = base::DetachedThread::start("update-ask", [runtime, port, version] {
    const std::optional<std::int64_t> busy =
        port ? busySessions(runtime->shared->locations().dataDir, *port) : std::nullopt;
    onUiThread([version, busy] {
      if (!ui().mainWindow) {
        ui().askingUpdate = false;
        return;
      }
      const bool english = englishUi();
      GtkWidget* dialog = gtk_message_dialog_new(
          GTK_WINDOW(ui().mainWindow),
          GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
          GTK_BUTTONS_NONE, "%s",
          update_texts::question(english, *version, busy.value_or(0)).c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), update_texts::noticeTitle(english).c_str());
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), english ? "_Later" : "나중에(_L)", GTK_RESPONSE_NO,
                             english ? "_Install now" : "지금 설치(_I)", GTK_RESPONSE_YES, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer count) {
            const auto busy = *static_cast<std::optional<std::int64_t>*>(count);
            gtk_widget_destroy(GTK_WIDGET(shown));
            ui().askingUpdate = false;
            if (response == GTK_RESPONSE_YES) afterUpdateYes(busy);
          }),
          new std::optional<std::int64_t>(busy),
          [](gpointer count, GClosure*) {
            delete static_cast<std::optional<std::int64_t>*>(count);
          },
          GConnectFlags(0));
      gtk_widget_show_all(dialog);
    });
  });
  if (counted.isError()) ui().askingUpdate = false;
}

void startUpdateChecks() {
  std::shared_ptr<Runtime> runtime = ui().runtime;
  UpdateSettings settings = updateSettings(runtime->environment);
  if (!settings.key) {
    writeAppLog(runtime->shared->locations(), "업데이트 서명 키가 없어 업데이트를 확인하지 않아요");
    return;
  }
  auto started = base::DetachedThread::start(
      "update-check", [runtime, settings] { checkUpdatesForever(runtime, settings); });
  (void)started;
}

void loadInMainWindow(const std::string& uri);

// A new waiting-screen run on a thread of its own: its stages go into Shared while it is
// the newest run. `loadWhenReady`: the main window shows the node's web app, not the
// waiting page, so the run itself has it load the new address.
void beginWaitingRun(bool loadWhenReady = false) {
  std::shared_ptr<Runtime> runtime = ui().runtime;
  const std::uint64_t run = runtime->shared->beginRun();
  auto started = base::DetachedThread::start("waiting-screen", [runtime, run, loadWhenReady] {
    StartFlow flow{runtime->shared->locations(), runtime->environment,       runtime->clock,
                   runtime->lastStart,           runtime->shared->english(), runtime->startLock};
    NodeStage stage = requestPairCode(
        flow, [&](const NodeStage& report) { runtime->shared->publish(run, report); });
    if (runtime->shared->publish(run, stage) && loadWhenReady &&
        stage.kind == NodeStage::Kind::Ready) {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          +[](gpointer data) -> gboolean {
            loadInMainWindow(*static_cast<std::string*>(data));
            return G_SOURCE_REMOVE;
          },
          new std::string(stage.text),
          [](gpointer data) { delete static_cast<std::string*>(data); });
    }
  });
  if (started.isError()) {
    std::fprintf(stderr, "varnel-desktop: %s\n", started.error().text().c_str());
    std::abort();
  }
}

std::optional<NavigationRequest> requestOf(WebKitWebView* view, WebKitNavigationAction* action,
                                           std::optional<Url>& target) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  target = uri ? parseUrl(uri) : std::nullopt;
  if (!target) return std::nullopt;
  const char* current = webkit_web_view_get_uri(view);
  return NavigationRequest{*target, current ? parseUrl(current) : std::nullopt,
                           webkit_navigation_action_is_user_gesture(action) != FALSE};
}

std::string uriOf(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

gboolean onPolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                  WebKitPolicyDecisionType type, gpointer agent) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The view's "create" decides about new windows.
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::optional<Url> target;
  auto request = requestOf(view, action, target);
  if (!agent) {
    // WebKitGTK tells a frame's navigation from the window's own by nothing: only the top
    // document's report, which came just before its navigation's decision, does.
    const std::optional<std::string> top = std::exchange(ui().topNavigation, std::nullopt);
    if (request) request->mainFrame = top && *top == uriOf(action);
  }
  if (!request) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const NavigationDecision decided =
      agent ? agentNavigation(*request, currentPages()) : mainNavigation(*request, currentPages());
  if (decided.action == Navigation::Allow) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  switch (decided.action) {
    case Navigation::OpenInBrowser:
      openExternalLink(uriOf(action));
      break;
    case Navigation::NoticeRequest:
      if (auto notices = noticeRequest(target->path, target->query.value_or("")))
        showNotices(
            *notices, englishUi(),
            [](const std::string& script) {
              createMainWindow();
              evaluateInMainPage(script);
            },
            [](const std::string& line) { writeAppLog(ui().runtime->shared->locations(), line); });
      break;
    case Navigation::AutostartRequest:
      if (target->path == "/autostart") {
        const std::shared_ptr<Runtime> runtime = ui().runtime;
        if (runtime->program)
          if (auto line =
                  applyAutostartWish(autostartWishOf(target->query.value_or("")),
                                     autostartEntryPath(runtime->environment), *runtime->program,
                                     runtime->shared->locations().dataDir))
            writeAppLog(runtime->shared->locations(), *line);
        pushAutostartState();
      }
      break;
    case Navigation::UpdateRequest:
      // "/confirmed" asks no less than "/install": the dialog asks the person either way.
      requestUpdateInstall();
      break;
    default:
      break;
  }
  return TRUE;
}

void present(GtkWidget* window) {
  if (window == ui().mainWindow) ui().mainWindowShown = true;
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));
}

GtkWidget* onAgentCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const std::string uri = uriOf(action);
  auto target = parseUrl(uri);
  if (!target) return nullptr;
  NavigationRequest request{*target, std::nullopt,
                            webkit_navigation_action_is_user_gesture(action) != FALSE};
  if (agentNewWindowRequest(request).action == NewWindow::DenyAndBrowser) openExternalLink(uri);
  return nullptr;
}

// The settings of a window that the main window's page opens: the opener's, with the mark
// at the end of the user agent by which the init scripts leave its documents alone.
WebKitSettings* openedWindowSettings(WebKitSettings* opener) {
  WebKitSettings* settings = webkit_settings_new();
  guint count = 0;
  GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(opener), &count);
  for (guint i = 0; i < count; ++i) {
    const GParamFlags flags = specs[i]->flags;
    if ((flags & G_PARAM_READWRITE) != G_PARAM_READWRITE ||
        (flags & (G_PARAM_CONSTRUCT_ONLY | G_PARAM_DEPRECATED)) != 0)
      continue;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, specs[i]->value_type);
    g_object_get_property(G_OBJECT(opener), specs[i]->name, &value);
    g_object_set_property(G_OBJECT(settings), specs[i]->name, &value);
    g_value_unset(&value);
  }
  g_free(specs);
  const char* agent = webkit_settings_get_user_agent(opener);
  webkit_settings_set_user_agent(settings,
                                 (std::string(agent ? agent : "") + std::string(kOpenedWindowMark)).c_str());
  return settings;
}

// An agent window (or, without a label, a plain window of an own page) for a view that
// the main window's page asked for. The view comes up when WebKit says it is ready.
GtkWidget* newAgentView(WebKitWebView* opener, const std::optional<std::string>& label) {
  // WebKitGTK runs a related view's pages with its opener's init scripts whatever content
  // manager it is given, and a page opened by a link has no opener to tell it apart. The
  // view's own settings are its pages' from their first document on: their user agent
  // carries the mark that turns the init scripts into nothing.
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener));
  WebKitSettings* settings = openedWindowSettings(webkit_web_view_get_settings(opener));
  webkit_web_view_set_settings(view, settings);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onPolicy), GINT_TO_POINTER(1));
  g_signal_connect(view, "create", G_CALLBACK(onAgentCreate), nullptr);
  auto* labelCopy = new std::optional<std::string>(label);
  g_signal_connect_data(
      view, "ready-to-show", G_CALLBACK(+[](WebKitWebView* shown, gpointer data) {
        auto* name = static_cast<std::optional<std::string>*>(data);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_application_add_window(ui().application, GTK_WINDOW(window));
        gtk_window_set_title(GTK_WINDOW(window), texts::agentWindowTitle(englishUi()).c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), 760, 820);
        // The position the request's window features give, when they give one; the size
        // stays the agent window's own.
        GdkRectangle asked{};
        webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(shown), &asked);
        if (asked.x != 0 || asked.y != 0) gtk_window_move(GTK_WINDOW(window), asked.x, asked.y);
        gtk_widget_set_size_request(GTK_WIDGET(shown), 420, 360);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shown));
        g_signal_connect(shown, "notify::title",
                         G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer w) {
                           const char* title = webkit_web_view_get_title(v);
                           if (title && *title) gtk_window_set_title(GTK_WINDOW(w), title);
                         }),
                         window);
        g_signal_connect_swapped(shown, "close", G_CALLBACK(gtk_widget_destroy), window);
        if (*name) {
          ui().agentWindows[**name] = window;
          g_signal_connect_data(
              window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer key) {
                auto& windows = ui().agentWindows;
                auto found = windows.find(*static_cast<std::string*>(key));
                if (found != windows.end() && found->second == w) windows.erase(found);
              }),
              new std::string(**name),
              [](gpointer key, GClosure*) { delete static_cast<std::string*>(key); },
              GConnectFlags(0));
        }
        gtk_widget_show_all(window);
      }),
      labelCopy,
      [](gpointer data, GClosure*) { delete static_cast<std::optional<std::string>*>(data); },
      GConnectFlags(0));
  return GTK_WIDGET(view);
}

GtkWidget* onMainCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  std::optional<Url> target;
  auto request = requestOf(view, action, target);
  if (!request) return nullptr;
  const NewWindowDecision decided = newWindowRequest(*request, currentPages());
  switch (decided.action) {
    case NewWindow::Deny:
      return nullptr;
    case NewWindow::DenyAndBrowser:
      openExternalLink(uriOf(action));
      return nullptr;
    case NewWindow::Popup:
      return newAgentView(view, std::nullopt);
    case NewWindow::AgentWindow:
      if (auto found = ui().agentWindows.find(decided.label); found != ui().agentWindows.end()) {
        present(found->second);
        return nullptr;
      }
      return newAgentView(view, decided.label);
  }
  return nullptr;
}

gboolean onPageCommand(WebKitUserContentManager*, JSCValue* message,
                       WebKitScriptMessageReply* reply, gpointer) {
  const char* page = ui().mainView ? webkit_web_view_get_uri(ui().mainView) : nullptr;
  // The main window's top document must be the waiting page. Another page in that window
  // (the node's web app, or a page it framed) sees the bridge but is refused.
  if (!page || !acceptsPageCommand(page, true)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  std::string command;
  if (jsc_value_is_object(message)) {
    JSCValue* name = jsc_value_object_get_property(message, "command");
    if (jsc_value_is_string(name)) {
      char* text = jsc_value_to_string(name);
      command = text;
      g_free(text);
    }
    g_object_unref(name);
  }
  auto answer = answerPageCommand(command, *ui().runtime->shared, [] { beginWaitingRun(); });
  if (!answer) {
    webkit_script_message_reply_return_error_message(reply, "unknown command");
    return TRUE;
  }
  JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), answer->c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

void onAppScheme(WebKitURISchemeRequest* request, gpointer) {
  auto url = parseUrl(webkit_uri_scheme_request_get_uri(request));
  auto asset = url && url->host == kAppHost ? pageAsset(url->path) : std::nullopt;
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  const std::string type(asset->contentType);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPagePolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

WebKitWebContext* webContext() {
  if (ui().context) return ui().context;
  const NodeLocations& locations = ui().runtime->shared->locations();
  // Cookies and the page's storage live with the node's data; WebKit's caches do not: the
  // node's data folder holds what the node keeps, not what a browser may throw away.
  const std::string data = (locations.dataDir / "webview").string();
  const std::string cache =
      (std::filesystem::path(g_get_user_cache_dir()) / kDesktopProgramName / "webview").string();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), onAppScheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), scheme.c_str());
  ui().context = context;
  return context;
}

// The world of the main window's top document in which it reports where it navigates: the
// page's own scripts and its frames cannot post there.
constexpr const char* kTopNavigationWorld = "varnel-top-navigation";
constexpr const char* kTopNavigationHandler = "varnelTopNavigation";

void onTopNavigation(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  ui().topNavigation = text;
  g_free(text);
}

// The main window's init scripts. The windows its page opens share them (see newAgentView),
// so each does nothing where the user agent ends with the opened windows' mark.
void addInitScripts(WebKitUserContentManager* manager) {
  const char* scripts[] = {
      "window.varnelNative = Object.assign(window.varnelNative || {}, { notify: "
      "\"https://varnel-notify.invalid/\" })",
      "window.varnelNative = Object.assign(window.varnelNative || {}, { autostart: "
      "\"https://varnel-app.invalid/autostart\" })",
      "window.varnelNative = Object.assign(window.varnelNative || {}, { filePaths: true })",
  };
  const std::string guard =
      "if (!navigator.userAgent.endsWith(\"" + std::string(kOpenedWindowMark) + "\")) ";
  for (const char* text : scripts) {
    const std::string source = guard + text;
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  // The top document's navigations, each reported as it begins (the navigation API's
  // "navigate" event comes before WebKit asks for the navigation's decision).
  const std::string report = guard +
                             "if (window.navigation) navigation.addEventListener('navigate', "
                             "(event) => window.webkit.messageHandlers." +
                             kTopNavigationHandler + ".postMessage(event.destination.url))";
  WebKitUserScript* script = webkit_user_script_new_for_world(
      report.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kTopNavigationWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager,
                   (std::string("script-message-received::") + kTopNavigationHandler).c_str(),
                   G_CALLBACK(onTopNavigation), nullptr);
  webkit_user_content_manager_register_script_message_handler_in_world(
      manager, kTopNavigationHandler, kTopNavigationWorld);
}

// The navigation API, by whose "navigate" event the main window's top document reports its
// navigations: WebKitGTK 4.1 ships it switched off.
void enableNavigationEvents(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "NavigationAPI")
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(features);
}

// The main window's first show (later ones are present's); nothing once it was shown.
void showMainWindowFirstTime() {
  Ui& state = ui();
  if (state.mainWindowShown || !state.mainWindow) return;
  state.mainWindowShown = true;
  gtk_widget_show(state.mainWindow);
}

void createMainWindow() {
  Ui& state = ui();
  if (state.mainWindow) {
    present(state.mainWindow);
    return;
  }
  beginWaitingRun();
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  addInitScripts(manager);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "varnel",
                                                                         nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::varnel", G_CALLBACK(onPageCommand),
                   nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext(),
                                            "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onPolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(onMainCreate), nullptr);
  // After each finished load the page learns the start-at-login state and gets a waiting
  // sign-in result.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     pushAutostartState();
                     renderUpdateBanner();
                     deliverSignIn();
                   }),
                   nullptr);
  // The web app opens agent windows when its own work says so, not only on a click; what
  // opens is decided by onMainCreate.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view),
                                                                TRUE);
  enableNavigationEvents(webkit_web_view_get_settings(view));

  GtkWidget* window = gtk_application_window_new(state.application);
  gtk_window_set_title(GTK_WINDOW(window), "Varnel Code");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  gtk_widget_set_size_request(GTK_WIDGET(view), 400, 480);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Closing the main window hides it: the app, its page and the node go on. With no tray
  // host nothing could show it again, so it is iconified instead.
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     if (trayHostPresent())
                       gtk_widget_hide(w);
                     else
                       gtk_window_iconify(GTK_WINDOW(w));
                     return TRUE;
                   }),
                   nullptr);
  state.mainWindow = window;
  state.mainView = view;
  // The window is first shown with the waiting page in it: the view loads it unshown (the
  // web process starts meanwhile, up to seconds), and the window comes up once the page has
  // loaded or failed to, or after 5 s whatever happened. Until its first frame is drawn the
  // view shows the page's own background, never the toolkit's grey.
  GdkRGBA background{7 / 255.0, 7 / 255.0, 9 / 255.0, 1};  // the waiting page's #070709
  webkit_web_view_set_background_color(view, &background);
  // The view draws nothing before the web process hands it its first frame, a few frames
  // after the window is mapped: the window behind it is the page's colour, not the theme's.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #070709; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) showMainWindowFirstTime();
                   }),
                   nullptr);
  g_timeout_add_seconds(
      5,
      +[](gpointer) -> gboolean {
        showMainWindowFirstTime();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  webkit_web_view_load_uri(view, std::string(kWaitingPageUrl).c_str());
}

void loadInMainWindow(const std::string& uri) {
  WebKitWebView* view = ui().mainView;
  if (!view) return;
  const char* current = webkit_web_view_get_uri(view);
  const bool reload = current && loadNeedsReload(current, uri);
  webkit_web_view_load_uri(view, uri.c_str());
  if (reload) webkit_web_view_reload(view);
}

// The node answers again after an outage (on the UI thread, from the watchdog).
void reconnect(std::uint16_t port) {
  Ui& state = ui();
  const char* uri = state.mainView ? webkit_web_view_get_uri(state.mainView) : nullptr;
  const bool failed = state.runtime->shared->stage().kind == NodeStage::Kind::Failed;
  const NodeLocations& locations = state.runtime->shared->locations();
  switch (reconnectOf(failed, uri ? uri : "", port)) {
    case Reconnect::Retry:
      writeAppLog(locations, "노드가 다시 답해 대기 화면을 다시 연결해요");
      beginWaitingRun();
      break;
    case Reconnect::Reload:
      writeAppLog(locations,
                  "노드가 포트 " + std::to_string(port) + "로 다시 켜져 화면을 새로 짝지어 열어요");
      beginWaitingRun(true);
      break;
    case Reconnect::Nothing:
      break;
  }
}

// VARNEL_DESKTOP_HANG_SECONDS (1 to 180) shortens the silence before a hang record, for
// the app's checks; anything else keeps 180 s.
WatchdogLimits watchdogLimits(const EnvironmentMap& environment) {
  WatchdogLimits limits;
  auto found = environment.find("VARNEL_DESKTOP_HANG_SECONDS");
  if (found == environment.end()) return limits;
  int seconds = 0;
  const std::string& text = found->second;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error == std::errc() && end == text.data() + text.size() && seconds >= 1 && seconds <= 180)
    limits.hang = std::chrono::seconds(seconds);
  return limits;
}

// The watchdog's loop: a tick every 5 s, and at once when a node the app started ends.
void watchNode(std::shared_ptr<Runtime> runtime) {
  const NodeLocations locations = runtime->shared->locations();
  Watchdog dog(runtime->shared->english(), watchdogLimits(runtime->environment));
  for (;;) {
    WatchdogObservation seen{.exits = runtime->lastStart.takeExits(),
                             .probe = identifyNode(locations.dataDir),
                             .paused = runtime->quitting.load() || runtime->installing.load(),
                             .lastStart = runtime->lastStart.last()};
    if (seen.probe.kind == ProbeKind::None) seen.nodeAlive = checkNodeProcess(locations);
    if (dog.wantsBusyCount(seen.probe))
      seen.busy = busySessions(locations.dataDir, seen.probe.port);
    std::vector<WatchdogAction> actions = dog.step(seen, runtime->clock.steadyNow());
    for (std::size_t i = 0; i < actions.size(); ++i) {
      const WatchdogAction action = actions[i];
      std::vector<WatchdogAction> more;
      switch (action.kind) {
        case WatchdogAction::Kind::Log:
          writeAppLog(locations, action.text);
          if (action.nodeLog) appendNodeLog(locations, "ERROR Varnel Code 앱: " + action.text);
          break;
        case WatchdogAction::Kind::TrayText:
          g_idle_add_full(
              G_PRIORITY_DEFAULT,
              +[](gpointer text) -> gboolean {
                setTrayStatus(*static_cast<std::string*>(text));
                return G_SOURCE_REMOVE;
              },
              new std::string(action.text),
              [](gpointer text) { delete static_cast<std::string*>(text); });
          break;
        case WatchdogAction::Kind::Spawn:
          more = dog.afterSpawn(spawnNode(locations, runtime->environment, runtime->lastStart));
          break;
        case WatchdogAction::Kind::RecordHang:
          more = dog.afterHang(action.value, recordHungNode(locations));
          break;
        case WatchdogAction::Kind::Reconnect:
          g_idle_add(
              +[](gpointer port) -> gboolean {
                reconnect(static_cast<std::uint16_t>(GPOINTER_TO_UINT(port)));
                return G_SOURCE_REMOVE;
              },
              GUINT_TO_POINTER(static_cast<unsigned>(action.value)));
          break;
      }
      actions.insert(actions.end(), more.begin(), more.end());
    }
    runtime->lastStart.waitForExit(runtime->clock.steadyNow() + std::chrono::seconds(5));
  }
}

void quitApp(GApplication* application) {
  ui().runtime->quitting = true;
  ui().runtime->lastStart.wake();
  g_application_quit(application);
}

std::vector<std::string> argumentsOf(GApplicationCommandLine* line) {
  int count = 0;
  gchar** arguments = g_application_command_line_get_arguments(line, &count);
  std::vector<std::string> out(arguments, arguments + count);
  g_strfreev(arguments);
  return out;
}

int onCommandLine(GApplication* application, GApplicationCommandLine* line, gpointer) {
  const StartFlags flags = readStartFlags(argumentsOf(line));
  if (g_application_command_line_get_is_remote(line)) {
    if (flags.quit) {
      quitApp(application);
    } else if (!flags.background && ui().setUp) {
      createMainWindow();
    }
    return 0;
  }
  // This process is the first: "--quit" has nothing to end.
  if (flags.quit || ui().setUp) return 0;
  ui().setUp = true;
  // Held for the life of the process: the app keeps running when every window is closed.
  g_application_hold(application);
  buildTray(
      ui().runtime->shared->english(), [] { createMainWindow(); },
      [] { quitApp(G_APPLICATION(ui().application)); });
  if (const std::shared_ptr<Runtime> runtime = ui().runtime; runtime->program)
    if (auto line = applyAutostartDefault(autostartEntryPath(runtime->environment),
                                          *runtime->program, runtime->shared->locations().dataDir))
      writeAppLog(runtime->shared->locations(), *line);
  startUpdateChecks();
  if (auto watchdog = base::DetachedThread::start("node-watchdog",
                                                  [runtime = ui().runtime] { watchNode(runtime); });
      watchdog.isError()) {
    std::fprintf(stderr, "varnel-desktop: %s\n", watchdog.error().text().c_str());
    std::abort();
  }
  if (flags.background)
    ui().runtime->lastStart.holdFromNow();
  else
    createMainWindow();
  return 0;
}

// Whether a session bus is there to carry the single instance (a bus started on demand
// for an X display is not: the second start would find another one).
bool haveSessionBus(const EnvironmentMap& environment) {
  auto address = environment.find("DBUS_SESSION_BUS_ADDRESS");
  if (address != environment.end() && !address->second.empty()) return true;
  auto runtime = environment.find("XDG_RUNTIME_DIR");
  if (runtime == environment.end() || runtime->second.empty()) return false;
  std::error_code ignored;
  return std::filesystem::is_socket(std::filesystem::path(runtime->second) / "bus", ignored);
}

// Without a bus: one instance by a lock file; a second start cannot hand its arguments
// over, but "--quit" still ends the first (SIGTERM to the holder, after checking that the
// pid is this program). Returns the exit code when this process must end now.
std::optional<int> lockInstance(const EnvironmentMap& environment, const StartFlags& flags) {
  auto runtime = environment.find("XDG_RUNTIME_DIR");
  const bool shared = runtime == environment.end() || runtime->second.empty();
  std::filesystem::path folder = !shared ? std::filesystem::path(runtime->second)
                                         : std::filesystem::temp_directory_path() /
                                               ("varnel-desktop-" + std::to_string(::getuid()));
  // In the shared temporary folder another account may have made the folder first (to hold
  // the lock, or to point it at one of the user's files): only a folder of the user's own,
  // closed to others, will do.
  if (auto made = platform::makeOwnedPrivateDirectory(folder);
      made.isError() && (shared || !std::filesystem::is_directory(folder)))
    return 1;
  const std::string path = (folder / "varnel-desktop.lock").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (flags.quit) return 0;
    if (::ftruncate(fd, 0) == 0) {
      const std::string pid = std::to_string(::getpid());
      [[maybe_unused]] ssize_t wrote = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return std::nullopt;  // the descriptor stays open: the lock lasts as long as the process
  }
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  ::close(fd);
  if (flags.quit && got > 0) {
    const pid_t pid = static_cast<pid_t>(std::atol(text));
    auto image = pid > 0 ? platform::processImageName(pid) : std::nullopt;
    if (image && *image == kDesktopProgramName) ::kill(pid, SIGTERM);
  }
  return 0;
}

}  // namespace

int runDesktopApp(int argc, char** argv) {
  // An update's install runs the new program so before it makes it current: it has loaded, and
  // it must not reach the running app's instance or the node.
  if (argc == 2 && std::string_view(argv[1]) == "--self-check") return 0;
  auto runtime = std::make_shared<Runtime>();
  runtime->environment = processEnvironment();
  runtime->arguments.assign(argv, argv + argc);
  if (auto self = platform::Autostart::executablePath()) runtime->program = *self;
  const bool english = englishUi();
  runtime->shared = std::make_shared<Shared>(
      findNodeLocations(runtime->environment, platform::Autostart::executablePath()), english);
  ui().runtime = runtime;

  const StartFlags flags = readStartFlags(std::vector<std::string>(argv, argv + argc));
  GApplicationFlags applicationFlags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!haveSessionBus(runtime->environment)) {
    if (auto end = lockInstance(runtime->environment, flags)) return *end;
    applicationFlags = GApplicationFlags(applicationFlags | G_APPLICATION_NON_UNIQUE);
    // No bus is wanted: GIO would otherwise start one for the X display (dbus-launch), which
    // outlives the app. The node gets the environment of the app's start, without this.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", TRUE);
  }
  GtkApplication* application = gtk_application_new(kApplicationId, applicationFlags);
  ui().application = application;
  g_signal_connect(application, "command-line", G_CALLBACK(onCommandLine), nullptr);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer app) -> gboolean {
        quitApp(G_APPLICATION(app));
        return G_SOURCE_REMOVE;
      },
      application);
  return g_application_run(G_APPLICATION(application), argc, argv);
}

}  // namespace varnel::desktop
