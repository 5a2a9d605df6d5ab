// Stop signals through one lock-free atomic pointer, the only thing the handler touches.
#include "platform/stop_signals.hpp"

#include <signal.h>

namespace zub::platform {

namespace {

std::atomic<std::atomic<bool>*> g_stop_flag{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_stop_signal(int) {
  if (std::atomic<bool>* flag = g_stop_flag.load()) flag->store(true);
}

bool set_handler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(signal_number, &action, nullptr) == 0;
}

}  // namespace

bool install_stop_signals(std::atomic<bool>* flag) noexcept {
  g_stop_flag.store(flag);
  // A peer that closes early must not end the process through a write to its socket.
  bool installed = set_handler(SIGPIPE, SIG_IGN);
  for (int signal_number : kStopSignals) installed = set_handler(signal_number, on_stop_signal) && installed;
  return installed;
}

void remove_stop_signals() noexcept {
  for (int signal_number : kStopSignals) set_handler(signal_number, SIG_DFL);
  g_stop_flag.store(nullptr);
}

}  // namespace zub::platform
