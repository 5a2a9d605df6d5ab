// Test helpers for the HTTP server: a server that records what its handler saw, and a raw
// client that sends exact bytes and reads the whole reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http_request.hpp"
#include "service/http_server.hpp"

namespace zub::test {

// What one client saw: every byte until the server closed (or the wait ran out).
struct RawExchange {
  std::string bytes;
  bool closed = false;  // the server ended the connection (EOF or reset) before the wait ran out
  bool reset = false;   // it ended with a reset instead of an orderly close
};

struct ExchangeOptions {
  bool shut_write = false;  // close the client's sending side after the request
  std::chrono::milliseconds wait{5'000};
};

// Connects to 127.0.0.1:port, sends `request` completely, reads until the server closes.
RawExchange exchange(uint16_t port, std::string_view request, ExchangeOptions options = {});

struct ParsedReply {
  int status = 0;
  std::string status_line;
  std::vector<std::string> header_lines;  // in order, without CR LF
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // exact name
};

// Splits a raw reply; an empty status_line when there was no complete head.
ParsedReply parse_reply(const std::string& bytes);

// A server on 127.0.0.1 (free port) whose handler records every request it is given and
// answers with `respond` (a 200 text reply "handled" by default). Stops when it goes.
class RecordingServer {
 public:
  using Respond = std::function<service::Response(const service::Request&)>;

  explicit RecordingServer(Respond respond = {}, service::HttpServerOptions options = {},
                           service::PeerCheck peer_check = {});
  explicit RecordingServer(service::HttpServerOptions options) : RecordingServer(Respond{}, options) {}

  uint16_t port() const { return server_.port(); }
  service::HttpServer& server() { return server_; }
  // The requests handled so far, in the order the handler returned.
  std::vector<service::Request> requests() const;
  service::Request last_request() const;  // fails the test when there is none

 private:
  struct Record {
    mutable std::mutex mutex;
    std::vector<service::Request> seen;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  service::HttpServer server_;
};

// A count that threads bring down and others wait for, so a test synchronises with a handler
// on events rather than time. The wait is bounded only so that a broken server fails the test
// instead of hanging it.
class Countdown {
 public:
  explicit Countdown(int count) : count_(count) {}
  void arrive();
  // True once the count reached zero; false when `limit` passed first.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  int count_;  // guarded by mutex_
};

// Options with short limits, so tests that wait for a time limit stay quick.
service::HttpServerOptions quick_options();

}  // namespace zub::test
