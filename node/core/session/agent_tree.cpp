/*
 * Folds hook events and task notices into a list of subagents, as a chain of plain values. A
 * public call that changes something copies the tree, lets a short-lived Change edit the copy and
 * returns it, so trees handed out earlier stay as they were. The hard part is joining a launching
 * call to its agent: claim queues the call in unclaimed, and startAgent, confirm or fail takes it
 * out, in whichever order the hooks arrive. A return that comes before the start leaves its call
 * in announced, where startAgent looks first. Nodes leave Running through close, which keeps
 * status, end time and running tools in step.
 */
#include "node/core/session/agent_tree.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/json/wire_json_members.h"
#include "base/text/case_mapping.h"

namespace varnel::core {

namespace {

using base::Date;
using base::stringMember;
using base::WireJSON;

// Exact and case-sensitive. A launch under another name would be tracked as an ordinary tool call
// and never queued for an agent.
bool launchesAgent(const ToolCall& call) { return call.name == "Agent" || call.name == "Task"; }

// The agent asked to run in the background: the boolean true, or a string such
// as "True" (models write either).
bool runsInBackgroundFlag(const WireJSON& input) {
  const WireJSON* member = input["run_in_background"];
  if (member == nullptr) return false;
  // The condition asks whether the member is a boolean at all, so a plain false returns here too.
  if (const auto flag = member->boolValue()) return *flag;
  if (const std::string* text = member->stringValue()) {
    return base::text::lowercased(*text) == "true";
  }
  // Other types count as no: the number 1 ends here, as does a missing text match such as "yes".
  return false;
}

// Hooks and inputs may spell a type differently, "explore" against "Explore". The plain comparison
// first spares the folding when they agree.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a == b || base::text::caseFolded(a) == base::text::caseFolded(b);
}

// The remaining fields keep their defaults: Running, no end, no tools, not in the background.
AgentNode newNode(std::string id, std::string type, Date at) {
  return AgentNode{.id = std::move(id), .type = std::move(type), .startedAt = at};
}

// The one way out of Running in this file. Because the end is set together with the status,
// elapsed can rely on endedAt alone. It overwrites an earlier end, so callers decide beforehand
// whether the old one must stay.
void close(AgentNode& node, AgentNode::Status status, Date at) {
  node.status = status;
  node.endedAt = at;
  node.runningTools.clear();
}

// Takes out the first unclaimed call that matches.
template <class Predicate>
std::optional<AgentCall> takeUnclaimed(std::vector<AgentCall>& unclaimed, Predicate&& matches) {
  // The list runs oldest first, so of several matches the oldest call wins.
  const auto found = std::find_if(unclaimed.begin(), unclaimed.end(), matches);
  if (found == unclaimed.end()) return std::nullopt;
  // Moved out before the erase, which invalidates the iterator.
  AgentCall call = std::move(*found);
  unclaimed.erase(found);
  return call;
}

std::optional<AgentCall> takeUnclaimedCall(std::vector<AgentCall>& unclaimed,
                                           std::string_view toolUseID) {
  return takeUnclaimed(unclaimed,
                       [&](const AgentCall& call) { return call.toolUseID == toolUseID; });
}

// The hook steps on a copy of the tree that only this change owns.
class Change {
 public:
  // Holds a reference, so the tree must outlive this object; the public functions use it as a
  // temporary on their local copy.
  explicit Change(AgentTree& tree) : tree_(tree) {}

  // The pointer leads into the agents vector and is good only until the next append, which may
  // reallocate.
  AgentNode* find(std::string_view id) {
    for (AgentNode& node : tree_.agents) {
      if (node.id == id) return &node;
    }
    return nullptr;
  }

  // A node without a launching call has no id here, and an absent optional never equals a value,
  // so such nodes are passed over.
  AgentNode* findByToolUseID(std::string_view toolUseID) {
    for (AgentNode& node : tree_.agents) {
      if (node.toolUseID == toolUseID) return &node;
    }
    return nullptr;
  }

  // Only called after a lookup of the id failed, so ids stay unique.
  AgentNode& append(AgentNode node) { return tree_.agents.emplace_back(std::move(node)); }

  // An absent `by` means the main session made the call. Events not handled below leave the copy
  // equal to the original.
  void apply(const HookEnvelope& envelope, Date at) {
    const std::optional<std::string>& by = envelope.agentID;
    const HookEvent& event = envelope.event;
    if (const auto* pre = event.as<HookEvent::PreToolUse>()) {
      startTool(pre->call, by, envelope.agentType, at);
      // A launch is a tool of its caller as well as a waiting call, so it enters two lists. claim
      // dereferences the id, hence the check.
      if (launchesAgent(pre->call) && pre->call.toolUseID) claim(pre->call, by);
    } else if (const auto* post = event.as<HookEvent::PostToolUse>()) {
      finishTool(post->call, by);
      const ToolCall& call = post->call;
      // Both ids are dereferenced for confirm, so a return that lacks either one just finishes the
      // tool.
      if (launchesAgent(call) && call.spawnedAgentID && call.toolUseID) {
        std::optional<AgentOutcome> outcome = call.spawnedAgentOutcome;
        // An outcome stated by the call wins; the input's flag only fills the gap.
        if (!outcome && runsInBackgroundFlag(call.input)) {
          outcome = AgentOutcome::LaunchedInBackground{};
        }
        confirm(*call.spawnedAgentID, *call.toolUseID, outcome, at);
      }
    } else if (const auto* failure = event.as<HookEvent::PostToolUseFailure>()) {
      finishTool(failure->call, by);
      if (launchesAgent(failure->call)) {
        // Either id may be absent here; fail copes with both.
        fail(failure->call.spawnedAgentID, failure->call.toolUseID, at);
      }
    } else if (const auto* start = event.as<HookEvent::SubagentStart>()) {
      startAgent(start->agentID, start->agentType, at);
    } else if (const auto* stop = event.as<HookEvent::SubagentStop>()) {
      finish(*stop, at);
    } else if (event.is<HookEvent::Stop>() || event.is<HookEvent::StopFailure>()) {
      // The main session's turn is over: its foreground launches will never be
      // joined now. Subagents' and background launches may still be.
      std::erase_if(tree_.unclaimed,
                    [](const AgentCall& call) { return !call.callerID && !call.background; });
      // Nor does any of its own calls still run: a call the user denied never
      // gets a post hook, and would otherwise look running until an interrupt.
      tree_.mainTools.clear();
    }
  }

  void applyNotice(const TaskNotice& notice, Date at) {
    AgentNode* node = find(notice.taskID);
    // A notice's task id need not be an agent id, so the launching call's id is the second way to
    // the node.
    if (node == nullptr && notice.toolUseID) node = findByToolUseID(*notice.toolUseID);
    // A notice that comes after the stop hook must not move the end or turn Finished into
    // Interrupted.
    if (node == nullptr || node->status != AgentNode::Status::Running) return;
    close(*node,
          notice.outcome == TaskNotice::Outcome::Completed ? AgentNode::Status::Finished
                                                           : AgentNode::Status::Interrupted,
          at);
  }

  // `stops` picks the agents to close. It is asked twice for a node, both times before that node
  // is closed, so it must give the same answer from the node alone.
  void stopping(Date at, const std::function<bool(const AgentNode&)>& stops) {
    std::set<std::string, std::less<>> stoppingIDs;
    std::set<std::string, std::less<>> knownIDs;
    for (const AgentNode& node : tree_.agents) {
      knownIDs.insert(node.id);
      if (stops(node)) stoppingIDs.insert(node.id);
    }
    // A foreground call can't be joined once its caller stops, is the main session or isn't in the
    // tree. Background calls stay, since their start may still come. With a background caller left
    // running by an interrupt, its foreground call stays too.
    std::erase_if(tree_.unclaimed, [&](const AgentCall& call) {
      if (call.background) return false;
      return !call.callerID || stoppingIDs.contains(*call.callerID) ||
             !knownIDs.contains(*call.callerID);
    });
    for (AgentNode& node : tree_.agents) {
      if (stops(node)) close(node, AgentNode::Status::Interrupted, at);
    }
    tree_.mainTools.clear();
  }

 private:
  // Files the call under its caller. For a known agent the type is ignored.
  void startTool(const ToolCall& call, const std::optional<std::string>& by,
                 const std::optional<std::string>& type, Date at) {
    if (!by) {
      tree_.mainTools.push_back(call);
      return;
    }
    AgentNode* node = find(*by);
    if (node == nullptr) {
      // A tool hook names the agent's type; without it the hook is too thin
      // to make a node of.
      if (!type || type->empty()) return;
      // The pointer is taken from append's result, after any reallocation.
      node = &append(newNode(*by, *type, at));
    }
    node->runningTools.push_back(call);
    // Counts starts and never falls: three starts and one finish give 3, with two still listed.
    node->toolCount += 1;
  }

  // Removes at most one entry, looking by id first and then by tool name.
  void finishTool(const ToolCall& call, const std::optional<std::string>& by) {
    std::vector<ToolCall>* list = &tree_.mainTools;
    if (by) {
      AgentNode* node = find(*by);
      if (node == nullptr) return;
      list = &node->runningTools;
    }
    // Entries are appended in start order, so searching from the back finds the newest.
    auto newest = [&](auto&& matches) {
      return std::find_if(list->rbegin(), list->rend(), matches);
    };
    auto found = list->rend();
    if (call.toolUseID) {
      found = newest([&](const ToolCall& running) { return running.toolUseID == call.toolUseID; });
    }
    // Reached without an id and also with an unknown one. With Bash b1, Read r1, Bash b2 running,
    // a finished Bash "zz" removes b2.
    if (found == list->rend()) {
      found = newest([&](const ToolCall& running) { return running.name == call.name; });
    }
    // base() points one past the element a reverse iterator names. For the last of three,
    // found.base() is index 3 and next(found).base() index 2, the one to erase.
    if (found != list->rend()) list->erase(std::next(found).base());
  }

  // The call must carry an id. Absent or mistyped members give a null pointer and fall back to the
  // defaults below.
  void claim(const ToolCall& call, const std::optional<std::string>& by) {
    const std::string* type = stringMember(call.input, "subagent_type");
    const std::string* description = stringMember(call.input, "description");
    tree_.unclaimed.push_back(AgentCall{
        .toolUseID = *call.toolUseID,
        .callerID = by,
        .type = type != nullptr ? *type : std::string("general-purpose"),
        .description = description != nullptr ? std::optional(*description) : std::nullopt,
        .background = runsInBackgroundFlag(call.input),
    });
    // Trimmed from the front, where the oldest are: a 33rd call pushes out the first.
    if (tree_.unclaimed.size() > AgentTree::maxUnclaimed) {
      const auto drop = tree_.unclaimed.size() - AgentTree::maxUnclaimed;
      tree_.unclaimed.erase(tree_.unclaimed.begin(),
                            tree_.unclaimed.begin() + static_cast<std::ptrdiff_t>(drop));
    }
  }

  // The launching call returned and named its agent.
  void confirm(const std::string& id, const std::string& toolUseID,
               const std::optional<AgentOutcome>& outcome, Date at) {
    // Empty when a start hook already took the call, or when its launch was never seen.
    std::optional<AgentCall> call = takeUnclaimedCall(tree_.unclaimed, toolUseID);
    // Null both for no outcome and for a background launch; the code below treats the two alike,
    // as an agent still at work.
    const auto* finished = outcome ? outcome->as<AgentOutcome::Finished>() : nullptr;
    if (AgentNode* node = find(id)) {
      // The start hook guesses by type or age, and this return knows. If a2 started with t1 but t2
      // returns naming a2, the node moves to t2's caller and description.
      if (call && node->toolUseID != call->toolUseID) {
        node->toolUseID = call->toolUseID;
        node->parentID = call->callerID;
        node->description = call->description;
      }
      // The join above is corrected even on a closed node, but its end and message stay.
      if (node->status != AgentNode::Status::Running) return;
      if (finished == nullptr) {
        node->runsInBackground = true;
      } else {
        close(*node, AgentNode::Status::Finished, at);
        if (finished->lastMessage) node->lastMessage = finished->lastMessage;
      }
      return;
    }
    if (finished == nullptr) {
      // The start hook is still to come; it picks the call up from here.
      tree_.announced[id] = call ? std::move(*call) : AgentCall{.toolUseID = toolUseID};
      return;
    }
    // Without the call there is no type to give a node.
    if (!call) return;
    // No start was seen, so start and end are both the time of the return and elapsed gives 0.
    AgentNode& node = append(AgentNode{
        .id = id,
        .type = call->type,
        .parentID = call->callerID,
        .toolUseID = call->toolUseID,
        .description = call->description,
        .startedAt = at,
    });
    close(node, AgentNode::Status::Finished, at);
    if (finished->lastMessage) node.lastMessage = finished->lastMessage;
  }

  void fail(const std::optional<std::string>& agentID, const std::optional<std::string>& toolUseID,
            Date at) {
    // The result is dropped on purpose: a failed call must not be handed to a later start.
    if (toolUseID) takeUnclaimedCall(tree_.unclaimed, *toolUseID);
    AgentNode* node = agentID ? find(*agentID) : nullptr;
    if (node == nullptr && toolUseID) node = findByToolUseID(*toolUseID);
    // A background agent outlives its launching call, so that call's failure doesn't end it.
    if (node != nullptr && node->status == AgentNode::Status::Running && !node->runsInBackground) {
      close(*node, AgentNode::Status::Interrupted, at);
    }
  }

  void startAgent(const std::string& id, const std::string& type, Date at) {
    // Checked before anything is taken, so a repeated start doesn't use up a waiting call.
    if (find(id) != nullptr) return;
    std::optional<AgentCall> call;
    bool background = false;
    // An exact match by agent id goes before any guess. Only calls whose agent was still at work
    // are put here, hence background.
    if (const auto announced = tree_.announced.find(id); announced != tree_.announced.end()) {
      call = std::move(announced->second);
      tree_.announced.erase(announced);
      background = true;
    } else {
      call = takeUnclaimed(tree_.unclaimed, [&](const AgentCall& waiting) {
        return sameIgnoringCase(waiting.type, type);
      });
      // No type matched, so the oldest call is taken: a "Plan" start with general-purpose t1 and
      // Explore t2 waiting gets t1.
      if (!call && !tree_.unclaimed.empty()) {
        call = std::move(tree_.unclaimed.front());
        tree_.unclaimed.erase(tree_.unclaimed.begin());
      }
      background = call && call->background;
    }
    // The type comes from the hook, even where the joined call asked for another.
    AgentNode node = newNode(id, type, at);
    node.runsInBackground = background;
    if (call) {
      node.parentID = std::move(call->callerID);
      node.toolUseID = std::move(call->toolUseID);
      node.description = std::move(call->description);
    }
    append(std::move(node));
  }

  void finish(const HookEvent::SubagentStop& stop, Date at) {
    AgentNode* node = find(stop.agentID);
    if (node == nullptr) {
      // A stop without a type and without a start is the agent's own
      // housekeeping (the summary of a compaction), not an agent of the session
      // (isHousekeepingStop).
      if (stop.agentType.empty()) return;
      node = &append(newNode(stop.agentID, stop.agentType, at));
    }
    // A Finished node keeps its first end. An Interrupted one becomes Finished with the time of
    // this stop.
    if (node->status != AgentNode::Status::Finished) {
      close(*node, AgentNode::Status::Finished, at);
    }
    // A stop that lacks a message or path leaves the stored one in place.
    if (stop.lastMessage) node->lastMessage = stop.lastMessage;
    if (stop.transcriptPath) node->transcriptPath = stop.transcriptPath;
  }

  AgentTree& tree_;
};

}  // namespace

const ToolCall* AgentNode::currentTool() const {
  return runningTools.empty() ? nullptr : &runningTools.back();
}

// With a start of 10 and an end of 11, `now` at 99 still gives 1.
double AgentNode::elapsed(Date now) const { return endedAt.value_or(now).secondsSince(startedAt); }

// Built once on first use and shared by reference; callers copy it before changing anything.
const AgentTree& AgentTree::empty() {
  static const AgentTree tree;
  return tree;
}

AgentTree AgentTree::applying(const HookEnvelope& envelope, Date at) const {
  AgentTree next = *this;
  Change(next).apply(envelope, at);
  return next;
}

// Must agree with the early return in Change::finish, which passes over the same stops.
bool AgentTree::isHousekeepingStop(const HookEvent& event) const {
  const auto* stop = event.as<HookEvent::SubagentStop>();
  if (stop == nullptr || !stop->agentType.empty()) return false;
  return std::none_of(agents.begin(), agents.end(),
                      [&](const AgentNode& node) { return node.id == stop->agentID; });
}

AgentTree AgentTree::applying(const TaskNotice& notice, Date at) const {
  AgentTree next = *this;
  Change(next).applyNotice(notice, at);
  return next;
}

AgentTree AgentTree::interrupted(Date at) const {
  AgentTree next = *this;
  // The sole difference from ended is the exemption of background agents.
  Change(next).stopping(at, [](const AgentNode& node) {
    return node.status == AgentNode::Status::Running && !node.runsInBackground;
  });
  return next;
}

AgentTree AgentTree::ended(Date at) const {
  AgentTree next = *this;
  Change(next).stopping(
      at, [](const AgentNode& node) { return node.status == AgentNode::Status::Running; });
  return next;
}

std::vector<AgentTree::Row> AgentTree::rows() const {
  // Children by parent, each list in order of creation. An agent whose parent
  // is unknown (never seen, or cut from the tree) stands at the top.
  std::set<std::string_view> known;
  // The views point into the ids in agents, which stay put during this const call.
  for (const AgentNode& node : agents) known.insert(node.id);
  std::vector<std::size_t> top;
  std::unordered_map<std::string_view, std::vector<std::size_t>> children;
  for (std::size_t index = 0; index < agents.size(); ++index) {
    const auto& parent = agents[index].parentID;
    if (!parent || !known.contains(*parent)) {
      top.push_back(index);
    } else {
      // A node naming itself as parent lands here, under itself, and so never reaches the top.
      children[*parent].push_back(index);
    }
  }

  // Every node has one parent, so the walk from the top never meets a node
  // twice; nodes on a cycle of parent ids are never reached from the top.
  std::function<std::vector<Row>(const std::vector<std::size_t>&, std::int64_t)> rowsUnder =
      [&](const std::vector<std::size_t>& level, std::int64_t depth) {
        std::vector<Row> live;
        std::vector<Row> done;
        for (const std::size_t index : level) {
          const AgentNode& child = agents[index];
          // A group is the node followed by its whole subtree, kept together when sorted.
          std::vector<Row> group{Row{.node = child, .depth = depth}};
          if (const auto found = children.find(child.id); found != children.end()) {
            std::vector<Row> below = rowsUnder(found->second, depth + 1);
            std::move(below.begin(), below.end(), std::back_inserter(group));
          }
          // Looks at descendants too, so a finished parent with a running child sorts among the
          // live groups.
          const bool isLive = std::any_of(group.begin(), group.end(), [](const Row& row) {
            return row.node.status == AgentNode::Status::Running;
          });
          std::vector<Row>& into = isLive ? live : done;
          std::move(group.begin(), group.end(), std::back_inserter(into));
        }
        std::move(done.begin(), done.end(), std::back_inserter(live));
        return live;
      };
  return rowsUnder(top, 0);
}

// Counts over agents and not over rows, so nodes on a parent cycle are included.
std::int64_t AgentTree::runningCount() const {
  return std::count_if(agents.begin(), agents.end(), [](const AgentNode& node) {
    return node.status == AgentNode::Status::Running;
  });
}

const AgentNode* AgentTree::agentForToolUseID(std::string_view toolUseID) const {
  for (const AgentNode& node : agents) {
    if (node.toolUseID == toolUseID) return &node;
  }
  return nullptr;
}

}  // namespace varnel::core
