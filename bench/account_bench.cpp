// An app call of the hosted service's client (the device connection: AccountService over
// AccountHTTP::live, from a task on an actor through the blocking pool) against the loopback
// stand-in of the service, beside the same request made by the `curl` program and by a bare
// libcurl exchange on the calling thread, in rounds taken in turn so that the machine's load
// lands on all three. Each figure is the median of its rounds (microseconds per call) with the
// spread; the ratios are the client's median over each baseline's. The stand-in's own
// answer time (Python) is in all three.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "bench/interleaved.h"
#include "node/kit/account/account_service.h"
#include "tests/hosted/hosted_standin.h"

namespace {

using namespace varnel;
using Clock = std::chrono::steady_clock;

double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void AppCallVsCurl(benchmark::State& state) {
  test_support::HostedStandin service;
  if (!service.started()) {
    state.SkipWithError("the hosted stand-in did not start");
    return;
  }
  const std::string access =
      service.text("session", R"({"email":"me@example.com"})", "access_token");
  base::SystemClock clock;
  base::BlockingPool pool(clock);
  base::SerialExecutor executor("account-bench", clock);
  const kit::AccountService account{kit::AccountHTTP::live(pool, {})};
  const std::string url = service.origin() + "/api/app/connect";
  const kit::AccountRequest request =
      kit::AccountService::serviceRequest(url, access, {{"device", "bench-pc"}});
  // The header fields (the token among them) go to curl in a file, never on its command line.
  char headerFile[] = "/tmp/varnel-account-bench-XXXXXX";
  const int fd = ::mkstemp(headerFile);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  const std::string headers =
      "Authorization: Bearer " + access + "\nContent-Type: application/json\nAccept-Language: ko\n";
  const bool written =
      ::write(fd, headers.data(), headers.size()) == static_cast<ssize_t>(headers.size());
  ::close(fd);
  const std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time 60 -X POST -H @" +
                              std::string(headerFile) + " --data '" + *request.body + "' '" + url +
                              "'";
  const auto target = http::CurlHTTP::Target::from(url);

  constexpr int kCallsPerRound = 20;
  bench::Rounds rounds;
  int failures = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) {
      auto connected = base::blocking(
          executor, account.connect(access, service.origin(), "bench-pc", std::nullopt));
      if (connected.isError()) ++failures;
    }
    const double client = microsecondsSince(start) / kCallsPerRound;

    start = Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) {
      FILE* pipe = ::popen(command.c_str(), "r");
      char status[8] = {};
      if (pipe == nullptr || std::fread(status, 1, 3, pipe) != 3 || std::string(status) != "200")
        ++failures;
      if (pipe != nullptr) ::pclose(pipe);
    }
    const double program = microsecondsSince(start) / kCallsPerRound;

    start = Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) {
      const auto answer = http::CurlHTTP::perform(request, *target, {});
      if (!answer || answer->status != 200) ++failures;
    }
    const double bare = microsecondsSince(start) / kCallsPerRound;

    rounds.add("client_us", client);
    rounds.add("curl_program_us", program);
    rounds.add("libcurl_bare_us", bare);
    rounds.add("ratio_to_curl_program", client / program);
    rounds.add("ratio_to_libcurl_bare", client / bare);
  }
  ::unlink(headerFile);
  if (failures > 0 || !written) state.SkipWithError("a call failed");
  rounds.report(state);
  rounds.print("app call to the hosted stand-in");
}

BENCHMARK(AppCallVsCurl)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
