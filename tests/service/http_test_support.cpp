// Test helpers for the HTTP server.
#include "service/http_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "service/socket.hpp"

namespace zub::test {

// Connects to the server on loopback, sends the request, then reads until the server closes, a
// receive error occurs or the wait runs out. Whatever bytes arrived are kept in every case, and
// `closed` stays false when time ran out first.
RawExchange exchange(uint16_t port, std::string_view request, ExchangeOptions options) {
  RawExchange result;
  service::Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(client.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect fails the test and returns an empty result with `closed` false.
  if (::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << service::last_socket_error().message();
    return result;
  }
  (void)service::set_send_timeout(client.fd(), options.wait);
  // The server may refuse before the whole request is out; later sends then fail, which is fine.
  (void)service::send_all(client.fd(), request);
  // Half-closing lets a server that waits for more request bytes see end of input.
  if (options.shut_write) ::shutdown(client.fd(), SHUT_WR);

  // One deadline bounds the whole read loop, not each poll.
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  char buffer[65536];
  while (true) {
    // The time left is recomputed on each pass: with a 5000 ms wait and 4800 ms gone, poll gets
    // 200 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return result;
    pollfd entry{client.fd(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return result;
    const ssize_t got = ::recv(client.fd(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // A zero return is an orderly close; any other failure, such as ECONNRESET, counts as a reset.
    if (got <= 0) {
      result.closed = true;
      result.reset = got < 0;
      return result;
    }
    result.bytes.append(buffer, static_cast<size_t>(got));
  }
}

// The name is compared exactly, case included, with the text before the first ": ". The first
// matching line wins.
std::optional<std::string> ParsedReply::header(std::string_view name) const {
  for (const auto& line : header_lines) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos && std::string_view(line).substr(0, colon) == name) return line.substr(colon + 2);
  }
  return std::nullopt;
}

ParsedReply parse_reply(const std::string& bytes) {
  ParsedReply reply;
  // Without the blank line that ends the head, a default reply is returned: status 0 and an empty
  // status line.
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  std::string_view head(bytes.data(), end);
  size_t line_end = head.find("\r\n");
  reply.status_line = std::string(head.substr(0, line_end));
  // "HTTP/1.1 200 OK\r\nA: b\r\n\r\nx" gives status line "HTTP/1.1 200 OK", header lines {"A: b"}
  // and body "x". The last header line runs to the end of the head.
  while (line_end != std::string_view::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    reply.header_lines.emplace_back(head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start));
  }
  // Characters 9 to 11 of "HTTP/1.1 200 OK" are "200".
  if (reply.status_line.size() >= 12) reply.status = std::stoi(reply.status_line.substr(9, 3));
  reply.body = bytes.substr(end + 4);
  return reply;
}

RecordingServer::RecordingServer(Respond respond, service::HttpServerOptions options, service::PeerCheck peer_check) {
  // The handler holds its own share of the record, so it never points into a destroyed
  // RecordingServer.
  auto record = record_;
  service::Handler handler = [record, respond = std::move(respond)](const service::Request& request) {
    {
      std::lock_guard lock(record->mutex);
      record->seen.push_back(request);
    }
    if (respond) return respond(request);
    return service::text_response(200, "handled");
  };
  // Port 0 lets the system pick a free port, which port() reads back.
  server_ = service::http_serve(service::SocketAddress::loopback(0), std::move(handler), options, std::move(peer_check));
}

std::vector<service::Request> RecordingServer::requests() const {
  std::lock_guard lock(record_->mutex);
  // A copy is returned under the lock, because handler threads may still be appending.
  return record_->seen;
}

service::Request RecordingServer::last_request() const {
  std::lock_guard lock(record_->mutex);
  if (record_->seen.empty()) {
    ADD_FAILURE() << "the handler saw no request";
    return {};
  }
  return record_->seen.back();
}

void Countdown::arrive() {
  std::lock_guard lock(mutex_);
  // The `count_ > 0` check keeps extra arrivals from driving the count negative. Waiters are woken
  // only when the count reaches zero.
  if (count_ > 0 && --count_ == 0) reached_.notify_all();
}

bool Countdown::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate returns at once when the count is already zero, and it guards against spurious
  // wakeups.
  return reached_.wait_for(lock, limit, [this] { return count_ == 0; });
}

service::HttpServerOptions quick_options() {
  service::HttpServerOptions options;
  options.receive_timeout = std::chrono::milliseconds(150);
  options.send_timeout = std::chrono::milliseconds(1'000);
  options.drain_timeout = std::chrono::milliseconds(500);
  return options;
}

}  // namespace zub::test
