// Long-lived threads with a name, a 2 MiB stack and a catch-all that reports instead of aborting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zub::platform {

inline constexpr size_t kThreadStackBytes = 2 * 1024 * 1024;
// Linux keeps at most 15 characters of a thread's name.
inline constexpr size_t kOsThreadNameChars = 15;

// A started thread. Whoever spawns it joins it, or detaches it on purpose with detach().
// Destroying a joinable NamedThread, or assigning another thread over it, joins it first, so a
// thread never silently outlives the object (and whatever its body reaches) that started it.
class NamedThread {
 public:
  NamedThread();
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  // Starts `body` on a new thread named `name`. An exception escaping `body` is written to
  // standard error as "thread '{name}' failed: {what}" and ends only that thread.
  // Throws CoreError (Io) when the system refuses the thread.
  static NamedThread spawn(std::string name, std::function<void()> body);

  // Blocks until the body has returned. Does nothing when not joinable. Called from the thread
  // itself, where it cannot wait, it reports
  // "thread '{name}' failed: cannot join itself" and detaches.
  void join();
  // Waits at most `limit` for the body to return and joins the thread then; false, with the
  // thread still joinable, when it is still running. For a caller that must not wait for ever
  // (the stop of the service); joining itself is reported as join() does and returns true.
  bool join_for(std::chrono::milliseconds limit);
  // Lets the thread run on alone. Only for a thread whose body owns everything it touches;
  // the call site says why nobody waits for it.
  void detach();
  bool joinable() const noexcept { return state_ != nullptr; }
  const std::string& name() const noexcept { return name_; }

 private:
  struct State;
  std::string name_;
  std::unique_ptr<State> state_;
};

// The full name of the calling thread as given to spawn(); "main" for other threads.
const std::string& current_thread_name();

}  // namespace zub::platform
