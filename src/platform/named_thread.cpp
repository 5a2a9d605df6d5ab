// Named threads on pthreads: stack size, OS name and the failure report.
#include "platform/named_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "base/core_error.hpp"

namespace zub::platform {

namespace {

thread_local std::string t_thread_name = "main";

struct Start {
  std::string name;
  std::function<void()> body;
};

void report_failure(const std::string& name, const char* what) {
  // One write, so concurrent reports do not interleave inside a line.
  std::string line = "thread '" + name + "' failed: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  t_thread_name = start->name;
  const std::string os_name = start->name.substr(0, kOsThreadNameChars);
  pthread_setname_np(pthread_self(), os_name.c_str());
  try {
    start->body();
  } catch (const std::exception& error) {
    report_failure(start->name, error.what());
  } catch (...) {
    report_failure(start->name, "unknown exception");
  }
  return nullptr;
}

}  // namespace

struct NamedThread::State {
  pthread_t handle{};
};

NamedThread::NamedThread() = default;
NamedThread::NamedThread(NamedThread&& other) noexcept = default;

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join();
    name_ = std::move(other.name_);
    state_ = std::move(other.state_);
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

NamedThread NamedThread::spawn(std::string name, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  auto start = std::make_unique<Start>(Start{name, std::move(body)});
  auto state = std::make_unique<State>();
  const int rc = pthread_create(&state->handle, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw core::CoreError::io(std::error_code(rc, std::system_category()));
  start.release();  // the thread owns it now
  NamedThread thread;
  thread.name_ = std::move(name);
  thread.state_ = std::move(state);
  return thread;
}

void NamedThread::join() {
  if (!state_) return;
  if (pthread_equal(state_->handle, pthread_self())) {
    // The body dropped the last owner of its own thread: waiting would never end.
    report_failure(name_, "cannot join itself");
    detach();
    return;
  }
  pthread_join(state_->handle, nullptr);
  state_.reset();
}

void NamedThread::detach() {
  if (!state_) return;
  pthread_detach(state_->handle);
  state_.reset();
}

const std::string& current_thread_name() { return t_thread_name; }

}  // namespace zub::platform
