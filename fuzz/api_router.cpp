// Fuzz target of the service's request handling above HTTP: a route ("METHOD /path"), a query
// text and a body, NUL bytes between them, become the request the HTTP layer would build (the
// target decoded, the token given) and go through the router, with its request bodies and the
// records query from the URL, to a stand-in engine over a live ring of generated records.
// Every outcome must be a reply, an /api/ reply a JSON object whose "ok" is true exactly when
// its status is 200, and the heap the call holds at its peak must stay within a fixed allowance
// plus a small multiple of the input's size.
#include <malloc.h>  // malloc_usable_size
#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_router.hpp"
#include "api/dashboard_assets.hpp"
#include "service/http_parser.hpp"
#include "store/cache_maintenance.hpp"
#include "support/engine_stand_in.hpp"

namespace {

// Bytes the heap holds, counted by the replacement operator new and delete below, and the most
// it held since the last reset.
std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

void* counted(void* block) {
  if (block == nullptr) throw std::bad_alloc();
  const size_t now = live_bytes.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return block;
}

void uncounted(void* block) noexcept {
  if (block == nullptr) return;
  live_bytes.fetch_sub(malloc_usable_size(block));
  std::free(block);
}

// The ring's replies, the reply buffers and the engine's objects; a request may add a small
// multiple of its own size on top (a body's JSON value is several times its text).
constexpr size_t kFixedAllowance = size_t{8} << 20;
constexpr size_t kPerInputByte = 64;

const std::string kToken(64, 'a');

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "api_router: %s\n", what);
  std::abort();
}

struct Target {
  Target() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zub-fuzz-router-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    root = pattern;
    state = std::make_unique<zub::api::WebState>(
        zub::test::start_engine_stand_in(root / "zubra", {.grant_maintenance = false, .ring_stream_bytes = 48 << 10}),
        kToken, zub::api::embedded_web_assets(), std::make_shared<std::atomic<bool>>(false),
        std::make_shared<zub::platform::TextBufferPool>(0, 0));
    initial_ring = state->engine.ring()->snapshot();
  }

  // Puts back all a request may change: the settings, the cache's settings, the ring's records,
  // the kept reply buffers and the stop flag. Each input then starts from the state built
  // here, whatever the inputs before it did, so a finding reproduces from its input alone.
  void reset() {
    const zub::capture::EngineHandle& engine = state->engine;
    engine.config()->update([](zub::config::CaptureConfig& config) { config = {}; });
    zub::store::cache_config(*engine.cache(), zub::config::CacheConfig{}, {});
    zub::store::LiveRing& ring = *engine.ring();
    if (ring.ring_status() != initial_ring.status()) {
      ring.clear_ring();
      for (const zub::store::RingSnapshot::Part& part : initial_ring.parts()) ring.push_batch(part.block, part.first);
      check(ring.ring_status() == initial_ring.status(), "the ring's records could not be put back");
    }
    while (!state->reply_buffers->kept_capacities().empty()) (void)state->reply_buffers->take();
    state->stop->store(false);
  }

  ~Target() {
    state.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::filesystem::path root;
  std::unique_ptr<zub::api::WebState> state;
  zub::store::RingSnapshot initial_ring;  // the stand-in's records, kept alive for reset()
};

// The pieces of the input: route, query text, body.
struct Pieces {
  std::string_view route;
  std::string_view query;
  std::string_view body;
};

Pieces split(std::string_view input) {
  Pieces pieces;
  const size_t first = input.find('\0');
  pieces.route = input.substr(0, first);
  if (first == std::string_view::npos) return pieces;
  input.remove_prefix(first + 1);
  const size_t second = input.find('\0');
  pieces.query = input.substr(0, second);
  if (second != std::string_view::npos) pieces.body = input.substr(second + 1);
  return pieces;
}

zub::service::Request request_of(const Pieces& pieces) {
  zub::service::Request request;
  std::string_view route = pieces.route;
  std::string_view path = route;
  if (const size_t space = route.find(' '); space != std::string_view::npos) {
    for (char c : route.substr(0, space)) request.method.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    path = route.substr(space + 1);
  } else {
    request.method = "GET";
  }
  std::string target(path);
  if (!pieces.query.empty()) {
    target += '?';
    target += pieces.query;
  }
  zub::service::split_target(target, request.path, request.query);
  request.headers["authorization"] = "Bearer " + kToken;
  request.headers["host"] = "127.0.0.1";
  request.body = std::string(pieces.body);
  request.client_gone = [] { return false; };
  return request;
}

void check_reply(const zub::service::Request& request, const zub::service::Response& response) {
  if (!std::string_view(request.path).starts_with("/api/")) return;
  const nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
  check(reply.is_object(), "an API reply that is not a JSON object");
  const auto ok = reply.find("ok");
  check(ok != reply.end() && ok->is_boolean(), "an API reply without a boolean \"ok\"");
  check(ok->get<bool>() == (response.status == 200), "\"ok\" and the status disagree");
  if (!ok->get<bool>()) {
    const auto error = reply.find("error");
    check(error != reply.end() && error->is_string() && !error->get<std::string>().empty(),
          "a refusal without its error text");
  }
}

}  // namespace

// Every allocation of the process is counted; the replay driver and libFuzzer's own included,
// which is why only the peak during one call is judged.
void* operator new(size_t size) { return counted(std::malloc(std::max<size_t>(size, 1))); }
void* operator new[](size_t size) { return counted(std::malloc(std::max<size_t>(size, 1))); }
void* operator new(size_t size, std::align_val_t align) {
  return counted(std::aligned_alloc(static_cast<size_t>(align), (std::max<size_t>(size, 1) + static_cast<size_t>(align) - 1) /
                                                                    static_cast<size_t>(align) * static_cast<size_t>(align)));
}
void* operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return operator new(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  return operator new(size, align, tag);
}
void operator delete(void* block, const std::nothrow_t&) noexcept { uncounted(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { uncounted(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(block); }
void operator delete(void* block) noexcept { uncounted(block); }
void operator delete[](void* block) noexcept { uncounted(block); }
void operator delete(void* block, size_t) noexcept { uncounted(block); }
void operator delete[](void* block, size_t) noexcept { uncounted(block); }
void operator delete(void* block, std::align_val_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::align_val_t) noexcept { uncounted(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { uncounted(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { uncounted(block); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target target;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  target.reset();

  const size_t before = live_bytes.load();
  peak_bytes.store(before);
  {
    const zub::service::Request request = request_of(split(input));
    const zub::service::Response response = zub::api::handle_request(*target.state, request);
    check_reply(request, response);
  }
  const size_t peak = peak_bytes.load() - before;
  if (std::getenv("ZUB_FUZZ_SHOW_PEAK") != nullptr) std::fprintf(stderr, "peak %zu bytes\n", peak);
  check(peak <= kFixedAllowance + kPerInputByte * size, "the call held more memory than its input explains");
  return 0;
}
