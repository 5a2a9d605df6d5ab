// The service role wired from the engine, the router and the host.
#include "api/service_role.hpp"

#include <unistd.h>  // _exit

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/api_router.hpp"
#include "api/web_state.hpp"
#include "base/core_error.hpp"
#include "capture/engine_start.hpp"
#include "platform/log_line.hpp"
#include "platform/text_buffer_pool.hpp"
#include "service/service_host.hpp"
#include "store/records_query.hpp"

namespace zub::api {

namespace {

double seconds(std::chrono::milliseconds limit) { return std::chrono::duration<double>(limit).count(); }

service::ServiceRole make_role(const platform::EngineOptions& options,
                              std::function<capture::EngineEnvironment()> make_environment) {
  // Filled by start_engine, read by the other two, all on the host's thread.
  auto engine = std::make_shared<std::optional<capture::EngineHandle>>();
  // The first large records reply maps its memory; the pool keeps it for the later ones.
  auto reply_buffers =
      std::make_shared<platform::TextBufferPool>(store::kKeptReplyBuffers, store::kKeptReplyBytesMax);
  service::ServiceRole role;
  role.start_engine = [engine, options, make_environment = std::move(make_environment)](
                          std::shared_ptr<const platform::DataFolders> folders,
                          platform::CacheFolderRemake remake_cache_folder) {
    platform::EngineOptions held = options;
    held.folders = std::move(folders);
    held.remake_cache_folder = std::move(remake_cache_folder);
    engine->emplace(capture::start_engine(std::move(held), make_environment()));
  };
  role.make_handler = [engine, reply_buffers](const std::string& token, std::shared_ptr<std::atomic<bool>> stop) {
    return make_handler(
        std::make_shared<const WebState>(**engine, token, embedded_web_assets(), std::move(stop), reply_buffers));
  };
  role.stop_writing = [engine] { (**engine).cache()->stop_writing(); };
  role.shutdown_engine = [engine] {
    const capture::EngineHandle& handle = **engine;
    // The process ends right after the stop, which takes whatever is left running with it.
    const bool engine_ended = handle.shutdown();
    if (!engine_ended) {
      platform::log_line(fmt::format("capture engine did not stop within {} s; leaving it", seconds(handle.waits().engine_join)));
    }
    // The cache writer must have written what it holds, unless its disk is stuck.
    const bool writer_ended = handle.join_cache_writer();
    if (!writer_ended) {
      platform::log_line(fmt::format("cache writer did not finish within {} s; leaving it with what it still holds",
                           seconds(handle.waits().cache_writer_join)));
    }
    return engine_ended && writer_ended;
  };
  return role;
}

[[noreturn]] void exit_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

void serve_and_exit(const platform::EngineOptions& options, std::optional<uint16_t> port,
                    std::function<capture::EngineEnvironment()> make_environment) {
  service::ServiceHostOptions host;
  host.data_dir = options.data_dir;
  host.port = port;
  try {
    service::run_service(host, make_role(options, std::move(make_environment)));
  } catch (const base::CoreError& error) {
    std::cerr << "error: " << error.display() << '\n';
    exit_now(1);
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    exit_now(1);
  }
  exit_now(0);
}

}  // namespace zub::api
