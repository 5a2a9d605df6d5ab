// Minimal loopback HTTP/1.1 server: one request per connection, one thread per connection,
// the whole request read within fixed limits before the one shared handler sees it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/named_thread.hpp"
#include "service/http_request.hpp"
#include "service/socket.hpp"

namespace zub::service {

inline constexpr int kListenBacklog = 128;
// The accept thread waits this long for a connection before it looks at the stop flag again.
inline constexpr std::chrono::milliseconds kAcceptIdleWait{10};
// Pause after an accept failure other than "nothing pending" (descriptors exhausted and the like).
inline constexpr std::chrono::milliseconds kAcceptErrorPause{50};
// A connection thread that has closed its connection waits this long to be handed the next one
// before it ends: starting a thread costs more than serving a small request.
inline constexpr std::chrono::milliseconds kConnectionThreadIdleWait{2'000};

struct HttpServerOptions {
  // Connections the kernel queues before "zub-http" takes them; beyond it new clients' SYNs are
  // dropped and they retry after 1 s, 3 s, ...
  int listen_backlog = kListenBacklog;
  std::chrono::milliseconds receive_timeout{15'000};  // per read of a request
  std::chrono::milliseconds send_timeout{30'000};     // per send of a reply
  // After the reply the server stops sending and reads what the client still sends, so a reply
  // written while the client is still writing is not destroyed by a reset on close.
  std::chrono::milliseconds drain_timeout{1'000};
  size_t drain_max_bytes = 16 * 1024 * 1024;
  // How long a connection thread waits for a next connection before it ends (stop ends it sooner).
  std::chrono::milliseconds idle_thread_wait = kConnectionThreadIdleWait;
};

class HttpServer;

// Binds `address`, listens and starts the accept thread "zub-http", which gives every
// connection a detached thread "zub-http-conn" of its own: one that waits after its previous
// connection, or a new one when none waits. That thread asks the kernel who owns the peer's
// socket, calls `peer_check` (when given) before it reads anything, then reads the request
// and calls `handler`. Connection threads share the handler, the check and the options by
// shared ownership, so they stay valid for as long as any connection thread runs.
// Throws CoreError (Io) with the system's error code of the step that failed; a busy port shows
// as io_code() == std::errc::address_in_use. Nothing is left open after a failure.
HttpServer http_serve(const SocketAddress& address, Handler handler, HttpServerOptions options = {},
                      PeerCheck peer_check = {});

class HttpServer {
 public:
  HttpServer() = default;
  HttpServer(HttpServer&& other) noexcept = default;
  HttpServer& operator=(HttpServer&& other) noexcept;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer() { stop(); }

  // The address actually bound (the real port when port 0 was asked for).
  const SocketAddress& local_addr() const noexcept { return local_addr_; }
  uint16_t port() const noexcept { return local_addr_.port(); }

  // Sets the stop flag and waits until "zub-http" has closed the listener and ended (within
  // about one accept wait). Connections already being served are neither waited for nor cut;
  // connection threads waiting for a next connection end. A second call does nothing.
  void stop() noexcept;

 private:
  friend HttpServer http_serve(const SocketAddress&, Handler, HttpServerOptions, PeerCheck);

  SocketAddress local_addr_;
  std::shared_ptr<std::atomic<bool>> stop_;
  platform::NamedThread accept_thread_;  // "zub-http"; not joinable once stopped
};

}  // namespace zub::service
