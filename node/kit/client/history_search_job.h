#pragma once
// HistorySearchJob: one history search of one client, held in its ClientState so that a new
// search, a cancel or the client's end stops it. Once stopped it sends nothing more; the flag
// never clears.
//
// Thread safety: thread-safe (the actor stops it, the scanning thread asks).

#include <mutex>
#include <string>

namespace varnel::kit {

class HistorySearchJob {
 public:
  explicit HistorySearchJob(std::string request) : request_(std::move(request)) {}
  const std::string& request() const { return request_; }
  void stop();
  bool isStopped() const;

 private:
  const std::string request_;
  mutable std::mutex lock_;
  bool stopped_ = false;
};

}  // namespace varnel::kit
