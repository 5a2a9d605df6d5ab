// The service role wired from the engine, the router and the host.
#include "cli/service_role.hpp"

#include <unistd.h>  // _exit

#include <cstdio>
#include <iostream>
#include <memory>
#include <utility>

#include "base/core_error.hpp"
#include "capture/engine_start.hpp"
#include "cli/api_router.hpp"
#include "cli/usb_backend.hpp"
#include "cli/web_state.hpp"
#include "service/service_host.hpp"

namespace zub::cli {

namespace {

service::ServiceRole make_role(const platform::EngineOptions& options) {
  // Filled by start_engine, read by the other two, all on the host's thread.
  auto engine = std::make_shared<std::optional<capture::EngineHandle>>();
  service::ServiceRole role;
  role.start_engine = [engine, options] {
    capture::EngineEnvironment environment;
    environment.usb = make_usb_host();
    engine->emplace(capture::start_engine(options, std::move(environment)));
  };
  role.make_handler = [engine](const std::string& token, std::shared_ptr<std::atomic<bool>> stop) {
    return make_handler(std::make_shared<const WebState>(**engine, token, embedded_web_assets(), std::move(stop)));
  };
  role.shutdown_engine = [engine] {
    (*engine)->shutdown();
    // The process ends right after the stop: the cache writer must have written what it holds.
    (void)(*engine)->join_cache_writer();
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

void serve_and_exit(const platform::EngineOptions& options, std::optional<uint16_t> port) {
  service::ServiceHostOptions host;
  host.data_dir = options.data_dir;
  host.port = port;
  try {
    service::run_service(host, make_role(options));
  } catch (const core::CoreError& error) {
    std::cerr << "error: " << error.display() << '\n';
    exit_now(1);
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    exit_now(1);
  }
  exit_now(0);
}

}  // namespace zub::cli
