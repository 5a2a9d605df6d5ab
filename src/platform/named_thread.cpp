// Named threads on pthreads: stack size, OS name and the failure report.
#include "platform/named_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/core_error.hpp"
#include "platform/log_line.hpp"

namespace zub::platform {

namespace {

thread_local std::string t_thread_name = "main";

// Set once the body has returned, for a bounded join; shared by the thread and its handle.
struct Finished {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;  // guarded by mutex
};

struct Start {
  std::string name;
  std::function<void()> body;
  std::shared_ptr<Finished> finished;
};

void report_failure(const std::string& name, const char* what) {
  log_line("thread '" + name + "' failed: " + what);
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
  {
    std::lock_guard lock(start->finished->mutex);
    start->finished->done = true;
  }
  start->finished->changed.notify_all();
  return nullptr;
}

}  // namespace

struct NamedThread::State {
  pthread_t handle{};
  std::shared_ptr<Finished> finished = std::make_shared<Finished>();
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
  auto state = std::make_unique<State>();
  auto start = std::make_unique<Start>(Start{name, std::move(body), state->finished});
  const int rc = pthread_create(&state->handle, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw base::CoreError::io(std::error_code(rc, std::system_category()));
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

bool NamedThread::join_for(std::chrono::milliseconds limit) {
  if (!state_) return true;
  if (!pthread_equal(state_->handle, pthread_self())) {
    Finished& finished = *state_->finished;
    std::unique_lock lock(finished.mutex);
    if (!finished.changed.wait_for(lock, limit, [&] { return finished.done; })) return false;
  }
  join();
  return true;
}

void NamedThread::detach() {
  if (!state_) return;
  pthread_detach(state_->handle);
  state_.reset();
}

const std::string& current_thread_name() { return t_thread_name; }

}  // namespace zub::platform
