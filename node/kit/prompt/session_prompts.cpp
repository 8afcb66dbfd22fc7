/*
 * Turns a prompt waiting on a session's terminal into a card that clients can answer, and presses
 * the answer back in as keys; it also answers the agent's folder trust dialog for sessions another
 * machine opened. tick() drives both watches. The watch shows a card once a prompt has stayed the
 * same for a settle delay and a hint or the agent's own record says it is waiting. An answer then
 * presses keys or starts a drive that fills in a question form step by step. State is kept per
 * session in parts_; the coroutines hold weak pointers and look everything up again after each
 * pause.
 */
#include "node/kit/prompt/session_prompts.h"

#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/overloaded.h"
#include "node/wire/session/wire_session_detail.h"

namespace varnel::kit {

namespace {

using core::QuestionDrive;
using core::TerminalCard;

constexpr std::size_t kChatLookBack = 40;

// A small regular file read whole; nothing for anything else (a FIFO or a device named
// like a record must not hold the actor) or anything larger than `limit`.
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path,
                                                std::size_t limit) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer, and O_NOCTTY keeps a
  // terminal from becoming the process's own. The type is checked on the open descriptor, so the
  // file checked is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::size_t>(info.st_size) <= limit) {
    std::string bytes;
    char buffer[8192];
    ssize_t n = 0;
    // The size is checked again while reading, as the file may grow after fstat(). Only a clean
    // end of file (n == 0) within the limit gives a result; a read error gives nothing rather than
    // half a record.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && bytes.size() <= limit)
      bytes.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 && bytes.size() <= limit) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::shared_ptr<SessionPrompts> SessionPrompts::create(base::Executor& executor, SessionHub& sessions,
                                                       SessionControls& controls, PublishSchedule& marks,
                                                       platform::LogLines log,
                                                       const std::filesystem::path& claudeProjects,
                                                       const base::Clock& clock) {
  // The records' folder lies beside the projects folder: /a/projects gives /a/sessions. The clock
  // is captured by reference and must outlive the prompts.
  auto prompts = create(Services{
      .executor = executor,
      .sessions = sessions,
      .marks = marks,
      .log = std::move(log),
      .claudeSessions = claudeProjects.parent_path() / "sessions",
      .now = [&clock] {
        return clock.wallDate();
      }});
  controls.usePrompts(prompts);
  return prompts;
}

std::shared_ptr<SessionPrompts> SessionPrompts::create(Services services) {
  std::shared_ptr<SessionPrompts> prompts(new SessionPrompts(std::move(services)));
  const std::weak_ptr<SessionPrompts> weak = prompts;
  // A new process starts with no trust dialog seen and no answer under way.
  prompts->services_.sessions.onProcessStarted([weak](const base::Uuid& sessionID) {
    auto self = weak.lock();
    if (!self) return;
    const auto found = self->parts_.find(sessionID);
    if (found == self->parts_.end()) return;
    Part& part = found->second;
    // Cancelling wakes the old answer from its pause and ends its loop. trustRelaunched is not
    // cleared with the rest: handleTrustExit() relaunches once per session, and a reset at each
    // new process would let a failing trust step launch it again and again.
    if (part.trustAnswer) part.trustAnswer->cancel();
    part.trustAnswer.reset();
    part.trustSeen = false;
    part.trustStuck = false;
    part.terminalPrompt = {};
    part.exitReason.reset();
  });
  prompts->services_.sessions.onSessionEnded([weak](const base::Uuid& sessionID) {
    if (auto self = weak.lock()) self->parts_.erase(sessionID);
  });
  return prompts;
}

// Looks without adding an entry, so asking about an unknown session leaves parts_ as it was; the
// readers below then answer "not stuck", "no card" or "no reason".
const SessionPrompts::Part* SessionPrompts::findPart(const base::Uuid& sessionID) const {
  const auto found = parts_.find(sessionID);
  return found == parts_.end() ? nullptr : &found->second;
}

bool SessionPrompts::trustStuck(const base::Uuid& sessionID) const {
  const Part* found = findPart(sessionID);
  return found && found->trustStuck;
}

const core::TerminalCard* SessionPrompts::terminalCard(const base::Uuid& sessionID) const {
  const Part* found = findPart(sessionID);
  // Points into parts_: use it at once, since the next change to the card or the session's end
  // makes it invalid.
  return found && found->terminalPrompt.card ? &*found->terminalPrompt.card : nullptr;
}

SessionCounts SessionPrompts::sessionCounts() const {
  // Sessions with an open card are counted through this callback, as the hub does not hold the
  // cards itself.
  return services_.sessions.sessionCounts(services_.now(),
                                         [this](const base::Uuid& id) { return terminalCard(id) != nullptr; });
}

std::optional<std::string> SessionPrompts::exitReason(const base::Uuid& sessionID) const {
  const Part* found = findPart(sessionID);
  return found ? found->exitReason : std::nullopt;
}

bool SessionPrompts::keysJustPressed(const base::Uuid& sessionID, base::Date at) const {
  const Part* found = findPart(sessionID);
  return found && found->terminalPrompt.quietUntil && at < *found->terminalPrompt.quietUntil;
}

void SessionPrompts::cardForHeldText(const core::TerminalPrompt& prompt, const base::Uuid& sessionID,
                                     base::Date at) {
  core::TerminalPromptWatch& watch = part(sessionID).terminalPrompt;
  // An answer is on its way to this prompt (its keys just pressed, or a form being filled
  // in) and the screen has not caught up: its card again would take a second answer, whose
  // keys land wherever the first one led (the input box, where arrows recall old texts).
  if (watch.drive || (watch.quietUntil && at < *watch.quietUntil &&
                      watch.pressedFor == prompt.signature()))
    return;
  // Text is being held for this prompt, so the card comes at once, without the settle delay or the
  // hint that watchTerminalPrompt() asks for. An earlier dismissal is dropped too: a prompt once
  // left to the terminal comes back as a card.
  if (!watch.card || watch.card->prompt.signature() != prompt.signature()) {
    watch.dismissed.reset();
    watch.quietUntil.reset();
    showTerminalCard(prompt, sessionID, at);
  }
}

void SessionPrompts::changed(const base::Uuid& sessionID) {
  services_.marks.markState();
  services_.marks.markDetails(sessionID);
}

void SessionPrompts::press(SessionHost& host, std::vector<std::string> keys) {
  // Keys for a terminal that is no longer running are dropped.
  if (host.terminal() && host.terminal()->running()) host.input().press(std::move(keys), host.terminal());
}

// ---- terminal prompts and cards ----

std::optional<core::TerminalPrompt> SessionPrompts::terminalPrompt(SessionHost& host) {
  if (host.core().status()) return host.openPrompt();
  // Before its first status line the agent may still show start-up screens (the trust
  // dialog among them) that are no prompt of a turn. One start-up question is asked like a
  // prompt all the same: the agent's offer to make auto mode the default may come before
  // its first status line, and it sends none until the offer is answered, so nobody away
  // from the terminal could ever answer it otherwise.
  if (!host.hasProcess()) return std::nullopt;
  std::optional<core::TerminalPrompt> prompt = host.terminalPrompts().terminalPrompt;
  // Other kinds of prompt are ignored at this stage, and so is whatever shows together with the
  // trust dialog, which trustFolder() handles.
  if (!prompt || prompt->kind != core::TerminalPrompt::Kind::Other ||
      core::FolderTrustPrompt::detect(host.terminalScreen()))
    return std::nullopt;
  return prompt;
}

// Moves a session's card along one look at a time: the first look at a new signature starts its
// settling, a later look may show the card, and the card goes once the prompt does. While a form
// is being filled in, the drive has the prompt to itself and the rest is skipped.
void SessionPrompts::watchTerminalPrompt(const base::Uuid& sessionID, base::Date now) {
  SessionHost* host = services_.sessions.host(sessionID);
  if (!host) return;
  core::TerminalPromptWatch& watch = part(host->id).terminalPrompt;
  if (watch.drive) {
    driveQuestionForm(sessionID, now);
    return;
  }
  const std::optional<core::TerminalPrompt> prompt = terminalPrompt(*host);
  // leaveToTerminal() may run before the prompt is drawn. The first prompt seen up to the deadline
  // is then the one dismissed; after the deadline the request lapses and the prompt is treated
  // like any other.
  if (watch.dismissBefore && (now > *watch.dismissBefore || prompt)) {
    if (prompt && now <= *watch.dismissBefore) watch.dismissed = prompt->signature();
    watch.dismissBefore.reset();
  }
  if (!prompt || !host->core().permissions().empty()) {
    // A hook's card, when there is one, asks the same thing and takes precedence.
    watch.seen.reset();
    // A dismissal lasts as long as its prompt shows, so the same question asked again later gets a
    // card. When only a hook's card is in the way the prompt is still there, and both the
    // dismissal and the hint stay.
    if (!prompt) watch.dismissed.reset();
    if (!watch.card) return;
    watch.card.reset();
    if (!prompt) watch.hintAt.reset();
    changed(sessionID);
    return;
  }
  // Keys were just pressed, and the screen may still show the prompt they answered.
  if (watch.quietUntil && now < *watch.quietUntil) return;
  const std::string signature = prompt->signature();
  if (watch.dismissed == signature) return;
  if (watch.card && watch.card->prompt.signature() == signature) {
    // The card keeps its id, so an answer already under way still finds it; just the prompt's
    // contents are brought up to date.
    watch.card->prompt = *prompt;
    return;
  }
  // Settling starts over with each new signature: if A is seen at 0 s and B at 1 s, B's delay
  // counts from 1 s.
  if (!watch.seen || watch.seen->signature != signature) {
    watch.seen = core::TerminalPromptWatch::Seen{signature, now};
    return;
  }
  if (now.secondsSince(watch.seen->at) < core::TerminalPrompt::settleDelay) return;
  // Without a hint the agent's record must say it is waiting, so text that merely looks like a
  // prompt gets no card.
  if (!watch.hintAt) {
    const auto record = claudeSessionRecord(*host, now);
    if (!record || !record->waiting) return;
  }
  showTerminalCard(*prompt, sessionID, now);
}

void SessionPrompts::showTerminalCard(const core::TerminalPrompt& prompt,
                                      const base::Uuid& sessionID, base::Date now) {
  SessionHost* host = services_.sessions.host(sessionID);
  if (!host) return;
  std::optional<std::vector<core::UserQuestion>> questions;
  // Stays empty when no known questions match the form; the card is shown all the same.
  if (prompt.form) questions = formQuestions(*prompt.form, *host);
  part(host->id).terminalPrompt.card = TerminalCard{base::Uuid::random(), prompt, now, std::move(questions)};
  // The hint is used up by this card: the next prompt needs a hint or a waiting record of its own.
  part(host->id).terminalPrompt.hintAt.reset();
  services_.log.info("터미널 확인 창을 카드로 물어요 (" + sessionID.text() + ", " +
                     std::string(core::TerminalPrompt::rawValue(prompt.kind)) + ")");
  changed(sessionID);
  services_.marks.publishNow();
}

bool SessionPrompts::answerTerminalCard(const base::Uuid& cardID, const base::Uuid& sessionID,
                                        const wire::ClientMessage::Decision& decision,
                                        base::Date now) {
  SessionHost* host = services_.sessions.host(sessionID);
  // False means that the id is not this session's open card. Past this check the result is true
  // even when no key was pressed.
  if (!host || !part(host->id).terminalPrompt.card || part(host->id).terminalPrompt.card->id != cardID) return false;
  core::TerminalPromptWatch& watch = part(host->id).terminalPrompt;
  const TerminalCard::Choice choice = watch.card->choice(decision);
  // A decision that fits none of the card's choices leaves the card open for another answer.
  if (choice.kind == TerminalCard::Choice::Kind::None) return true;
  // The card is taken away before any key is pressed, so a second answer with the same id finds
  // nothing and cannot press keys twice.
  const TerminalCard card = std::move(*watch.card);
  watch.card.reset();
  watch.seen.reset();
  // Keys go only to the prompt the person saw: a changed screen would take them elsewhere.
  const std::optional<core::TerminalPrompt> current = terminalPrompt(*host);
  if (current && current->signature() == card.prompt.signature()) {
    using Kind = TerminalCard::Choice::Kind;
    switch (choice.kind) {
      case Kind::Answers:
        startQuestionDrive(choice.answers, card, sessionID, now);
        break;
      case Kind::Leave:
        // Nothing is pressed. The signature keeps the watch from offering the same prompt again
        // while it stays on the screen.
        watch.dismissed = card.prompt.signature();
        break;
      case Kind::Cancel:
        press(*host, {std::string(core::TerminalPrompt::cancelKey)});
        // Starts the quiet time, so the prompt does not come back as a card before the screen has
        // followed the keys.
        watch.answered(now, card.prompt.signature());
        break;
      case Kind::Option:
        // The keys are worked out from the prompt as it shows now, not from the copy the card was
        // made with.
        press(*host, current->keys(choice.index));
        watch.answered(now, card.prompt.signature());
        break;
      case Kind::None:
        break;
    }
  }
  changed(sessionID);
  return true;
}

void SessionPrompts::leaveToTerminal(SessionHost& host, base::Date now) {
  core::TerminalPromptWatch& watch = part(host.id).terminalPrompt;
  if (auto shown = terminalPrompt(host)) {
    watch.dismissed = shown->signature();
    watch.dismissBefore.reset();
  } else {
    // Nothing shows yet: the watch dismisses the next prompt if it appears within this time.
    watch.dismissBefore = now.adding(core::TerminalPromptWatch::kAwaitPrompt);
  }
}

// An empty `at` takes an earlier hint back.
void SessionPrompts::waitHinted(const base::Uuid& sessionID, std::optional<base::Date> at) {
  if (SessionHost* host = services_.sessions.host(sessionID)) part(host->id).terminalPrompt.hintAt = at;
}

void SessionPrompts::askedOnScreen(SessionHost& host, std::vector<core::UserQuestion> questions,
                                   base::Date now) {
  core::TerminalPromptWatch& watch = part(host.id).terminalPrompt;
  // An empty list brings nothing new and must not wipe the questions remembered before, which
  // formQuestions() tries first. The hint is set in either case.
  if (!questions.empty()) watch.askedQuestions = std::move(questions);
  watch.hintAt = now;
}

void SessionPrompts::leftToTerminal(SessionHost& host, std::vector<core::UserQuestion> questions,
                                    base::Date now) {
  if (!questions.empty()) part(host.id).terminalPrompt.askedQuestions = std::move(questions);
  leaveToTerminal(host, now);
}

void SessionPrompts::answeredHere(SessionHost& host, base::Date now) {
  // As after keys pressed into it: a text held while that prompt still shows must not
  // bring it back as a card, whose answer would press keys into what follows it.
  const std::optional<core::TerminalPrompt> shown = host.openPrompt();
  part(host.id).terminalPrompt.answered(now, shown ? std::optional<std::string>(shown->signature())
                                          : std::nullopt);
}

std::optional<core::ClaudeSessionRecord> SessionPrompts::claudeSessionRecord(SessionHost& host,
                                                                           base::Date now) {
  if (!host.terminal() || !host.terminal()->running()) return std::nullopt;
  const pid_t pid = host.terminal()->pid();
  if (pid <= 0) return std::nullopt;
  Part& kept = part(host.id);
  // The cache also keeps "no record", so a missing file is not opened again at each look. The age
  // must not be negative: after the wall clock is set back from 100 s to 40 s, an entry made at
  // 100 s would otherwise count as fresh until the clock caught up.
  if (kept.recordCache && kept.recordCache->pid == pid) {
    const double age = now.secondsSince(kept.recordCache->at);
    if (age >= 0 && age < kRecordFresh) return kept.recordCache->record;
  }
  std::optional<core::ClaudeSessionRecord> record;
  const auto bytes = readSmallRegularFile(services_.claudeSessions / (std::to_string(pid) + ".json"),
                                          core::ClaudeSessionRecords::maxRecordBytes);
  if (bytes) record = core::TranscriptParser::sessionRecord(*bytes);
  // The file's name alone does not make it this process's record; the pid inside has to agree.
  if (record && record->pid != pid) record.reset();
  kept.recordCache = Part::RecordCache{pid, now, record};
  return record;
}

// ---- question forms ----

std::optional<std::vector<core::UserQuestion>> SessionPrompts::formQuestions(
    const core::QuestionForm& form, const SessionHost& host) const {
  // The candidates go in order: the questions a hook reported, then open AskUserQuestion calls
  // from the chat, newest first.
  std::vector<std::vector<core::UserQuestion>> candidates;
  if (const Part* kept = findPart(host.id); kept && kept->terminalPrompt.askedQuestions)
    candidates.push_back(*kept->terminalPrompt.askedQuestions);
  const std::vector<core::ChatItem>& items = host.core().chat().items();
  const std::size_t from = items.size() > kChatLookBack ? items.size() - kChatLookBack : 0;
  // The test compares before it decrements, so the unsigned index never wraps, even with an empty
  // chat. With 50 items, `from` is 10 and the loop visits 49 down to 10.
  for (std::size_t i = items.size(); i-- > from;) {
    const auto* tool = std::get_if<core::ChatTool>(&items[i].value);
    if (tool && tool->name == "AskUserQuestion" && !tool->result)
      candidates.push_back(core::UserQuestion::parse(tool->input));
  }
  return QuestionDrive::match(form, candidates);
}

void SessionPrompts::startQuestionDrive(
    const std::map<std::string, std::string, std::less<>>& answers, const TerminalCard& card,
    const base::Uuid& sessionID, base::Date now) {
  SessionHost* host = services_.sessions.host(sessionID);
  if (!host) return;
  part(host->id).terminalPrompt.drive = QuestionDrive::start(card, answers);
  services_.log.info("질문 창에 답을 넣어요 (" + sessionID.text() + ", 질문 " +
                     std::to_string(answers.size()) + "개)");
  // The first step is taken at once; the spawned task brings the later ones at a shorter pace than
  // it would get by waiting for tick().
  driveQuestionForm(sessionID, now);
  base::spawn(services_.executor, "question drive",
              [weak = weak_from_this(), sessionID] { return paceDrive(weak, sessionID); });
}

base::Task<void> SessionPrompts::paceDrive(std::weak_ptr<SessionPrompts> weak,
                                           base::Uuid sessionID) {
  // The number of steps is bounded. A drive still open after them is carried on by
  // watchTerminalPrompt() at each tick.
  for (int i = 0; i < kDriveSteps; ++i) {
    co_await base::sleepFor(kDrivePause);  // a cancelled pause paces like an elapsed one
    auto self = weak.lock();
    if (!self) co_return;
    SessionHost* host = self->services_.sessions.host(sessionID);
    // The drive ended or was stopped during the pause, so there is nothing left to pace.
    if (!host || !self->part(host->id).terminalPrompt.drive) co_return;
    self->driveQuestionForm(sessionID, self->services_.now());
  }
}

void SessionPrompts::driveQuestionForm(const base::Uuid& sessionID, base::Date now) {
  SessionHost* host = services_.sessions.host(sessionID);
  if (!host || !part(host->id).terminalPrompt.drive) return;
  core::TerminalPromptWatch& watch = part(host->id).terminalPrompt;
  // The drive looks at the prompt as it shows now and answers with a single step: keys to press, a
  // wait, the end, or a stop with its reason.
  const QuestionDrive::Step step = watch.drive->step(terminalPrompt(*host), now);
  std::visit(base::Overloaded{
                 [&](const QuestionDrive::Press& pressed) { press(*host, pressed.keys); },
                 [](const QuestionDrive::Wait&) {},
                 [&](const QuestionDrive::End&) {
                   // The drive goes first, so that the watch is free again. The quiet time is then
                   // tied to whatever prompt still shows, usually the form that has not yet left
                   // the screen.
                   watch.drive.reset();
                   const std::optional<core::TerminalPrompt> shown = terminalPrompt(*host);
                   watch.answered(now, shown ? std::optional<std::string>(shown->signature()) : std::nullopt);
                 },
                 [&](const QuestionDrive::Stop& stop) { stopQuestionDrive(*host, now, stop.reason); },
             },
             step);
}

void SessionPrompts::stopQuestionDrive(SessionHost& host, base::Date now,
                                       const std::string& reason) {
  services_.log.info("질문 창에 답 넣기를 멈춰요 (" + host.id.text() + ", " + reason + ")");
  // The form stays on the terminal: the watch offers it again as a card.
  part(host.id).terminalPrompt.drive.reset();
  // Forgetting `seen` makes the form settle again before its card returns, and the hint stands in
  // for the agent's record, so the card comes back even if that record does not say it is waiting.
  part(host.id).terminalPrompt.seen.reset();
  part(host.id).terminalPrompt.hintAt = now;
}

// ---- folder trust ----

bool SessionPrompts::trustStepOver(const SessionHost& host) {
  // The dialog comes before the agent's first status line, so a status line or an exit means that
  // it can no longer be waiting.
  return host.core().status().has_value() ||
         std::holds_alternative<core::SessionState::Phase::Exited>(host.core().state().phase.value);
}

void SessionPrompts::tick(base::Date now) {
  watchFolderTrust();
  // A copy: a prompt's answer may change the hosts.
  for (const base::Uuid& id : services_.sessions.hostedIDs()) watchTerminalPrompt(id, now);
}

void SessionPrompts::watchFolderTrust() {
  for (const auto& [id, host] : services_.sessions.hosts()) {
    const Part* kept = findPart(id);
    if (!host->terminal() || !host->terminal()->running() || (kept && kept->trustAnswer) ||
        trustStepOver(*host))
      continue;
    if (!core::FolderTrustPrompt::detect(host->terminalScreen())) continue;
    // Stays set after the dialog has left the screen: handleTrustExit() needs it to tell an exit
    // at the trust step from any other.
    part(id).trustSeen = true;
    // Only a session another machine opened is answered unasked: nobody may be looking.
    const auto entry = services_.sessions.list().session(id);
    // After giving up, the session is left to a person; without the trustStuck test each tick
    // would start a new attempt.
    if (entry && entry->openedBy && !part(id).trustStuck) trustFolder(id, "맡긴 세션");
  }
}

void SessionPrompts::trustFolder(const base::Uuid& sessionID, const std::string& by) {
  SessionHost* host = services_.sessions.host(sessionID);
  // The conditions are tested here as well as in the watch, so a direct call cannot start a second
  // answer or send keys to a screen without the dialog.
  if (!host || !host->terminal() || !host->terminal()->running() ||
      (findPart(sessionID) && findPart(sessionID)->trustAnswer) || trustStepOver(*host))
    return;
  if (!core::FolderTrustPrompt::detect(host->terminalScreen())) return;
  Part& kept = part(sessionID);
  kept.trustSeen = true;
  // A new attempt clears the mark of the one that gave up.
  kept.trustStuck = false;
  const std::optional<core::Workspace> workspace = services_.sessions.list().workspace(sessionID);
  const std::string folder = workspace ? workspace->folderPath : "?";
  services_.log.info("폴더 신뢰 창에 답해요 (" + sessionID.text() + ", " + folder + ", " + by + ")");
  // While this is set, an answer is under way and no other starts. The outcome, a new process or
  // an exit that is not relaunched clears it.
  kept.trustAnswer = base::spawn(
      services_.executor, "folder trust",
      [weak = weak_from_this(), sessionID, folder] { return answerTrust(weak, sessionID, folder); });
  changed(sessionID);
}

base::Task<void> SessionPrompts::answerTrust(std::weak_ptr<SessionPrompts> weak,
                                             base::Uuid sessionID, std::string folder) {
  std::uint64_t serial = 0;
  std::shared_ptr<SessionTerminal> terminal;
  core::FolderTrustAnswer answer;
  {
    auto self = weak.lock();
    if (!self) co_return;
    SessionHost* host = self->services_.sessions.host(sessionID);
    if (!host || !host->terminal()) co_return;
    // The serial and the terminal together name the process this answer is for; both are compared
    // again on each round.
    serial = host->serial();
    terminal = host->terminal();
    answer = core::FolderTrustAnswer(self->services_.trustTiming);
  }
  const std::string id = sessionID.text();
  bool cancelled = false;
  while (!cancelled) {
    {
      // The strong pointer lives in this block alone, so the pause below does not keep the prompts
      // alive. Each round has to find the host again, because it may have gone meanwhile.
      auto self = weak.lock();
      if (!self) co_return;
      SessionHost* host = self->services_.sessions.host(sessionID);
      // Another host under the id, or another process: this answer is not theirs.
      if (!host || host->serial() != serial || host->terminal() != terminal) co_return;
      std::optional<std::vector<std::string>> screen;
      // No screen at all tells the answer that the trust step is over, as opposed to a screen on
      // which the dialog does not show.
      if (!trustStepOver(*host)) screen = host->terminalScreen().lines;
      const core::FolderTrustAnswer::Action action = answer.next(screen, self->services_.now());
      for (const std::string& line : answer.drainEvents())
        self->services_.log.info("폴더 신뢰 창 (" + id + "): " + line);
      if (const auto* send = std::get_if<core::FolderTrustAnswer::Send>(&action)) {
        self->services_.log.info("폴더 신뢰 창 (" + id + ", " + folder + "): " + send->note);
        terminal->send(send->key);
      } else if (const auto* outcome = std::get_if<core::FolderTrustAnswer::Outcome>(&action)) {
        Part& kept = self->part(sessionID);
        // Cleared before the outcome is handled, so that after giving up a person can start
        // another attempt.
        kept.trustAnswer.reset();
        using Kind = core::FolderTrustAnswer::Outcome::Kind;
        switch (outcome->kind) {
          case Kind::Answered:
            self->services_.log.info("폴더 신뢰 창에 답했어요 (" + id + ")");
            kept.trustStuck = false;
            self->changed(sessionID);
            base::spawn(self->services_.executor, "folder trust redraw",
                        [weak, sessionID, serial] { return redrawAfterTrust(weak, sessionID, serial); });
            break;
          case Kind::Ended:
            self->services_.log.info("폴더 신뢰 단계가 답하기 전에 끝났어요 (" + id + ")");
            break;
          case Kind::GaveUp:
            self->services_.log.info(
                "폴더 신뢰 창에 " +
                std::to_string(static_cast<long long>(self->services_.trustTiming.deadline)) +
                "초 안에 답하지 못해 사람에게 넘겨요 (" + id + ", " + outcome->reason + ")");
            kept.trustStuck = true;
            self->changed(sessionID);
            break;
        }
        co_return;
      }
    }
    // Cancelled (a new process attached, the node going away): the loop ends here.
    cancelled = co_await base::sleepFor(kTrustPause) == base::SleepEnd::Cancelled;
  }
}

// Returns true when the session was launched again, and false when the exit stands. The stage
// worked out first serves the log line alone; the decision below rests on the status line,
// trustSeen, the exit code and who opened the session.
bool SessionPrompts::handleTrustExit(const base::Uuid& sessionID, SessionHost& host, int code) {
  const std::optional<core::WorkspaceSession> entry = services_.sessions.list().session(sessionID);
  const bool delegated = entry && entry->openedBy.has_value();
  const core::SessionState& state = host.core().state();
  std::string stage;
  Part& kept = part(sessionID);
  if (!host.core().status())
    stage = kept.trustSeen ? "폴더 신뢰 창" : "준비 전";
  else
    stage = !std::holds_alternative<core::SessionState::Phase::Exited>(state.phase.value) &&
                    (state.pendingPermissions > 0 ||
                     std::holds_alternative<core::SessionState::Phase::Working>(state.phase.value))
                ? "일하는 중"
                : "쉬는 중";
  services_.log.info(std::string(delegated ? "맡긴 세션의 " : "") + "claude가 끝났어요 (" +
                     sessionID.text() + ", 코드 " + std::to_string(code) + ", 단계: " + stage + ")");
  // An exit not launched again ends the trust answer of that process.
  const auto ended = [&kept] {
    if (kept.trustAnswer) kept.trustAnswer->cancel();
    kept.trustAnswer.reset();
    return false;
  };
  if (host.core().status() || !kept.trustSeen) return ended();
  // A session another machine opened gets one more try: its first exit with code 1 at the dialog
  // relaunches it and returns true, the second sets exitReason and returns false. Code 0 and
  // sessions opened here go straight to exitReason.
  if (code != 0 && delegated && !kept.trustRelaunched) {
    kept.trustRelaunched = true;
    services_.log.info("맡긴 세션이 폴더 신뢰 단계에서 끝나 같은 폴더로 한 번 새로 띄워요 (" +
                       sessionID.text() + ")");
    services_.sessions.startClaude(sessionID);
    return true;
  }
  kept.exitReason = std::string(wire::WireSessionDetail::exitFolderTrust);
  return ended();
}

base::Task<void> SessionPrompts::redrawAfterTrust(std::weak_ptr<SessionPrompts> weak,
                                                  base::Uuid sessionID, std::uint64_t serial) {
  co_await base::sleepFor(kTrustRedraw);
  auto self = weak.lock();
  if (!self) co_return;
  SessionHost* host = self->services_.sessions.host(sessionID);
  // The serial shows whether it is still the process that was answered; one started during the
  // pause is left alone.
  if (host && host->serial() == serial) host->nudge(self->services_.now());
}

}  // namespace varnel::kit
