// Loopback HTTP/1.1 server: accept loop and connection handling.
#include "service/http_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "base/core_error.hpp"
#include "service/http_parser.hpp"
#include "service/http_writer.hpp"
#include "service/peer_credentials.hpp"

namespace zub::service {

namespace {

constexpr std::string_view kInternalErrorBody = R"({"error":"internal error","ok":false})";

void report_handler_failure(const char* what) {
  // Only the fault: the request's headers and query may carry the token.
  std::string line = std::string("request handler failed: ") + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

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
void finish(int fd, const Response& response, const HttpServerOptions& options, PeerInput input) {
  (void)write_response(fd, response);  // the client may be gone; nothing to tell anyone
  ::shutdown(fd, SHUT_WR);
  if (input == PeerInput::Complete && !input_pending(fd)) return;
  drain_input(fd, options.drain_timeout, options.drain_max_bytes);
}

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

void handle_connection(Socket connection, const Handler& handler, const HttpServerOptions& options) {
  const int fd = connection.fd();
  // accept4 without SOCK_NONBLOCK already gives a blocking socket; a failure to set a limit
  // leaves the kernel's default and is not worth refusing the request over.
  (void)set_receive_timeout(fd, options.receive_timeout);
  (void)set_send_timeout(fd, options.send_timeout);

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
  request.peer_uid = peer_uid(fd);

  Response response;
  try {
    response = handler(request);
  } catch (const std::exception& error) {
    report_handler_failure(error.what());
    response = Response{500, kJsonContentType, {}, std::string(kInternalErrorBody)};
  } catch (...) {
    report_handler_failure("unknown exception");
    response = Response{500, kJsonContentType, {}, std::string(kInternalErrorBody)};
  }
  finish(fd, response, options, input);
}

void accept_loop(Socket listener, const std::atomic<bool>& stop, std::shared_ptr<const Handler> handler,
                 const HttpServerOptions& options) {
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
    try {
      // Detached on purpose: a slow client must not hold up the stop of the server, and the
      // thread keeps its own reference to the handler.
      platform::NamedThread::spawn("zub-http-conn", [fd, handler, options] {
        handle_connection(Socket(fd), *handler, options);
      }).detach();
    } catch (...) {
      ::close(fd);  // no thread, no reply; the server goes on
    }
  }
}

}  // namespace

HttpServer http_serve(const SocketAddress& address, Handler handler, HttpServerOptions options) {
  Socket listener(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) throw core::CoreError::io(last_socket_error());
  // A restarted service keeps its port even while the old one's connections sit in TIME_WAIT.
  const int on = 1;
  if (::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw core::CoreError::io(last_socket_error());
  }
  if (::bind(listener.fd(), address.native(), address.native_length()) != 0 ||
      ::listen(listener.fd(), options.listen_backlog) != 0) {
    throw core::CoreError::io(last_socket_error());
  }
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw core::CoreError::io(last_socket_error());
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    throw core::CoreError::io(last_socket_error());
  }

  HttpServer server;
  server.local_addr_ = SocketAddress::from_native(bound, bound_length);
  server.stop_ = std::make_shared<std::atomic<bool>>(false);
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  const int listener_fd = listener.release();
  try {
    server.accept_thread_ = platform::NamedThread::spawn(
        "zub-http", [listener_fd, stop = server.stop_, shared_handler, options] {
          accept_loop(Socket(listener_fd), *stop, shared_handler, options);
        });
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
