// Test support for board access: a simulated board opened on a fake clock
// (support/fake_clock.hpp), with its transfer log to count what the board saw.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/board.hpp"
#include "core/clock.hpp"
#include "core/discovery.hpp"
#include "sim/sim_host.hpp"
#include "support/fake_clock.hpp"  // FakeClock, used by the board fixtures

namespace zub::test {

// Sim options whose time is the fake clock's: a "timeout" fault moves it on by the host's
// timeout instead of blocking.
inline sim::SimOptions fake_time_options(FakeClock& clock) {
  sim::SimOptions options;
  options.keep_log = true;
  options.now = [&clock] { return clock.now(); };
  options.sleep = [&clock](std::chrono::milliseconds d) { clock.advance(d); };
  return options;
}

inline sim::SimBoardConfig sim_board(std::string serial) {
  sim::SimBoardConfig board;
  board.serial = std::move(serial);
  return board;
}

// Lines of the transfer log whose op is `op` (and, when given, containing `part`).
inline std::vector<std::string> log_ops(const std::vector<std::string>& lines, std::string_view op,
                                        std::string_view part = "") {
  std::vector<std::string> out;
  std::string marker(1, ' ');
  marker.append(op);
  marker.push_back(' ');
  for (const auto& line : lines) {
    if (line.find(marker) != std::string::npos && line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The data= field of a ctrl-out line.
inline std::string out_data(const std::string& line) {
  const size_t start = line.find("data=");
  if (start == std::string::npos) return {};
  const size_t end = line.find(' ', start);
  return line.substr(start + 5, end - start - 5);
}

// One simulated board (or several), opened on a fake clock.
class SimBoardFixture {
 public:
  explicit SimBoardFixture(sim::SimConfig config)
      : host_(std::make_unique<sim::SimHost>(std::move(config), fake_time_options(clock_))) {}
  explicit SimBoardFixture(sim::SimBoardConfig board, std::vector<sim::FaultRule> faults = {})
      : SimBoardFixture(sim::SimConfig{{std::move(board)}, std::move(faults)}) {}

  sim::SimHost& host() { return *host_; }
  FakeClock& clock() { return clock_; }

  // Opens the first board of the config; the log is counted from after the open.
  core::Board& open() {
    auto records = host_->enumerate();
    board_ = std::make_unique<core::Board>(core::open_board(*host_, records.at(0), clock_));
    log_start_ = host_->log_lines_for_test().size();
    return *board_;
  }
  core::Board& board() { return *board_; }

  // Log lines since the board was opened.
  std::vector<std::string> log() const {
    auto lines = host_->log_lines_for_test();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(log_start_, lines.size())));
    return lines;
  }
  size_t count(std::string_view op, std::string_view part = "") const { return log_ops(log(), op, part).size(); }

 private:
  FakeClock clock_;
  std::unique_ptr<sim::SimHost> host_;
  std::unique_ptr<core::Board> board_;
  size_t log_start_ = 0;
};

inline sim::FaultRule fault(sim::SimOp on, std::optional<uint8_t> request, sim::FaultAction action,
                            std::optional<uint64_t> count = std::nullopt, uint64_t skip = 0) {
  sim::FaultRule rule;
  rule.on = on;
  rule.request = request;
  rule.action = action;
  rule.count = count;
  rule.skip = skip;
  return rule;
}

inline sim::FaultAction action(sim::FaultActionKind kind, uint32_t number = 0, uint8_t echo_byte = 0) {
  sim::FaultAction a;
  a.kind = kind;
  a.number = number;
  a.echo_byte = echo_byte;
  return a;
}

}  // namespace zub::test
