// The service client against a scripted local server that answers with canned bytes.
#include "service/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/expect_core_error.hpp"
#include "support/foreign_listener.hpp"

namespace zub::service {
namespace {

using base::ErrorKind;

const std::string kToken = "0123456789abcdef0123456789abcdef";

// A listener on 127.0.0.1 with a free port; the backlog is given so tests can fill it.
Socket listen_loopback(int backlog, uint16_t& port) {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed address leaves the port at 0, so bind picks a free port. getsockname then reads it
  // back, and it is stored through the port reference in host byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The backlog is passed through as given. ConnectLimitExpires passes 0 so that a single queued
  // connection fills the queue.
  EXPECT_EQ(::listen(listener.fd(), backlog), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

// A port where nothing listens: bound once, then released.
uint16_t closed_port() {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  // The socket is closed when it goes out of scope here, so the returned port has no listener and
  // a connect to it is refused.
  return ntohs(address.sin_port);
}

// Accepts one connection, reads the request (head and Content-Length body), answers with the
// canned bytes and closes. With `hold` it answers nothing and keeps the connection open until
// it goes.
class ScriptedServer {
 public:
  // port_ is declared before listener_, so its zero initializer runs first. The port that
  // listen_loopback writes into it is therefore kept, not overwritten.
  explicit ScriptedServer(std::string reply, bool hold = false) : listener_(listen_loopback(4, port_)) {
    // The thread starts in the constructor body, after every member is initialized, including the
    // release pair and the promise.
    thread_ = std::thread([this, reply = std::move(reply), hold] {
      Socket connection(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      // A failed accept, as when the destructor shuts the listener before any client came, still
      // fulfils the promise with an empty string. That way request() does not block forever.
      if (!connection.valid()) {
        request_.set_value("");
        return;
      }
      request_.set_value(read_request(connection.fd()));
      // When holding, the client gets no bytes until the destructor writes into the pair. The
      // thread then returns, and the connection closes with its Socket.
      if (hold) {
        char byte;
        ::recv(release_[0], &byte, 1, 0);
        return;
      }
      ::send(connection.fd(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  // The order matters. Shutting the listener ends an accept that is still waiting, and the byte
  // wakes a held thread. The pair's ends are closed only after the join, so the thread never reads
  // a closed descriptor.
  ~ScriptedServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);  // ends a pending accept
    ::send(release_[1], "x", 1, MSG_NOSIGNAL);
    thread_.join();
    ::close(release_[0]);
    ::close(release_[1]);
  }

  ServiceEndpoint endpoint() const { return {SocketAddress::loopback(port_), kToken}; }
  // This blocks until the thread has read the request or given up. A std::future can be read only
  // once, so each server's request is fetched once.
  std::string request() { return request_future_.get(); }

 private:
  static std::string read_request(int fd) {
    std::string data;
    char buffer[4096];
    for (;;) {
      const size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const size_t at = data.find("Content-Length: ");
        // "Content-Length: " is 16 characters, so at + 16 is the first digit, and stoul stops at
        // the CR after it. Example: a head ending at index 120 with length 10 is complete at 120 +
        // 4 + 10 = 134 bytes. A missing header (npos is never below head_end) counts as length 0,
        // as does one that appears only in the body.
        const size_t length = at < head_end ? std::stoul(data.substr(at + 16)) : 0;
        if (data.size() >= head_end + 4 + length) return data;
      }
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      // A closed or failed connection returns whatever has arrived so far, complete or not.
      if (got <= 0) return data;
      data.append(buffer, static_cast<size_t>(got));
    }
  }

  uint16_t port_ = 0;
  Socket listener_;
  // The wake-up pair for a held thread: it waits on end 0 and the destructor writes to end 1.
  // pair_ records whether socketpair succeeded.
  int release_[2] = {-1, -1};
  bool pair_ = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, release_) == 0;
  std::promise<std::string> request_;
  // The future is taken at construction, so the test thread can wait on it while the server thread
  // sets the value.
  std::future<std::string> request_future_ = request_.get_future();
  std::thread thread_;
};

std::string http_reply(int status, std::string_view body) {
  // Content-Length is the body's byte count. The reason phrase is arbitrary text; the success
  // tests show that the client uses only the status number.
  return fmt::format("HTTP/1.1 {} Whatever\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     status, body.size(), body);
}

// The call shared by most tests: a bodiless GET of the health route with a 5 second limit, so that
// each row varies only the reply.
nlohmann::json get(const ServiceEndpoint& endpoint) {
  return service_request(endpoint, "GET", "/api/health", std::nullopt, std::chrono::seconds(5));
}

TEST(ServiceClient, RequestHeadWithAndWithoutBody) {
  {
    ScriptedServer server(http_reply(200, R"({"ok":true})"));
    // The target is passed already percent-encoded and is expected verbatim. With no body, the
    // head ends after Connection: close and carries no Content-Type or Content-Length.
    service_request(server.endpoint(), "GET", "/api/records?limit=5&q=a%20b", std::nullopt, std::chrono::seconds(5));
    EXPECT_EQ(server.request(), fmt::format("GET /api/records?limit=5&q=a%20b HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                            "Authorization: Bearer {}\r\nConnection: close\r\n\r\n",
                                            server.endpoint().addr.port(), kToken));
  }
  {
    ScriptedServer server(http_reply(200, R"({"ok":true})"));
    // In UTF-8, é is two bytes, so this nine-character body is the 10 bytes named in the expected
    // Content-Length. The doubled braces below are fmt escapes.
    service_request(server.endpoint(), "POST", "/api/capture/start", std::string_view(R"({"a":"é"})"),
                    std::chrono::seconds(5));
    EXPECT_EQ(server.request(), fmt::format("POST /api/capture/start HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                            "Authorization: Bearer {}\r\nConnection: close\r\n"
                                            "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n"
                                            R"({{"a":"é"}})",
                                            server.endpoint().addr.port(), kToken));
  }
}

TEST(ServiceClient, SuccessReturnsWholeReplyAndIgnoresHeaders) {
  struct Case {
    const char* name;
    std::string reply;
    nlohmann::json expected;
  };
  // Every row succeeds. ok false under 200 is not inspected. The body is read to the close
  // regardless of Content-Length 2. A status written with a tab, spaces and a plus sign still
  // parses. A bare line feed may end the status line, whatever word precedes the number.
  const Case cases[] = {
      {"ok false under 200 is still a success", http_reply(200, R"({"ok":false})"), {{"ok", false}}},
      {"Content-Length ignored, body read to the end",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{\"ok\":true,\"n\":7}", {{"n", 7}, {"ok", true}}},
      {"status 399, odd spacing, plus sign", "HTTP/1.1 \t +399 Hm\r\n\r\n[1]", nlohmann::json::array({1})},
      {"status line ended by a bare line feed", "X 204\nfoo\r\n\r\n null ", nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(row.reply);
    // nlohmann's default object keeps its keys sorted, so the key order written in a row does not
    // matter.
    EXPECT_EQ(get(server.endpoint()), row.expected);
  }
}

TEST(ServiceClient, ErrorRepliesMapToKinds) {
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    std::string message;
  };
  const std::string e = R"({"code":"x","error":"E","ok":false})";
  // A string error field becomes the message. 401 and 403 become Busy with an authorization
  // prefix. 400, 404, 409, 501, 503 and 504 keep the bare message under their own kinds. Other
  // statuses become Usb with the status in the prefix. A body that is not an object, or has no
  // string error, falls back to "service request failed".
  const Case cases[] = {
      {400, e, ErrorKind::Config, "E"},
      {401, R"({"code":"unauthorized","error":"missing or invalid service token","ok":false})", ErrorKind::Busy,
       "service authorization failed: missing or invalid service token"},
      {403, e, ErrorKind::Busy, "service authorization failed: E"},
      {404, e, ErrorKind::NotFound, "E"},
      {409, e, ErrorKind::Busy, "E"},
      {501, e, ErrorKind::Unsupported, "E"},
      {503, e, ErrorKind::Busy, "E"},
      {504, e, ErrorKind::Timeout, "E"},
      {500, R"({"code":"usb","error":"E","ok":false})", ErrorKind::Usb, "service error (500): E"},
      {502, "[]", ErrorKind::Usb, "service error (502): service request failed"},
      {418, R"({"error":42})", ErrorKind::Usb, "service error (418): service request failed"},
      {404, R"({"ok":false})", ErrorKind::NotFound, "service request failed"},
      {401, R"("E")", ErrorKind::Busy, "service authorization failed: service request failed"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.status);
    ScriptedServer server(http_reply(row.status, row.body));
    EXPECT_CORE_ERROR(get(server.endpoint()), row.kind, row.message);
  }
}

TEST(ServiceClient, MalformedAndNonJsonReplies) {
  struct Case {
    const char* name;
    std::string reply;
    std::string message;
  };
  // Every row is a Protocol error. A body that is not JSON keeps its HTTP status and the parser's
  // position in the message. A head with no blank line, a status missing, non-numeric or above
  // 65535, and non-UTF-8 head bytes each have their own message.
  const Case cases[] = {
      {"plain-text refusal", "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\n\r\nbody too large",
       "service returned non-JSON response (HTTP 413): expected value at line 1 column 1"},
      {"JSON cut off", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":tr",
       "service returned non-JSON response (HTTP 200): EOF while parsing a value at line 1 column 8"},
      {"empty body", "HTTP/1.1 200 OK\r\n\r\n",
       "service returned non-JSON response (HTTP 200): EOF while parsing a value at line 1 column 0"},
      {"cut off before the blank line", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", "malformed HTTP response"},
      {"status not a number", "HTTP/1.1 abc\r\n\r\n{}", "malformed HTTP status line"},
      {"status missing", "HTTP/1.1\r\n\r\n{}", "malformed HTTP status line"},
      {"status above 65535", "HTTP/1.1 70000 X\r\n\r\n{}", "malformed HTTP status line"},
      {"head not UTF-8", "HTTP/1.1 200 \xff\r\n\r\n{}", "non-UTF-8 HTTP response"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(row.reply);
    EXPECT_CORE_ERROR(get(server.endpoint()), ErrorKind::Protocol, row.message);
  }
}

// A service that ends while it has the request (killed, crashed) closes the connection before
// any byte of a reply: said as such, with its log, where the service may have said why.
TEST(ServiceClient, ConnectionClosedWithoutAReply) {
  // Runs once with an empty log path and once with a set one. Only a non-empty path appends ";
  // see" and the path.
  for (const std::filesystem::path& log : {std::filesystem::path(), std::filesystem::path("/data/logs/service.log")}) {
    SCOPED_TRACE(log.string());
    // An empty reply makes the thread send zero bytes after reading the request. It then returns,
    // closing the connection.
    ScriptedServer server("");
    ServiceEndpoint endpoint = server.endpoint();
    endpoint.log = log;
    const std::string closed =
        fmt::format("the service at {} closed the connection without replying", endpoint.addr.to_string());
    EXPECT_CORE_ERROR(get(endpoint), ErrorKind::Busy, log.empty() ? closed : closed + "; see " + log.string());
  }
}

// Whether a failure is the endpoint's definite answer or only its silence, which the launcher
// waits out: a slow service looks silent, never refused.
TEST(ServiceClient, OutcomeSaysWhetherTheEndpointAnswered) {
  struct Case {
    const char* name;
    std::string reply;  // what the scripted server sends
    bool hold;          // it answers nothing and keeps the connection
    bool definite;
  };
  // Only rows where the endpoint answered with a failure are definite: a 401, a 404, or a body
  // that is not JSON. A successful reply, a close without a reply, and a held connection that
  // outlasts the 200 ms limit all report false.
  const Case cases[] = {
      {"health reply", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}", false, false},
      {"authorization refused", "HTTP/1.1 401 Unauthorized\r\n\r\n{\"ok\":false}", false, true},
      {"another program's 404", "HTTP/1.1 404 Not Found\r\n\r\n{}", false, true},
      {"not JSON", "HTTP/1.1 200 OK\r\n\r\n<html>", false, true},
      {"closed without a reply", "", false, false},
      {"no reply within the limit", "", true, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(row.reply, row.hold);
    const RequestOutcome outcome = attempt_service_request(server.endpoint(), "GET", "/api/health", std::nullopt,
                                                           std::chrono::milliseconds(200));
    // In every row exactly one of reply and error is set, success or not.
    EXPECT_EQ(outcome.reply.has_value(), !outcome.error.has_value());
    EXPECT_EQ(outcome.definite, row.definite);
  }
  // A connection refused where nothing listens is not definite either.
  const RequestOutcome refused = attempt_service_request(ServiceEndpoint{SocketAddress::loopback(closed_port()), kToken},
                                                         "GET", "/api/health", std::nullopt, std::chrono::seconds(1));
  EXPECT_FALSE(refused.definite) << "nothing listens";
}

TEST(ServiceClient, RefusedConnectionIsBusy) {
  const uint16_t port = closed_port();
  const ServiceEndpoint endpoint{SocketAddress::loopback(port), kToken};
  // The expected wording comes from the standard error code's message, not a fixed string.
  EXPECT_CORE_ERROR(get(endpoint), ErrorKind::Busy,
                    fmt::format("cannot reach service at 127.0.0.1:{}: {}", port,
                                std::make_error_code(std::errc::connection_refused).message()));
}

// State files left by a service that died name a port that another user may take next: the
// token goes to no listener but one of our own user.
TEST(ServiceClient, SendsNothingToAListenerOfAnotherUser) {
  // A second user must own the listener. Without one, the test is skipped with the reason given.
  if (const auto why = test::why_no_other_user()) GTEST_SKIP() << *why;
  // A dual-stack listener holds an IPv6 socket for our IPv4 connection.
  for (const bool dual_stack : {false, true}) {
    SCOPED_TRACE(dual_stack ? "on [::]" : "on 127.0.0.1");
    test::ForeignListener squatter(0, test::ForeignListener::kNobody, dual_stack);
    ASSERT_TRUE(squatter.listening()) << squatter.error();
    const ServiceEndpoint endpoint{SocketAddress::loopback(squatter.port()), kToken};
    EXPECT_CORE_ERROR(get(endpoint), ErrorKind::Busy,
                      fmt::format("cannot reach service at 127.0.0.1:{}: the port is held by another user's process "
                                  "(uid {})",
                                  squatter.port(), test::ForeignListener::kNobody));
    // The same refusal through attempt_service_request counts as definite.
    EXPECT_TRUE(
        attempt_service_request(endpoint, "GET", "/api/health", std::nullopt, std::chrono::seconds(1)).definite);
    const auto tally = squatter.finish();
    ASSERT_TRUE(tally) << "the listener did not say what it received";
    // get and attempt connected once each. Zero bytes received means the request head, and the
    // token in it, were never written to the other user's process.
    EXPECT_EQ(tally->connections, 2);
    EXPECT_EQ(tally->bytes, 0u);
  }
}

TEST(ServiceClient, ConnectLimitExpires) {
  // A listener that never accepts, with its one-slot queue taken: further handshakes go unanswered.
  uint16_t port = 0;
  const Socket listener = listen_loopback(0, port);
  const ServiceEndpoint endpoint{SocketAddress::loopback(port), kToken};
  // queued completes its handshake and takes the only slot. It stays open for the whole test, so
  // the slot stays taken.
  Socket queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(queued.fd(), endpoint.addr.native(), endpoint.addr.native_length()), 0);
  // The sixth argument is the connect limit, 50 ms against a 5 s read limit. The failure is
  // therefore the connect timeout, reported as Busy rather than as an Io read timeout.
  EXPECT_CORE_ERROR(service_request(endpoint, "GET", "/api/health", std::nullopt, std::chrono::seconds(5),
                                    std::chrono::milliseconds(50)),
                    ErrorKind::Busy, fmt::format("cannot reach service at 127.0.0.1:{}: connection timed out", port));
}

TEST(ServiceClient, ReadLimitExpiryIsIoError) {
  // The held server reads the request but never answers, so only the 50 ms read limit can end the
  // call.
  ScriptedServer server("", /*hold=*/true);
  try {
    service_request(server.endpoint(), "GET", "/api/health", std::nullopt, std::chrono::milliseconds(50));
    FAIL() << "no error";
  } catch (const base::CoreError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::Io);
    EXPECT_EQ(error.io_code(), std::errc::timed_out);
  }
}

}  // namespace
}  // namespace zub::service
