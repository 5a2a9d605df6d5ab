// The checks before the router: Host names, the peer's user (over real sockets, from a child
// that dropped to another user) and the constant-time token comparison.
#include "service/request_guard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/http_server.hpp"
#include "service/http_test_support.hpp"
#include "service/peer_credentials.hpp"
#include "service/socket.hpp"
#include "service/token_compare.hpp"

namespace zub::service {
namespace {

using test::exchange;
using test::parse_reply;

// The client user that differs from the service user 1000 in the cross-user cases below, and that
// is also used as a service user, so that a client running as it matches.
constexpr uint32_t kNobody = 65534;
constexpr const char* kForbiddenHost = R"({"code":"forbidden","error":"host not allowed","ok":false})";
// A repeated Host header gives the same error text as a foreign Host. Only the code (bad_request
// against forbidden) and the status (400 against 403) tell the two apart.
constexpr const char* kTwoHosts = R"({"code":"bad_request","error":"host not allowed","ok":false})";
constexpr const char* kForbiddenUser = R"({"code":"forbidden","error":"connection from another user","ok":false})";

TEST(RequestGuard, HostNames) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.0.0.1:9231", true},   {"localhost", true},
      {"LocalHost:80", true},    {"[::1]", true},            {"[::1]:9231", true},
      {"localhost:", true},      {"", false},                {"example.com", false},
      {"127.0.0.1.nip.io", false}, {"localhost.evil.test", false}, {"evil.test:127.0.0.1", false},
      {"127.0.0.2", false},      {"0.0.0.0", false},         {"[::2]:80", false},
      {"[::1", false},           {"[::1]x", false},          {"::1", false},
      {"127.0.0.1:abc", false},  {"127.0.0.1:99999", false}, {"127.0.0.1:80:80", false},
      {"localhost\xC2\xA0", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(host_allowed(row.host), row.allowed);
  }
}

TEST(RequestGuard, RefusesBeforeTheInnerHandler) {
  // The counter sits behind a shared pointer because the lambda is copied into the Handler. The
  // test reads the same count afterwards to prove the inner handler ran only for accepted
  // requests.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const Handler guarded = guard_requests(
      [calls](const Request&) {
        calls->fetch_add(1);
        return text_response(200, "inner");
      },
      1000);
  struct Case {
    const char* name;
    std::optional<uint32_t> peer;
    std::optional<std::string> host;
    uint16_t status;
    std::string body;
    bool host_repeated = false;
  };
  // The rows show the order of the checks. The peer user comes first, so another user sending two
  // Hosts gets 403 "another user", not 400. Next comes a repeated Host, which gives 400 even when
  // its value is allowed. The Host name comes last. Root (uid 0) counts as another user to a
  // service of 1000.
  const Case cases[] = {
      {"own user, loopback host", 1000, "127.0.0.1:9231", 200, "inner"},
      {"own user, loopback host given twice", 1000, "127.0.0.1:9231", 400, kTwoHosts, true},
      {"other user, host given twice", 1001, "127.0.0.1", 403, kForbiddenUser, true},
      {"root, no host", 0, std::nullopt, 403, kForbiddenUser},
      {"own user, foreign host", 1000, "attacker.test", 403, kForbiddenHost},
      {"other user", 1001, "127.0.0.1", 403, kForbiddenUser},
      {"owner unknown", std::nullopt, "127.0.0.1", 403,
       R"({"code":"forbidden","error":"cannot tell which user the connection comes from","ok":false})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Request request;
    request.peer_uid = row.peer;
    if (row.host) request.headers["host"] = *row.host;
    // Only the listed names count as repeated: "host" among them triggers the 400 whatever the
    // single stored value is.
    if (row.host_repeated) request.repeated_headers = {"x-other", "host"};
    // The difference in calls is taken per row, so a call made in an earlier row doesn't count
    // toward this one.
    const int before = calls->load();
    const Response reply = guarded(request);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    EXPECT_EQ(calls->load() - before, row.status == 200 ? 1 : 0);
  }
}

TEST(RequestGuard, HostCheckOverSockets) {
  // Port 0 lets the kernel pick a free loopback port, which port() reports. guard_peers() also
  // applies the server-side peer check, which passes here because client and server run as the
  // same user.
  HttpServer guarded = http_serve(SocketAddress::loopback(0),
                                  guard_requests([](const Request&) { return text_response(200, "inner"); }),
                                  test::quick_options(), guard_peers());
  const auto refused = parse_reply(exchange(guarded.port(), "GET /app.js HTTP/1.1\r\nHost: rebind.test:9231\r\n\r\n").bytes);
  EXPECT_EQ(refused.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(refused.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(refused.body, kForbiddenHost);

  // Two Host headers, whichever the allowed one and whichever comes last.
  for (const char* hosts : {"Host: evil.test\r\nHost: 127.0.0.1", "Host: 127.0.0.1\r\nHost: evil.test",
                            "Host: 127.0.0.1\r\nhost: 127.0.0.1", "Host: localhost\r\nX: 1\r\nHOST: [::1]"}) {
    // Host header names match in any letter case, and two copies are refused even when both are
    // allowed, identical, or split by another header.
    SCOPED_TRACE(hosts);
    const auto twice = parse_reply(exchange(guarded.port(), std::string("GET /api/health HTTP/1.1\r\n") + hosts + "\r\n\r\n").bytes);
    EXPECT_EQ(twice.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(twice.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(twice.body, kTwoHosts);
  }

  const auto served = parse_reply(exchange(guarded.port(), "GET / HTTP/1.1\r\nHost: localhost:1\r\n\r\n").bytes);
  EXPECT_EQ(served.body, "inner");
  // An HTTP/1.0 request without a Host header gets past the Host check and reaches the inner
  // handler.
  EXPECT_EQ(parse_reply(exchange(guarded.port(), "GET / HTTP/1.0\r\n\r\n").bytes).body, "inner");
  // The server's own refusals come before the guard.
  EXPECT_EQ(parse_reply(exchange(guarded.port(), "GET /x\r\nHost: rebind.test\r\n\r\n").bytes).body,
            "malformed request line");
}

TEST(PeerCredentials, FindsTheOwnerOfTheOtherEnd) {
  // The listener binds port 0 on loopback, and getsockname then fills in the port the kernel
  // chose, so connect can reach it.
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.fd(), 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Socket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(peer_uid(accepted.fd()), static_cast<uint32_t>(::geteuid()));
  EXPECT_EQ(peer_uid(client.fd()), static_cast<uint32_t>(::geteuid()));
  // A listening socket has no peer, so no owner is reported.
  EXPECT_EQ(peer_uid(listener.fd()), std::nullopt);  // not connected
  // server_owner looks from the client's end at who owns the server's end. One second is the limit
  // on that wait.
  EXPECT_EQ(server_owner(client.fd(), std::chrono::seconds(1)).uid, static_cast<uint32_t>(::geteuid()));
}

// The client's look at the server's end waits while that end has no owner yet: a half-open
// request whose last handshake segment the server has not taken (its accept queue full), or a
// SYN-cookie connection that has no socket there at all until the queue has room. Either may
// be a slow service of our own, so only the connect limit ends the wait, and says so.
TEST(PeerCredentials, ServerOwnerWaitsForTheServersSocket) {
  struct Case {
    const char* name;
    // The lambda below picks looks[min(asked, size-1)], so once the list runs out the last entry
    // is returned again and again.
    std::vector<ServerEnd> looks;  // the last repeats
    std::optional<uint32_t> uid;
    OwnerUnknown unknown;
    bool looks_again;  // asked again after the last listed look
  };
  const Case cases[] = {
      {"owned at once", {ServerEnd::Owned}, 1000, OwnerUnknown::NoSocket, false},
      {"pending, then owned", {ServerEnd::Pending, ServerEnd::Pending, ServerEnd::Pending, ServerEnd::Owned}, 1000,
       OwnerUnknown::NoSocket, false},
      {"pending until the limit", {ServerEnd::Pending}, std::nullopt, OwnerUnknown::NotAccepted, true},
      {"kernel silent", {ServerEnd::Pending, ServerEnd::KernelSilent}, std::nullopt, OwnerUnknown::KernelSilent,
       false},
      {"not connected", {ServerEnd::NotConnected}, std::nullopt, OwnerUnknown::NoSocket, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    size_t asked = 0;
    const SocketOwner owner = await_server_owner(
        [&] {
          const ServerEnd end = row.looks[std::min(asked++, row.looks.size() - 1)];
          // A uid, 1000, is given only with an Owned look. A pending or silent look reports 0, and
          // the rows show that this 0 is never taken as the owner.
          return ServerLook{end, end == ServerEnd::Owned ? 1000U : 0U};
        },
        std::chrono::milliseconds(30));
    EXPECT_EQ(owner.uid, row.uid);
    // Why the owner is unknown is checked only when no uid came back.
    if (!row.uid) {
      EXPECT_EQ(owner.unknown, row.unknown);
    }
    // Only "pending until the limit" asks past its single listed look, repeating until the 30 ms
    // limit. "Pending, then owned" asks exactly 4 times for 4 looks, so 4 > 4 is false.
    EXPECT_EQ(asked > row.looks.size(), row.looks_again) << asked << " looks";
  }
}

// Sends `request` to 127.0.0.1:port from a forked child running as `uid` and returns what the
// child read. The child uses only plain system calls, as the parent has threads running.
std::string exchange_as_user(uint16_t port, uint32_t uid, const std::string& request) {
  int pipe_fds[2];
  // O_CLOEXEC keeps the pipe from leaking into other processes the test's threads may start.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  // In the child, setgid must come before setuid, because once the user is no longer root the
  // group can't be changed. Each failing step exits with its own code, 2 to 5, which the parent's
  // status check reports.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The socket must be created after the switch: the kernel records its owner then.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) ::_exit(4);
    char buffer[4096];
    ssize_t got;
    // The child copies the server's reply into the pipe until the server closes the connection.
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      if (::write(pipe_fds[1], buffer, static_cast<size_t>(got)) != got) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent's write end was closed first. Otherwise read would never see end of file, which
  // comes only once every write end, the child's included, is closed when the child exits.
  std::string reply;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The reply is returned even when the child failed. That reply may be empty, and the body
  // comparison then fails too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return reply;
}

TEST(RequestGuard, RefusesConnectionsFromAnotherUser) {
  // Switching the child to another user with setuid and setgid needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    uint32_t service_uid;
    uint32_t client_uid;
    std::string request;
    std::string body;
  };
  // The same uid goes to guard_requests and guard_peers, so one service user drives both the
  // accept-time check and the per-request check.
  const Case cases[] = {
      {"another user", 1000, kNobody, request, kForbiddenUser},
      // Refused at accept, before the server reads (and would refuse) the request itself.
      {"another user, malformed request", 1000, kNobody, "GET /x\r\nHost: 127.0.0.1\r\n\r\n", kForbiddenUser},
      {"another user, foreign host", 1000, kNobody, "GET / HTTP/1.1\r\nHost: rebind.test\r\n\r\n", kForbiddenUser},
      {"the service's own user", kNobody, kNobody, request, "inner"},
      // A root process that forwards another user's connection must not hand them the token.
      {"root", 1000, 0, request, kForbiddenUser},
      {"root to a service of root", 0, 0, request, "inner"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh server and counter, so the call count of 0 or 1 belongs to that row
    // alone.
    auto calls = std::make_shared<std::atomic<int>>(0);
    HttpServer server = http_serve(
        SocketAddress::loopback(0),
        guard_requests(
            [calls](const Request&) {
              calls->fetch_add(1);
              return text_response(200, "inner");
            },
            row.service_uid),
        test::quick_options(), guard_peers(row.service_uid));
    const auto reply = parse_reply(exchange_as_user(server.port(), row.client_uid, row.request));
    EXPECT_EQ(reply.body, row.body);
    // The expected status comes from the expected body: "inner" means 200, and any refusal means
    // 403.
    EXPECT_EQ(reply.status, row.body == "inner" ? 200 : 403);
    EXPECT_EQ(calls->load(), row.body == "inner" ? 1 : 0);
  }
}

TEST(TokenCompare, EqualOnlyForTheSameBytes) {
  const std::string token(64, 'a');
  struct Case {
    const char* name;
    std::string candidate;
    bool equal;
  };
  // The short, long and empty candidates differ in length from the 64-byte token. The other two
  // have the same length and differ only at the last or the first byte, which shows that every
  // position is compared.
  const Case cases[] = {
      {"same", token, true},
      {"one short", token.substr(1), false},
      {"one long", token + "a", false},
      {"last byte differs", std::string(63, 'a') + "b", false},
      {"first byte differs", std::string("b").append(63, 'a'), false},
      {"empty", "", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(token_equals(row.candidate, token), row.equal);
  }
  // Two empty strings have equal length and no byte that differs, so they compare equal.
  EXPECT_TRUE(token_equals("", ""));
}

}  // namespace
}  // namespace zub::service
