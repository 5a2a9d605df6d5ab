// HTTP server benchmarks. Without arguments: request head parsing against a memcpy of the same
// bytes. With --serve PORT: runs the service's server (GET /api/health of a test handler, behind
// the peer-user check at accept and the Host guard) until killed, for bench/http_server.sh to load with wrk; with
// --reference as well it runs a minimal thread-per-connection server instead, as the baseline;
// --backlog N sets either server's listen backlog (128 otherwise).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "service/http_parser.hpp"
#include "service/http_server.hpp"
#include "service/peer_credentials.hpp"
#include "service/reply.hpp"
#include "service/request_guard.hpp"
#include "service/token_compare.hpp"

namespace {

using namespace zub::service;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kTypicalHead =
    "GET /api/records?limit=100&since=12345&filter=pid%20%3D%3D%20IN HTTP/1.1\r\n"
    "Host: 127.0.0.1:9231\r\n"
    "Authorization: Bearer 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r\n"
    "Connection: close\r\n"
    "User-Agent: zubra3-cli/0.1.0\r\n"
    "Accept: */*";

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

void BM_ParseHead(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = parse_request_head(kTypicalHead);
    benchmark::DoNotOptimize(parsed);
    const auto& head = std::get<RequestHead>(parsed);
    std::string path;
    std::unordered_map<std::string, std::string> query;
    split_target(head.target, path, query);
    benchmark::DoNotOptimize(query);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTypicalHead.size()));
}
BENCHMARK(BM_ParseHead);

// Reference: copying the same bytes once.
void BM_CopyHead(benchmark::State& state) {
  std::string copy(kTypicalHead.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), kTypicalHead.data(), kTypicalHead.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTypicalHead.size()));
}
BENCHMARK(BM_CopyHead);

// One peer lookup of an open loopback connection, as every request makes it.
void BM_PeerUid(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  for (auto _ : state) benchmark::DoNotOptimize(peer_uid(accepted));
  ::close(accepted);
  ::close(client);
  ::close(listener);
}
BENCHMARK(BM_PeerUid);

// What a connection costs when no waiting connection thread can take it: starting and joining
// one thread with the same stack.
void BM_SpawnThread(benchmark::State& state) {
  for (auto _ : state) zub::platform::NamedThread::spawn("zub-http-conn", [] {}).join();
}
BENCHMARK(BM_SpawnThread);

// Building and writing the health reply.
void BM_HealthReply(benchmark::State& state) {
  for (auto _ : state) {
    Response reply = ok_envelope({{"service", "zubra"}, {"name", "Zubra"}, {"version", "0.1.0"},
                                  {"control_protocol", 1}, {"uptime_s", 12.5}, {"pid", 4242}});
    benchmark::DoNotOptimize(reply.body.data());
  }
}
BENCHMARK(BM_HealthReply);

Handler health_handler() {
  const auto started = std::chrono::steady_clock::now();
  return guard_requests([started](const Request& request) -> Response {
    const auto auth = request.headers.find("authorization");
    if (auth == request.headers.end() || !auth->second.starts_with("Bearer ") ||
        !token_equals(std::string_view(auth->second).substr(7), kToken)) {
      return api_error(401, kUnauthorizedCode, "missing or invalid service token");
    }
    if (request.method != "GET" || request.path != "/api/health") {
      return api_error(404, kNotFoundCode, "no route");
    }
    const std::chrono::duration<double> uptime = std::chrono::steady_clock::now() - started;
    return ok_envelope({{"service", "zubra"},
                        {"name", "Zubra"},
                        {"version", "0.1.0"},
                        {"control_protocol", 1},
                        {"uptime_s", uptime.count()},
                        {"pid", static_cast<uint64_t>(::getpid())}});
  });
}

void serve_reference_connection(int fd) {
  std::string buffer;
  char chunk[4096];
  while (buffer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      ::close(fd);
      return;
    }
    buffer.append(chunk, static_cast<size_t>(got));
  }
  static constexpr std::string_view kReply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 11\r\n"
      "Connection: close\r\n\r\n{\"ok\":true}";
  (void)::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
  ::close(fd);
}

// The same shape without the limits, the guard, the drain or JSON: blocking accept, one plain
// detached thread per connection.
int run_reference(uint16_t port, int backlog) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, backlog) != 0) {
    std::perror("reference server");
    return 1;
  }
  std::fprintf(stderr, "reference server on 127.0.0.1:%u\n", port);
  while (!g_stop.load()) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve_reference_connection, fd).detach();
  }
  return 0;
}

int run_service_server(uint16_t port, int backlog) {
  HttpServerOptions options;
  options.listen_backlog = backlog;
  HttpServer server = http_serve(SocketAddress::loopback(port), health_handler(), options, guard_peers());
  std::fprintf(stderr, "service server on %s\n", server.local_addr().to_string().c_str());
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--serve") {
    struct sigaction action{};
    action.sa_handler = on_signal;  // no SA_RESTART, so the reference server's accept wakes up
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    const auto port = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10));
    bool reference = false;
    int backlog = kListenBacklog;
    for (int i = 3; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--reference") reference = true;
      if (std::string_view(argv[i]) == "--backlog" && i + 1 < argc) backlog = std::atoi(argv[++i]);
    }
    return reference ? run_reference(port, backlog) : run_service_server(port, backlog);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
