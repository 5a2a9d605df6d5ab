// Preloaded into a service process to hold its end where a slow end would be: while the file
// that ZUB_HELD_EXIT names exists, _exit creates that name plus ".reached" and waits for the
// file to go before the process ends. What the process still holds then (its service lock)
// stays held meanwhile.
#include <dlfcn.h>  // dlsym, RTLD_NEXT
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "marker_files.hpp"

extern "C" void _exit(int status) {
  const char* gate = std::getenv("ZUB_HELD_EXIT");
  if (gate != nullptr && *gate != '\0' && zub::preload::exists(gate)) {
    zub::preload::leave_notice(gate, ".reached");
    zub::preload::wait_while_exists(gate);
  }
  // The next _exit: the sanitizer's, when there is one, else the C library's.
  using Exit = void (*)(int);
  if (const auto next = reinterpret_cast<Exit>(::dlsym(RTLD_NEXT, "_exit"))) next(status);
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}
