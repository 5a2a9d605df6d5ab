// Engine start, in the order the shared objects depend on each other.
#include "capture/engine_start.hpp"

#include <memory>
#include <utility>

#include "capture/engine_loop.hpp"
#include "config/config_store.hpp"
#include "store/cache_writer.hpp"
#include "store/live_ring.hpp"
#include "store/segment_cache.hpp"

namespace zub::capture {

namespace {

// The thread takes its parts over; std::function needs a copyable callable, so they travel
// behind one pointer that nobody else keeps.
platform::NamedThread start_engine_thread(std::unique_ptr<EngineThreadParts> parts) {
  std::shared_ptr<EngineThreadParts> shared = std::move(parts);
  return platform::NamedThread::spawn("zub-engine", [shared = std::move(shared)]() { run_engine_loop(std::move(*shared)); });
}

}  // namespace

EngineHandle start_engine(platform::EngineOptions options, EngineEnvironment environment) {
  if (!environment.clock) environment.clock = shared_system_clock();

  if (!options.folders) options.folders = platform::hold_layout(options, environment.env).folders;
  config::CaptureConfig config = config::load_config(options.folders->data_dir);
  std::shared_ptr<store::Cache> cache =
      store::open_cache(platform::shared_cache_folder(options.folders), config.cache,
                        environment.segment_ops ? environment.segment_ops : store::system_segment_file_ops());

  EngineObjects objects;
  objects.cache = cache;
  objects.ring = std::make_shared<store::LiveRing>(config.live_buffer_bytes);
  objects.config = std::make_shared<config::ConfigStore>(std::move(config));
  objects.stats = std::make_shared<SharedParserStats>();
  objects.maintenance_flag = std::make_shared<std::atomic<bool>>(false);

  auto [cache_sender, cache_receiver] = store::make_cache_channel();
  store::CacheWriterThread cache_writer = start_cache_writer(std::move(cache_receiver), cache);

  auto [command_sender, command_receiver] = make_command_channel();
  auto parts = std::make_unique<EngineThreadParts>(EngineThreadParts{
      options, std::move(environment), objects, std::move(cache_sender), std::move(command_receiver)});
  platform::NamedThread engine_thread;
  try {
    engine_thread = start_engine_thread(std::move(parts));
  } catch (...) {
    // The parts went with the failed start, the only cache sender among them: the writer sees
    // its channel close and ends.
    cache_writer.thread.join();
    throw;
  }
  return EngineHandle(std::move(options), std::move(objects), std::move(command_sender), std::move(engine_thread),
                      std::move(cache_writer.thread), std::move(cache_writer.ended));
}

}  // namespace zub::capture
