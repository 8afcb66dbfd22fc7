#include "platform/power/logind.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

namespace varnel::platform {
namespace {

constexpr const char* kDestination = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";
constexpr std::uint64_t kCallTimeoutMicroseconds = 25'000'000;

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
// Closes without flushing: a flush waits for a bus that never finished its handshake.
struct UnflushedBusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using UnflushedBus = std::unique_ptr<sd_bus, UnflushedBusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

const char* methodSuffix(LogindAction action) {
  switch (action) {
    case LogindAction::Suspend: return "Suspend";
    case LogindAction::Reboot: return "Reboot";
    case LogindAction::PowerOff: return "PowerOff";
  }
  return "Suspend";
}

base::Error busError(const char* call, int negativeErrno, const sd_bus_error* error) {
  if (error != nullptr && sd_bus_error_is_set(error)) {
    return base::Error::fromMessage(std::string(call) + ": " + error->name +
                                    (error->message ? std::string(": ") + error->message : ""));
  }
  return base::Error::fromErrno(call, -negativeErrno);
}

class SdBusLogind final : public Logind {
 public:
  explicit SdBusLogind(std::string address) : address_(std::move(address)) {}

  base::Result<bool> can(LogindAction action) override {
    Bus bus = TRY(open());
    std::string method = std::string("Can") + methodSuffix(action);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method(bus.get(), kDestination, kPath, kInterface, method.c_str(),
                                    &error, &reply, "");
    Message owner(reply);
    if (result < 0) {
      auto failure = busError(method.c_str(), result, &error);
      sd_bus_error_free(&error);
      return failure;
    }
    const char* answer = nullptr;
    result = sd_bus_message_read(reply, "s", &answer);
    if (result < 0) return base::Error::fromErrno("sd_bus_message_read", -result);
    return std::string(answer) == "yes";
  }

  base::Result<LogindAbilities> abilities(std::chrono::milliseconds bound) override {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    Bus opened = TRY(open());
    UnflushedBus bus(opened.release());
    struct Question {
      LogindAction action;
      bool* yes;
      bool answered = false;
    };
    LogindAbilities answers;
    Question questions[] = {{LogindAction::Suspend, &answers.suspend},
                            {LogindAction::Reboot, &answers.reboot},
                            {LogindAction::PowerOff, &answers.powerOff}};
    auto answer = [](sd_bus_message* reply, void* data, sd_bus_error*) -> int {
      auto* question = static_cast<Question*>(data);
      question->answered = true;
      const char* text = nullptr;
      if (!sd_bus_message_is_method_error(reply, nullptr) &&
          sd_bus_message_read(reply, "s", &text) >= 0 && text != nullptr)
        *question->yes = std::strcmp(text, "yes") == 0;
      return 0;
    };
    for (auto& question : questions) {
      std::string method = std::string("Can") + methodSuffix(question.action);
      int result = sd_bus_call_method_async(bus.get(), nullptr, kDestination, kPath, kInterface,
                                            method.c_str(), answer, &question, "");
      if (result < 0) return base::Error::fromErrno("sd_bus_call_method_async", -result);
    }
    auto allAnswered = [&] {
      for (const auto& question : questions)
        if (!question.answered) return false;
      return true;
    };
    while (!allAnswered()) {
      int result = sd_bus_process(bus.get(), nullptr);
      if (result < 0) return base::Error::fromErrno("sd_bus_process", -result);
      if (result > 0) continue;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Error::fromErrno("sd_bus_wait", ETIMEDOUT);
      result = sd_bus_wait(bus.get(), static_cast<std::uint64_t>(left.count()));
      if (result < 0) return base::Error::fromErrno("sd_bus_wait", -result);
    }
    return answers;
  }

  base::Result<void> perform(LogindAction action) override {
    Bus bus = TRY(open());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = sd_bus_call_method(bus.get(), kDestination, kPath, kInterface,
                                    methodSuffix(action), &error, nullptr, "b", 0);
    if (result < 0) {
      auto failure = busError(methodSuffix(action), result, &error);
      sd_bus_error_free(&error);
      return failure;
    }
    return {};
  }

  base::Result<base::UniqueFd> inhibit(const std::string& what, const std::string& who,
                                       const std::string& why, const std::string& mode) override {
    Bus bus = TRY(open());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method(bus.get(), kDestination, kPath, kInterface, "Inhibit", &error,
                                    &reply, "ssss", what.c_str(), who.c_str(), why.c_str(),
                                    mode.c_str());
    Message owner(reply);
    if (result < 0) {
      auto failure = busError("Inhibit", result, &error);
      sd_bus_error_free(&error);
      return failure;
    }
    int descriptor = -1;
    result = sd_bus_message_read(reply, "h", &descriptor);
    if (result < 0) return base::Error::fromErrno("sd_bus_message_read", -result);
    // The message owns its descriptor: keep a copy of our own.
    int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return base::Error::fromErrno("fcntl", errno);
    return base::UniqueFd(copy);
  }

  base::Result<void> lockSession() override {
    Bus bus = TRY(open());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = sd_bus_call_method(bus.get(), kDestination, kPath, kInterface, "LockSession",
                                    &error, nullptr, "s", "auto");
    if (result < 0) {
      auto failure = busError("LockSession", result, &error);
      sd_bus_error_free(&error);
      return failure;
    }
    return {};
  }

 private:
  base::Result<Bus> open() {
    sd_bus* raw = nullptr;
    if (address_.empty()) {
      int result = sd_bus_open_system(&raw);
      if (result < 0) return base::Error::fromErrno("sd_bus_open_system", -result);
    } else {
      int result = sd_bus_new(&raw);
      if (result < 0) return base::Error::fromErrno("sd_bus_new", -result);
      Bus owner(raw);
      if ((result = sd_bus_set_address(raw, address_.c_str())) < 0)
        return base::Error::fromErrno("sd_bus_set_address", -result);
      if ((result = sd_bus_set_bus_client(raw, 1)) < 0)
        return base::Error::fromErrno("sd_bus_set_bus_client", -result);
      if ((result = sd_bus_negotiate_fds(raw, 1)) < 0)
        return base::Error::fromErrno("sd_bus_negotiate_fds", -result);
      if ((result = sd_bus_start(raw)) < 0) return base::Error::fromErrno("sd_bus_start", -result);
      raw = owner.release();
    }
    Bus bus(raw);
    sd_bus_set_method_call_timeout(raw, kCallTimeoutMicroseconds);
    // Power actions are asked for by someone away from this screen: never prompt here.
    sd_bus_set_allow_interactive_authorization(raw, 0);
    return bus;
  }

  std::string address_;
};

}  // namespace

std::shared_ptr<Logind> Logind::system() { return std::make_shared<SdBusLogind>(""); }

std::shared_ptr<Logind> Logind::atAddress(std::string address) {
  return std::make_shared<SdBusLogind>(std::move(address));
}

}  // namespace varnel::platform
