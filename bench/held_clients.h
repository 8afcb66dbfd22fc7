#pragma once
// Clients held open by a child process, so that the measuring process's memory, threads
// and descriptors count only the server's side of them.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace varnel::bench {

class HeldClients {
 public:
  // Forks a child that calls `open(i)` for each i below `count` (false: that client could
  // not be opened, the child gives up) and holds what they opened until `release`.
  HeldClients(int count, const std::function<bool(int)>& open) {
    int ready[2];
    if (pipe(ready) != 0) return;
    if (pipe(hold_) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      close(hold_[1]);
      for (int i = 0; i < count; ++i)
        if (!open(i)) _exit(1);
      char byte = 'r';
      (void)!write(ready[1], &byte, 1);
      (void)!read(hold_[0], &byte, 1);  // until the parent is done measuring
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    char byte;
    ready_ = child_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~HeldClients() { release(); }
  HeldClients(const HeldClients&) = delete;
  HeldClients& operator=(const HeldClients&) = delete;

  // Every client was opened and is held.
  bool ready() const { return ready_; }

  // The child lets its clients go and is reaped.
  void release() {
    if (child_ <= 0) return;
    close(hold_[1]);
    waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  int hold_[2] = {-1, -1};
  pid_t child_ = -1;
  bool ready_ = false;
};

}  // namespace varnel::bench
