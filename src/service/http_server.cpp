// Loopback HTTP/1.1 server: accept loop and connection handling.
#include "service/http_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "base/core_error.hpp"
#include "platform/log_line.hpp"
#include "service/http_parser.hpp"
#include "service/http_writer.hpp"
#include "service/peer_credentials.hpp"

namespace zub::service {

namespace {

constexpr std::string_view kInternalErrorBody = R"({"error":"internal error","ok":false})";

void report_handler_failure(const char* what) {
  // Only the fault: the request's headers and query may carry the token.
  platform::log_line(std::string("request handler failed: ") + what);
}

// Every connection is refused while the kernel does not say whose it is; once a minute is
// enough to tell why.
constexpr std::chrono::seconds kKernelSilenceReportEvery{60};

class KernelSilenceReport {
 public:
  void refused_one() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = last_.load();
    const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kKernelSilenceReportEvery).count();
    if (last != kNever && now - last < every) return;
    if (!last_.compare_exchange_strong(last, now)) return;  // another thread reports it
    platform::log_line(
        "refused a connection: the kernel does not answer socket-diagnostics (NETLINK_SOCK_DIAG) queries, so which "
        "user it comes from cannot be told");
  }

 private:
  static constexpr std::chrono::steady_clock::rep kNever = std::numeric_limits<std::chrono::steady_clock::rep>::min();
  std::atomic<std::chrono::steady_clock::rep> last_{kNever};
};

// Whether the client may still be sending when its reply goes out.
enum class PeerInput {
  MayFollow,  // refused early, or it sent more than its request
  Complete,   // the request was read to its end and nothing beyond it arrived
};

// True when the peer has bytes waiting that we have not read (or the check fails).
bool input_pending(int fd) {
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got > 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Writes the reply and stops sending. Closing a socket with unread input, or one that input
// reaches later, sends a reset that can destroy the reply before the client reads it; so when
// the client may still be sending, read and discard what it sends until it closes (bounded).
// A client whose request was read completely waits for its reply and sends nothing more, so
// unless bytes are already pending it is not waited for: that wait alone cost a third of the
// server's throughput.
void finish(int fd, Response response, const HttpServerOptions& options, PeerInput input) {
  (void)write_response(fd, response);  // the client may be gone; nothing to tell anyone
  if (response.reclaim_body) response.reclaim_body(std::move(response.body));
  ::shutdown(fd, SHUT_WR);
  if (input == PeerInput::Complete && !input_pending(fd)) return;
  drain_input(fd, options.drain_timeout, options.drain_max_bytes);
}

// Whether the client has hung up, without waiting and without writing to it. A reset or an
// error shows at once. An end of its data alone does not tell: a client that shut its sending
// side after its request (HTTP/1.1 allows it) waits for the reply, and one that closed sent the
// same FIN. So then the kernel is asked whether the client's process still holds its end of
// the connection; when it cannot say, the client counts as there.
bool client_hung_up(int fd) {
  pollfd entry{fd, POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  if ((entry.revents & (POLLHUP | POLLERR)) != 0) return true;
  if ((entry.revents & POLLRDHUP) == 0) return false;
  return peer_holds_socket(fd) == false;
}

// Connection threads that finished a connection and wait for the next one. The accept thread
// hands a connection to a waiting thread only while more threads wait than connections are
// pending, so every handed connection is taken at once; otherwise it starts a new thread.
class IdleThreads {
 public:
  // True when a waiting thread takes `fd`; false (and `fd` still the caller's) when none waits.
  bool hand_over(int fd) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || waiting_ <= handed_.size()) return false;
      handed_.push_back(fd);
    }
    wake_.notify_one();
    return true;
  }

  // The next connection for the calling thread, or empty once `limit` passed or stop() ran.
  std::optional<int> wait_for_next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    wake_.wait_for(lock, limit, [this] { return !handed_.empty() || stopped_; });
    --waiting_;
    // A connection already handed over is served even after stop: it was promised a thread.
    if (handed_.empty()) return std::nullopt;
    const int fd = handed_.front();  // oldest first
    handed_.pop_front();
    return fd;
  }

  // Wakes every waiting thread to end; hand_over refuses from now on.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<int> handed_;  // guarded by mutex_; never more entries than waiting_
  size_t waiting_ = 0;       // guarded by mutex_
  bool stopped_ = false;     // guarded by mutex_
};

// What the accept thread and every connection thread share. Each holds it by shared_ptr, so
// the handler and what it owns stay alive until the last connection thread has let go, even
// after the HttpServer and the scope that started it are gone.
struct ServerShared {
  Handler handler;
  PeerCheck peer_check;  // may be empty
  HttpServerOptions options;
  IdleThreads idle;
  mutable KernelSilenceReport kernel_silence;  // thread-safe; reported from const views
};

enum class ReadOutcome { Data, End, Failed };

// Appends at most `limit` bytes of one read. Failed covers resets and the receive time limit.
ReadOutcome read_some(int fd, std::string& buffer, size_t limit) {
  const size_t old_size = buffer.size();
  buffer.resize(old_size + limit);
  ssize_t got;
  do {
    got = ::recv(fd, buffer.data() + old_size, limit, 0);
  } while (got < 0 && errno == EINTR);
  buffer.resize(old_size + (got > 0 ? static_cast<size_t>(got) : 0));
  if (got > 0) return ReadOutcome::Data;
  return got == 0 ? ReadOutcome::End : ReadOutcome::Failed;
}

// Runs the handler or the peer check; an exception becomes the 500 reply.
template <typename Call>
auto call_reporting_failure(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& error) {
    report_handler_failure(error.what());
  } catch (...) {
    report_handler_failure("unknown exception");
  }
  return Response{500, kJsonContentType, {}, std::string(kInternalErrorBody)};
}

void handle_connection(Socket connection, const ServerShared& shared) {
  const int fd = connection.fd();
  const HttpServerOptions& options = shared.options;
  // accept4 without SOCK_NONBLOCK already gives a blocking socket; a failure to set a limit
  // leaves the kernel's default and is not worth refusing the request over.
  (void)set_receive_timeout(fd, options.receive_timeout);
  (void)set_send_timeout(fd, options.send_timeout);

  // Before the first read, so a peer that may not talk to us cannot make us read and hold its
  // request. Its bytes are discarded (bounded) only to get the refusal to it intact.
  const SocketOwner owner = peer_owner(fd);
  if (shared.peer_check) {
    const auto refusal =
        call_reporting_failure([&]() -> std::optional<Response> { return shared.peer_check(owner.uid); });
    if (refusal) {
      if (!owner.uid && owner.unknown == OwnerUnknown::KernelSilent) shared.kernel_silence.refused_one();
      finish(fd, *refusal, options, PeerInput::MayFollow);
      return;
    }
  }

  std::string buffer;
  size_t searched = 0;
  HeadScan scan{};
  while (true) {
    scan = scan_head(buffer, searched);
    searched = buffer.size();
    if (scan.state == HeadScan::State::Complete) break;
    if (scan.state == HeadScan::State::TooLarge) {
      finish(fd, text_response(kHeadTooLarge.status, std::string(kHeadTooLarge.message)), options,
             PeerInput::MayFollow);
      return;
    }
    // Whether the peer ended or failed, a head that never completed gets no reply.
    if (read_some(fd, buffer, kReadChunkBytes) != ReadOutcome::Data) return;
  }

  auto parsed = parse_request_head(std::string_view(buffer).substr(0, scan.head_length));
  if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
    finish(fd, text_response(refusal->status, std::string(refusal->message)), options, PeerInput::MayFollow);
    return;
  }
  auto& head = std::get<RequestHead>(parsed);

  Request request;
  request.method = std::move(head.method);
  request.headers = std::move(head.headers);
  request.repeated_headers = std::move(head.repeated_headers);
  request.body = buffer.substr(scan.head_length + 4);
  buffer = std::string();
  while (request.body.size() < head.content_length) {
    const size_t want = std::min(kReadChunkBytes, head.content_length - request.body.size());
    const ReadOutcome outcome = read_some(fd, request.body, want);
    if (outcome == ReadOutcome::Failed) return;
    if (outcome == ReadOutcome::End) break;  // a short body is handled with what arrived
  }
  // Body reads never ask for more than is missing, so only the head's read can overrun.
  const PeerInput input = request.body.size() > head.content_length ? PeerInput::MayFollow : PeerInput::Complete;
  if (request.body.size() > head.content_length) request.body.resize(head.content_length);
  split_target(head.target, request.path, request.query);
  request.peer_uid = owner.uid;
  request.client_gone = [fd] { return client_hung_up(fd); };

  finish(fd, call_reporting_failure([&] { return shared.handler(request); }), options, input);
}

// Body of "zub-http-conn": serves `fd`, then whatever connections it is handed while it waits.
void serve_connections(int fd, const std::shared_ptr<ServerShared>& shared) {
  std::optional<int> next = fd;
  while (next) {
    handle_connection(Socket(*next), *shared);
    next = shared->idle.wait_for_next(shared->options.idle_thread_wait);
  }
}

void accept_loop(Socket listener, const std::atomic<bool>& stop, const std::shared_ptr<ServerShared>& shared) {
  while (!stop.load()) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Waiting in poll instead of sleeping takes a new connection the moment it arrives.
        pollfd entry{listener.fd(), POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(kAcceptIdleWait.count()));
      } else if (errno != EINTR) {
        std::this_thread::sleep_for(kAcceptErrorPause);
      }
      continue;
    }
    if (shared->idle.hand_over(fd)) continue;
    try {
      // Detached on purpose: a slow client must not hold up the stop of the server, and the
      // thread owns its share of everything it touches.
      platform::NamedThread::spawn("zub-http-conn", [fd, shared] { serve_connections(fd, shared); }).detach();
    } catch (...) {
      ::close(fd);  // no thread, no reply; the server goes on
    }
  }
  shared->idle.stop();
}

}  // namespace

HttpServer http_serve(const SocketAddress& address, Handler handler, HttpServerOptions options, PeerCheck peer_check) {
  Socket listener(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) throw base::CoreError::io(last_socket_error());
  // A restarted service keeps its port even while the old one's connections sit in TIME_WAIT.
  const int on = 1;
  if (::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw base::CoreError::io(last_socket_error());
  }
  if (::bind(listener.fd(), address.native(), address.native_length()) != 0 ||
      ::listen(listener.fd(), options.listen_backlog) != 0) {
    throw base::CoreError::io(last_socket_error());
  }
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw base::CoreError::io(last_socket_error());
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    throw base::CoreError::io(last_socket_error());
  }

  HttpServer server;
  server.local_addr_ = SocketAddress::from_native(bound, bound_length);
  server.stop_ = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<ServerShared>();
  shared->handler = std::move(handler);
  shared->peer_check = std::move(peer_check);
  shared->options = options;
  const int listener_fd = listener.release();
  try {
    server.accept_thread_ = platform::NamedThread::spawn(
        "zub-http", [listener_fd, stop = server.stop_, shared] { accept_loop(Socket(listener_fd), *stop, shared); });
  } catch (...) {
    ::close(listener_fd);
    throw;
  }
  return server;
}

HttpServer& HttpServer::operator=(HttpServer&& other) noexcept {
  if (this != &other) {
    stop();
    local_addr_ = other.local_addr_;
    stop_ = std::move(other.stop_);
    accept_thread_ = std::move(other.accept_thread_);
  }
  return *this;
}

void HttpServer::stop() noexcept {
  if (!accept_thread_.joinable()) return;
  stop_->store(true);
  accept_thread_.join();
}

}  // namespace zub::service
