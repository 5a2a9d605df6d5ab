// An engine handle over a stand-in engine thread, for the router's tests and its fuzz target:
// every command is answered at once without a board, while the shared objects (live ring,
// cache, configuration) are the real ones in a data directory of the caller's. Header-only: its
// users link zub_capture and zub_traffic.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/core_error.hpp"
#include "capture/engine_commands.hpp"
#include "capture/engine_handle.hpp"
#include "platform/data_dir.hpp"
#include "platform/named_thread.hpp"
#include "proto/record_parser.hpp"
#include "store/live_ring.hpp"
#include "store/segment_cache.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::test {

struct EngineStandInOptions {
  // Without it cache maintenance is refused as while capturing, so no export or clear touches
  // a file.
  bool grant_maintenance = false;
  // Generated traffic decoded into the live ring before the handle is handed out.
  size_t ring_stream_bytes = 0;
  // When valid, each command stays queued until it is ready: only then is it taken (or found
  // withdrawn by its caller, and dropped unanswered).
  std::shared_future<void> held{};
  // Called on the stand-in's engine thread once it has taken a command, before it answers.
  std::function<void()> after_take{};
};

// The answer to each command: {"stand_in": index of its kind}, or maintenance as asked. A
// command its caller withdrew is dropped unanswered, as the engine drops it.
inline void answer_as_stand_in(capture::EngineCommand& command, bool grant_maintenance, std::atomic<bool>& maintenance,
                               const std::function<void()>& after_take = {}) {
  using capture::EngineAnswer;
  const size_t kind = command.index();
  std::visit(
      [&](auto& c) {
        using Command = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<Command, capture::Shutdown>) {
          return;
        } else if (!c.reply_sender.take()) {
          return;
        }
        if (after_take) after_take();
        if constexpr (std::is_same_v<Command, capture::CacheMaintenanceBegin>) {
          if (!grant_maintenance) {
            c.reply_sender.set_value(EngineAnswer(base::CoreError(
                base::ErrorKind::Busy, "stop capture before exporting or clearing the cache")));
          } else if (maintenance.exchange(true)) {
            c.reply_sender.set_value(
                EngineAnswer(base::CoreError(base::ErrorKind::Busy, "another cache operation is in progress")));
          } else if (!c.reply_sender.set_value(EngineAnswer(nlohmann::json{{"maintenance", true}}))) {
            maintenance.store(false);  // its caller gave up meanwhile: nobody would end it
          }
        } else if constexpr (std::is_same_v<Command, capture::CacheMaintenanceEnd>) {
          maintenance.store(false);
          c.reply_sender.set_value(EngineAnswer(nlohmann::json{{"maintenance", false}}));
        } else if constexpr (!std::is_same_v<Command, capture::Shutdown>) {
          c.reply_sender.set_value(EngineAnswer(nlohmann::json{{"stand_in", kind}}));
        }
      },
      command);
}

// `data_dir` must outlive the handle; its cache folder is created and adopted as it is.
inline capture::EngineHandle start_engine_stand_in(const std::filesystem::path& data_dir,
                                                   EngineStandInOptions options = {}) {
  platform::EngineOptions engine_options{data_dir, true};
  engine_options.folders = platform::hold_layout(engine_options).folders;
  capture::EngineObjects objects;
  objects.cache = store::open_cache(platform::shared_cache_folder(engine_options.folders), config::CacheConfig{});
  objects.ring = std::make_shared<store::LiveRing>(0);
  objects.config = std::make_shared<config::ConfigStore>(config::CaptureConfig{});
  objects.stats = std::make_shared<capture::SharedParserStats>();
  objects.maintenance_flag = std::make_shared<std::atomic<bool>>(false);
  if (options.ring_stream_bytes > 0) {
    traffic::TrafficOptions traffic;
    traffic.seed = 27;
    traffic.io_edge_rate = 6000;
    traffic::TrafficGenerator generator(traffic);
    traffic::Bytes stream;
    generator.next_chunk(stream, options.ring_stream_bytes);
    proto::RecordParser parser(proto::ParserOptions{true, false, true});
    std::vector<proto::CaptureRecord> records = parser.parse(stream);
    parser.finish(records);
    objects.ring->push_batch(std::move(records));
  }

  auto [sender, receiver] = capture::make_command_channel();
  auto shared_receiver = std::make_shared<capture::CommandReceiver>(std::move(receiver));
  platform::NamedThread engine = platform::NamedThread::spawn(
      "zub-engine",
      [shared_receiver, grant = options.grant_maintenance, flag = objects.maintenance_flag, held = options.held,
       after_take = options.after_take] {
        while (std::optional<capture::EngineCommand> command = shared_receiver->receive()) {
          if (std::holds_alternative<capture::Shutdown>(*command)) return;
          if (held.valid()) held.wait();
          answer_as_stand_in(*command, grant, *flag, after_take);
        }
      });
  return capture::EngineHandle(std::move(engine_options), std::move(objects), std::move(sender),
                               std::move(engine), platform::NamedThread(), std::shared_future<void>());
}

}  // namespace zub::test
