// The HTTP server over real loopback sockets: limits and refusals, decoding, replies, lifecycle.
#include "service/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>  // TCP_INFO
#include <sys/socket.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/core_error.hpp"
#include "service/http_parser.hpp"
#include "service/http_test_support.hpp"
#include "service/http_writer.hpp"
#include "service/socket.hpp"

namespace zub::service {
namespace {

using test::exchange;
using test::parse_reply;
using test::RecordingServer;


std::string plain_refusal(std::string_view status_line, std::string_view message) {
  return std::string(status_line) + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(message.size()) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n" +
         std::string(message);
}

// "/aaa...a" of `length` bytes.
std::string target_of(size_t length) {
  std::string target(length, 'a');
  target[0] = '/';
  return target;
}

TEST(HttpServer, PlainTextRefusalsAtTheirLimits) {
  RecordingServer server(test::quick_options());
  struct Case {
    const char* name;
    std::string request;
    std::string expected;
  };
  const std::string long_target = target_of(kMaxTargetBytes + 1);  // one byte too long
  const Case cases[] = {
      {"head past the limit without its end", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a'),
       plain_refusal("HTTP/1.1 413 Payload Too Large", "request headers too large")},
      {"head of 80000 bytes", std::string(80'000, 'h'),
       plain_refusal("HTTP/1.1 413 Payload Too Large", "request headers too large")},
      {"non-UTF-8 head", "GET / HTTP/1.1\r\nX-A: a\xFF\r\n\r\n", plain_refusal("HTTP/1.1 400 Bad Request", "non-UTF-8 request")},
      {"two-token request line", "GET /x\r\n\r\n", plain_refusal("HTTP/1.1 400 Bad Request", "malformed request line")},
      {"FTP version", "GET /x FTP/1.0\r\n\r\n", plain_refusal("HTTP/1.1 400 Bad Request", "malformed request line")},
      {"empty first line", "\r\nGET /x HTTP/1.1\r\n\r\n", plain_refusal("HTTP/1.1 400 Bad Request", "malformed request line")},
      {"target of 8193 bytes", fmt::format("GET {} HTTP/1.1\r\n\r\n", long_target),
       plain_refusal("HTTP/1.1 414 URI Too Long", "target too long")},
      {"body of 8388609 bytes", "POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n",
       plain_refusal("HTTP/1.1 413 Payload Too Large", "body too large")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto reply = exchange(server.port(), row.request);
    EXPECT_TRUE(reply.closed);
    EXPECT_FALSE(reply.reset);
    EXPECT_EQ(reply.bytes, row.expected);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpServer, RefusalReachesAClientStillSendingItsBody) {
  // The whole oversized body follows the head: the server answers without reading it, and the
  // reply must survive the client still writing.
  RecordingServer server(test::quick_options());
  std::string request = "POST /big HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n";
  request.append(kMaxBodyBytes + 1, 'b');
  const auto raw = exchange(server.port(), request);
  EXPECT_FALSE(raw.reset);
  const auto reply = parse_reply(raw.bytes);
  EXPECT_EQ(reply.status_line, "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(reply.body, "body too large");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpServer, ReplySurvivesAClientSendingMoreThanItsRequest) {
  RecordingServer server(test::quick_options());
  std::string request = "POST /more HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  request.append(4 * 1024 * 1024, 'x');
  const auto reply = exchange(server.port(), request);
  EXPECT_TRUE(reply.closed);
  EXPECT_FALSE(reply.reset);
  EXPECT_EQ(parse_reply(reply.bytes).body, "handled");
  EXPECT_EQ(server.last_request().body, "hello");
}

TEST(HttpServer, AcceptsRequestsRightAtTheLimits) {
  RecordingServer server(test::quick_options());
  {
    SCOPED_TRACE("target of 8192 bytes");
    const std::string target = target_of(kMaxTargetBytes);
    EXPECT_EQ(parse_reply(exchange(server.port(), fmt::format("GET {} HTTP/1.1\r\n\r\n", target)).bytes).status, 200);
    EXPECT_EQ(server.last_request().path, target);
  }
  {
    SCOPED_TRACE("body of 8388608 bytes");
    std::string request = "POST /up HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n";
    request.append(kMaxBodyBytes, 'b');
    EXPECT_EQ(parse_reply(exchange(server.port(), request).bytes).status, 200);
    EXPECT_EQ(server.last_request().body.size(), kMaxBodyBytes);
  }
  {
    SCOPED_TRACE("head whose end arrives in the read that passes the size limit");
    std::string request = "GET /edge HTTP/1.1\r\nX: ";
    request.append(kMaxHeadBytes - request.size(), 'a');
    request.append("\r\n\r\n");  // the head is exactly at the limit; its end follows it
    EXPECT_EQ(parse_reply(exchange(server.port(), request).bytes).status, 200);
    EXPECT_EQ(server.last_request().path, "/edge");
  }
}

TEST(HttpServer, SlowOrIncompleteClientsAreCutWithoutReply) {
  RecordingServer server(test::quick_options());
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"sends nothing", ""},
      {"head never ends", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"LF LF is no end", "GET / HTTP/1.1\n\n"},
      {"head of exactly the limit, no end", std::string(kMaxHeadBytes, 'a')},
      {"body never completes", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto reply = exchange(server.port(), row.request);
    EXPECT_TRUE(reply.closed) << "the receive limit should have ended the connection";
    EXPECT_EQ(reply.bytes, "");
  }
  // A client that ends its data before the head is complete gets no reply either.
  const auto ended = exchange(server.port(), "GET / HTTP/1.1\r\n", {.shut_write = true});
  EXPECT_TRUE(ended.closed);
  EXPECT_EQ(ended.bytes, "");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpServer, BuildsTheRequest) {
  RecordingServer server(test::quick_options());
  const auto reply = exchange(server.port(),
                              "get /a%20b+c?a=1&&b&a=2&q=%C3%A9%FF HTTP/1.1\r\n"
                              "X-A: 1\r\nx-a:2\r\nno colon\r\nContent-Length: +5\r\n\r\nhello, and more");
  EXPECT_EQ(parse_reply(reply.bytes).status, 200);
  const Request request = server.last_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/a b c");
  const std::unordered_map<std::string, std::string> query = {{"a", "2"}, {"b", ""}, {"q", "\xC3\xA9\xEF\xBF\xBD"}};
  EXPECT_EQ(request.query, query);
  EXPECT_EQ(request.headers.at("x-a"), "2");
  EXPECT_EQ(request.headers.size(), 2u);  // x-a, content-length
  EXPECT_EQ(request.body, "hello");       // cut to Content-Length
  ASSERT_TRUE(request.peer_uid.has_value());
  EXPECT_EQ(*request.peer_uid, ::geteuid());
}

TEST(HttpServer, BodyFraming) {
  RecordingServer server(test::quick_options());
  struct Case {
    const char* name;
    std::string request;
    bool shut_write;
    std::string body;
  };
  const Case cases[] = {
      {"short body then end of data", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, "abc"},
      {"unparsable length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nabc", false, ""},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\nabc", false, ""},
      {"no length", "POST / HTTP/1.1\r\n\r\nabc", false, ""},
      {"non-UTF-8 body passes", std::string("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n\xFF\x00\xFE", 41), false,
       std::string("\xFF\x00\xFE", 3)},
      {"chunked is not understood", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto reply = exchange(server.port(), row.request, {.shut_write = row.shut_write});
    EXPECT_EQ(parse_reply(reply.bytes).status, 200);
    EXPECT_EQ(server.last_request().body, row.body);
  }
}

// Connects a raw client to 127.0.0.1:port.
Socket connect_client(uint16_t port) {
  Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return client;
}

// Shuts the client's sending side and waits until the server's end has taken the FIN: the
// client's end leaves FIN_WAIT1 once the server's acknowledgement has arrived.
bool shut_and_wait_for_fin_taken(int fd) {
  ::shutdown(fd, SHUT_WR);
  for (int i = 0; i < 5000; ++i) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    if (info.tcpi_state != TCP_FIN_WAIT1 && info.tcpi_state != TCP_ESTABLISHED) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A handler that runs long (an export) asks whether its client is still there. Only a client
// that hung up or reset is gone: one that shut its sending side (HTTP/1.1 allows it, `nc -N`
// does it) still waits for its reply.
TEST(HttpServer, HandlerLearnsThatItsClientHasGone) {
  enum class Leaves { Waits, EndsInsideAShortBody, ShutsAfterItsRequest, ShutsThenCloses, Closes, Resets };
  struct Seen {
    std::mutex mutex;
    // Guarded by mutex: what the handler of the current row saw, its arrival, and the client's
    // word that its end of data has reached the server.
    std::optional<bool> gone;
    std::shared_ptr<test::Countdown> handled;
    std::shared_ptr<test::Countdown> fin_taken;
  };
  auto seen = std::make_shared<Seen>();
  RecordingServer server(
      [seen](const Request& request) {
        std::shared_ptr<test::Countdown> handled;
        std::shared_ptr<test::Countdown> fin_taken;
        {
          std::lock_guard lock(seen->mutex);
          handled = seen->handled;
          fin_taken = seen->fin_taken;
        }
        // A half-closed client is asked about once its end of data is known to have arrived.
        if (request.headers.contains("x-half-closed")) {
          EXPECT_TRUE(fin_taken->wait());
        }
        bool gone = request.client_gone();
        // A client that leaves may still be on its way out when the handler starts.
        for (int i = 0; i < 5000 && !gone && request.headers.contains("x-leaves"); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          gone = request.client_gone();
        }
        {
          std::lock_guard lock(seen->mutex);
          seen->gone = gone;
        }
        handled->arrive();
        return text_response(200, gone ? "gone" : "here");
      },
      test::quick_options());

  struct Row {
    const char* name;
    Leaves leaves;
    bool gone;
  };
  const Row rows[] = {
      {"waits for its reply", Leaves::Waits, false},
      {"ended its sending side inside a short body, and waits", Leaves::EndsInsideAShortBody, false},
      {"shut its sending side after its whole request, and waits", Leaves::ShutsAfterItsRequest, false},
      {"shut its sending side, then closed", Leaves::ShutsThenCloses, true},
      {"closed", Leaves::Closes, true},
      {"reset", Leaves::Resets, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto handled = std::make_shared<test::Countdown>(1);
    const auto fin_taken = std::make_shared<test::Countdown>(1);
    {
      std::lock_guard lock(seen->mutex);
      seen->gone.reset();
      seen->handled = handled;
      seen->fin_taken = fin_taken;
    }
    if (row.leaves == Leaves::Waits) {
      EXPECT_EQ(parse_reply(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").bytes).body, "here");
    } else if (row.leaves == Leaves::EndsInsideAShortBody) {
      const auto reply = exchange(server.port(), "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", {.shut_write = true});
      EXPECT_EQ(parse_reply(reply.bytes).body, "here");
    } else if (row.leaves == Leaves::ShutsAfterItsRequest) {
      Socket client = connect_client(server.port());
      ASSERT_FALSE(send_all(client.fd(), "GET / HTTP/1.1\r\nX-Half-Closed: 1\r\n\r\n"));
      ASSERT_TRUE(shut_and_wait_for_fin_taken(client.fd()));
      fin_taken->arrive();
      ASSERT_TRUE(handled->wait());
      std::string reply;
      char block[4096];
      for (ssize_t got; (got = ::recv(client.fd(), block, sizeof block, 0)) > 0;) reply.append(block, got);
      EXPECT_EQ(parse_reply(reply).body, "here");
    } else {
      Socket client = connect_client(server.port());
      ASSERT_FALSE(send_all(client.fd(), "GET / HTTP/1.1\r\nX-Leaves: 1\r\n\r\n"));
      if (row.leaves == Leaves::ShutsThenCloses) {
        ASSERT_TRUE(shut_and_wait_for_fin_taken(client.fd()));
      } else if (row.leaves == Leaves::Resets) {
        const linger abort_on_close{1, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      }
      client.reset();
      ASSERT_TRUE(handled->wait());
    }
    ASSERT_TRUE(handled->wait());
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->gone, row.gone);
  }
}

TEST(HttpServer, OneRequestPerConnection) {
  RecordingServer server(test::quick_options());
  const auto reply = exchange(server.port(), "GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(reply.closed);
  EXPECT_FALSE(reply.reset);
  EXPECT_EQ(reply.bytes.find("HTTP/1.1", 1), std::string::npos) << reply.bytes;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/first");
}

TEST(HttpServer, WritesTheReplyHead) {
  RecordingServer server(
      [](const Request&) {
        return Response{418, "x/y", {{"A", "1"}, {"B", "2"}}, "teapot"};
      },
      test::quick_options());
  const auto reply = exchange(server.port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.bytes,
            "HTTP/1.1 418 Unknown\r\nContent-Type: x/y\r\nContent-Length: 6\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nA: 1\r\nB: 2\r\n\r\nteapot");
}

// A reply's body goes back to whoever lent it once it has been sent, so its memory can serve
// the next reply.
TEST(HttpServer, SentBodyIsHandedBack) {
  auto reclaimed = std::make_shared<std::promise<std::string>>();
  std::future<std::string> body = reclaimed->get_future();
  RecordingServer server(
      [reclaimed](const Request&) {
        Response response{200, "x/y", {}, "lent body"};
        response.reclaim_body = [reclaimed](std::string sent) { reclaimed->set_value(std::move(sent)); };
        return response;
      },
      test::quick_options());
  const auto reply = exchange(server.port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(parse_reply(reply.bytes).body, "lent body");
  // Handed back before the connection was closed, which ended the exchange.
  ASSERT_EQ(body.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(body.get(), "lent body");
}

TEST(HttpServer, ReasonPhrases) {
  struct Case {
    uint16_t status;
    const char* phrase;
  };
  const Case cases[] = {{200, "OK"}, {201, "Created"}, {204, "No Content"}, {400, "Bad Request"},
                        {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
                        {405, "Method Not Allowed"}, {409, "Conflict"}, {413, "Payload Too Large"},
                        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {429, "Too Many Requests"},
                        {500, "Internal Server Error"}, {501, "Not Implemented"},
                        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {418, "Unknown"}, {299, "Unknown"}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(reason_phrase(row.status), row.phrase);
  }
}

TEST(HttpServer, FailingHandlerIsAnswered500) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }},
      {"anything else", [] { throw 42; }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    RecordingServer server(
        [fail = row.fail](const Request&) -> Response {
          fail();
          return {};
        },
        test::quick_options());
    testing::internal::CaptureStderr();
    const auto reply = parse_reply(exchange(server.port(), "GET /x?token=secret HTTP/1.1\r\nAuthorization: Bearer secret\r\n\r\n").bytes);
    // The server goes on.
    EXPECT_EQ(parse_reply(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").bytes).status, 500);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, R"({"error":"internal error","ok":false})");
    EXPECT_NE(log.find("request handler failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  }
}

TEST(HttpServer, ServesConcurrentConnections) {
  // A handler that holds every connection until all have arrived proves that connections do
  // not wait for one another.
  constexpr int kClients = 16;
  auto arrived = std::make_shared<test::Countdown>(kClients);
  RecordingServer server(
      [arrived](const Request&) {
        arrived->arrive();
        return text_response(200, arrived->wait() ? "all arrived" : "waited alone");
      },
      test::quick_options());
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { bodies[i] = parse_reply(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").bytes).body; });
  }
  for (auto& client : clients) client.join();
  for (const auto& body : bodies) EXPECT_EQ(body, "all arrived");
}

TEST(HttpServer, StopClosesTheListener) {
  auto server = std::make_unique<RecordingServer>(test::quick_options());
  const uint16_t port = server->port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(server->server().local_addr().to_string(), "127.0.0.1:" + std::to_string(port));
  server->server().stop();
  server->server().stop();  // a second stop does nothing more

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(client);
}

// Stopping, or dropping the server altogether, leaves a running connection alone: its thread
// holds the handler and what it owns, and still answers.
TEST(HttpServer, RunningConnectionsOutliveTheServer) {
  struct Case {
    const char* name;
    bool destroy;
  };
  const Case cases[] = {{"stopped", false}, {"destroyed", true}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto entered = std::make_shared<test::Countdown>(1);
    auto release = std::make_shared<test::Countdown>(1);
    auto server = std::make_unique<RecordingServer>(
        [entered, release, reply = std::string("late")](const Request&) {
          entered->arrive();
          release->wait();
          return text_response(200, reply);
        },
        test::quick_options());
    std::string body;
    std::thread client([&, port = server->port()] {
      body = parse_reply(exchange(port, "GET / HTTP/1.1\r\n\r\n").bytes).body;
    });
    ASSERT_TRUE(entered->wait());
    if (row.destroy) {
      server.reset();
    } else {
      server->server().stop();  // returns while the handler still runs
    }
    release->arrive();
    client.join();
    EXPECT_EQ(body, "late");
  }
}

// A connection thread waiting for its next connection ends at stop and lets go of the handler,
// however long it would otherwise wait.
TEST(HttpServer, StopEndsWaitingConnectionThreads) {
  struct Owned {
    std::shared_ptr<test::Countdown> gone;
    ~Owned() { gone->arrive(); }
  };
  auto gone = std::make_shared<test::Countdown>(1);
  auto options = test::quick_options();
  options.idle_thread_wait = std::chrono::hours(1);
  auto server = std::make_unique<RecordingServer>(
      [owned = std::make_shared<Owned>(gone)](const Request&) { return text_response(200, "served"); },
      options);
  for (int i = 0; i < 3; ++i) {  // one thread, then handed the next connections
    EXPECT_EQ(parse_reply(exchange(server->port(), "GET / HTTP/1.1\r\n\r\n").bytes).body, "served");
  }
  server.reset();
  EXPECT_TRUE(gone->wait()) << "a connection thread still holds the handler after stop";
}

// The peer check runs before any byte is read: a client that sends nothing is answered at once
// (reading first would have met the receive limit and closed without a reply), and a refused
// client's request never reaches the handler however large it is.
TEST(HttpServer, PeerCheckComesBeforeTheRequestIsRead) {
  struct Case {
    const char* name;
    bool refuse;
    bool fail;
    std::string request;
    int status;
    std::string body;
  };
  std::string oversized = "POST /big HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n";
  oversized.append(kMaxBodyBytes, 'b');
  const Case cases[] = {
      {"refused, sends nothing", true, false, "", 403, "not you"},
      {"refused, sends a full body", true, false, oversized, 403, "not you"},
      {"refused, malformed request", true, false, "GET /x\r\n\r\n", 403, "not you"},
      {"check fails", false, true, "", 500, R"({"error":"internal error","ok":false})"},
      {"allowed", false, false, "GET /in HTTP/1.1\r\n\r\n", 200, "handled"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto seen = std::make_shared<std::atomic<int64_t>>(-1);
    const PeerCheck check = [seen, refuse = row.refuse, fail = row.fail](std::optional<uint32_t> peer) -> std::optional<Response> {
      seen->store(peer ? static_cast<int64_t>(*peer) : -2);
      if (fail) throw std::runtime_error("no users");
      if (refuse) return text_response(403, "not you");
      return std::nullopt;
    };
    test::RecordingServer server(test::RecordingServer::Respond{}, test::quick_options(), check);
    testing::internal::CaptureStderr();
    const auto raw = exchange(server.port(), row.request);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(raw.closed);
    EXPECT_FALSE(raw.reset);
    const auto reply = parse_reply(raw.bytes);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    EXPECT_EQ(seen->load(), static_cast<int64_t>(::geteuid()));
    EXPECT_EQ(server.requests().size(), row.status == 200 ? 1u : 0u);
    if (row.status == 200) {
      EXPECT_EQ(server.last_request().peer_uid, ::geteuid());
    }
    EXPECT_EQ(log.find("request handler failed") != std::string::npos, row.fail) << log;
  }
}

TEST(HttpServer, BusyPortIsAnAddressInUseError) {
  RecordingServer first(test::quick_options());
  try {
    http_serve(SocketAddress::loopback(first.port()), [](const Request&) { return Response{}; });
    FAIL() << "a second server bound the same port";
  } catch (const base::CoreError& error) {
    EXPECT_EQ(error.kind(), base::ErrorKind::Io);
    EXPECT_EQ(error.io_code(), std::errc::address_in_use);
  }
}

}  // namespace
}  // namespace zub::service
