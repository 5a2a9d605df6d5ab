// Fakes of the service API and the launcher for the command tests: every request recorded,
// replies handed out in order, and the parsed command run through the dispatcher.
#pragma once

#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/core_error.hpp"
#include "cli/dispatch.hpp"
#include "cli_parse_support.hpp"
#include "json/reader.hpp"

namespace zub::test {

struct SentRequest {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  long long limit_ms = 0;

  // "GET /api/status 30000" or "POST /api/speed {"speed":"hs"} 60000".
  std::string text() const {
    return body ? fmt::format("{} {} {} {}", method, path, *body, limit_ms) : fmt::format("{} {} {}", method, path, limit_ms);
  }
};

class FakeApi final : public cli::ServiceApi {
 public:
  // Each request takes the next reply; {"ok": true} when none is left.
  std::deque<std::variant<nlohmann::json, base::CoreError>> replies;
  std::vector<SentRequest> sent;

  nlohmann::json request(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                         std::chrono::milliseconds limit) override {
    sent.push_back({std::string(method), std::string(path), body ? std::optional<std::string>(body) : std::nullopt,
                    static_cast<long long>(limit.count())});
    if (replies.empty()) return nlohmann::json{{"ok", true}};
    auto next = std::move(replies.front());
    replies.pop_front();
    if (auto* error = std::get_if<base::CoreError>(&next)) throw *error;
    return std::get<nlohmann::json>(std::move(next));
  }

  std::vector<std::string> sent_texts() const {
    std::vector<std::string> texts;
    for (const SentRequest& request : sent) texts.push_back(request.text());
    return texts;
  }
};

// A launcher whose service listens on `port`; health and other requests go to `api`.
class FakeControl final : public cli::ServiceControl {
 public:
  FakeApi api_replies;
  std::vector<std::string> calls;
  uint16_t port = 9231;
  std::optional<base::CoreError> stop_error;
  nlohmann::json status_object = {{"running", false}};

  service::ServiceEndpoint ensure() override {
    calls.push_back("ensure");
    service::ServiceEndpoint endpoint;
    endpoint.addr = service::SocketAddress::loopback(port);
    endpoint.token = "0123456789abcdef0123";
    return endpoint;
  }
  void stop() override {
    calls.push_back("stop");
    if (stop_error) throw *stop_error;
  }
  nlohmann::json status() override {
    calls.push_back("status");
    return status_object;
  }
  std::unique_ptr<cli::ServiceApi> api(const service::ServiceEndpoint&) override {
    return std::make_unique<Forwarding>(api_replies);
  }
  void open_address(const std::string& address) override { calls.push_back("open " + address); }

 private:
  class Forwarding final : public cli::ServiceApi {
   public:
    explicit Forwarding(FakeApi& target) : target_(target) {}
    nlohmann::json request(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                           std::chrono::milliseconds limit) override {
      return target_.request(method, path, body, limit);
    }

   private:
    FakeApi& target_;
  };
};

// Parses `args` with the real grammar and runs the command against the fakes; the output,
// or the CoreError the action threw.
struct CommandRun {
  std::string out;
  std::string err;
  std::optional<base::CoreError> error;
};

inline CommandRun run_command(const std::vector<std::string>& args, FakeApi& api, FakeControl* control = nullptr,
                              const std::filesystem::path& data_dir = "/nonexistent/zubra") {
  auto parsed = test::parse_cli(args);
  if (auto* exit = std::get_if<args::ParseExit>(&parsed)) {
    ADD_FAILURE() << "parse failed: " << exit->text;
    return {};
  }
  const cli::Cli& cli = std::get<cli::Cli>(parsed);
  std::ostringstream out;
  std::ostringstream err;
  CommandRun run;
  try {
    cli::dispatch_command(*cli.command, cli.json, data_dir, cli::CommandServices{&api, control}, out, err);
  } catch (const base::CoreError& error) {
    run.error = error;
  }
  run.out = out.str();
  run.err = err.str();
  return run;
}

}  // namespace zub::test
