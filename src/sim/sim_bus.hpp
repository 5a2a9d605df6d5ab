// The simulated USB bus: the boards present, their models, the fault rules and the transfer
// log, behind one mutex. The UsbHost shell (sim_host) turns its answers into host-layer
// objects; nothing here blocks while holding the mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/usb_host.hpp"
#include "sim/board_model.hpp"
#include "sim/fault_rules.hpp"
#include "sim/sim_config.hpp"
#include "sim/sim_log.hpp"
#include "sim/stream_source.hpp"

namespace zub::sim {

struct SimOptions {
  // ZUB_SIM_CONFIG; without it (and without a config given in code) the default board.
  std::optional<std::filesystem::path> config_path;
  // ZUB_SIM_LOG: an append-only transfer log.
  std::optional<std::filesystem::path> log_path;
  // Keep every log line in memory (tests).
  bool keep_log = false;
  // Time: where the simulated board waits (a "timeout" fault blocks for the host's timeout).
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Keep every byte and record a capture delivered (StreamOracle), for tests.
  bool keep_stream = false;
};

// Which board an open device talks to; stale once the board left the bus.
struct BoardRef {
  size_t board = 0;
  uint64_t generation = 0;
};

// How a bulk IN starts on the board.
struct BulkInStart {
  std::optional<platform::TransferError> failure;  // reported at once
  bool hangs = false;                              // ignores cancels (fault "hang")
  size_t target = 0;                               // the transfer ends once it holds this much
  std::optional<std::chrono::nanoseconds> short_after{};  // or this long after its first byte
};

// A board on the bus now: its record as enumerate lists it, its configuration and its ref.
struct PresentBoard {
  platform::UsbDeviceRecord record;
  SimBoardConfig config;
  BoardRef ref;
};

class SimBus {
 public:
  SimBus(std::optional<SimConfig> config, SimOptions options);

  // Throw platform::HostError.
  std::vector<platform::UsbDeviceRecord> enumerate();
  // The boards on the bus now, without a log line: the usbfs front watches the bus with it.
  std::vector<PresentBoard> present();
  BoardRef open(const platform::UsbDeviceRecord& record);
  std::vector<SimEndpoint> endpoints(const BoardRef& ref);
  // Never throw.
  std::optional<std::pair<std::string, std::string>> read_strings(const platform::UsbDeviceRecord& record);
  void close(const BoardRef& ref);
  platform::TransferResult control_in(const BoardRef& ref, uint8_t request, uint16_t value, uint16_t index,
                                      std::span<uint8_t> data, std::chrono::milliseconds timeout);
  platform::TransferResult control_out(const BoardRef& ref, uint8_t request, uint16_t value, uint16_t index,
                                       std::span<const uint8_t> data, std::chrono::milliseconds timeout);
  platform::TransferResult bulk_out(const BoardRef& ref, uint8_t endpoint, std::span<const uint8_t> data);
  platform::TransferResult clear_halt(const BoardRef& ref, uint8_t endpoint);
  // Whether the board `ref` opened is still on the bus (the same plug-in). Never throws.
  bool attached(const BoardRef& ref);
  // A bulk IN submitted: a failure to report at once, a hang, or neither (the transfer waits).
  BulkInStart bulk_in_submitted(const BoardRef& ref, uint8_t endpoint, size_t length);
  // Bytes for the bulk IN transfers waiting on `endpoint`: up to `room` appended to `out`;
  // `need` is what the first of them still waits for.
  StreamPull stream_pull(const BoardRef& ref, uint8_t endpoint, size_t room, size_t need, std::vector<uint8_t>& out);
  // Bulk IN waits: with injected time every wait is the simulator's sleep (a test's clock moves
  // on at once, also when nothing streams); otherwise the caller waits in real time on its own
  // wake-up, which cancels and stream starts ring.
  bool time_injected() const { return time_injected_; }
  void sleep(std::chrono::nanoseconds duration);
  std::chrono::steady_clock::time_point now() const { return options_.now(); }
  // Called (outside the mutex) whenever a board starts or stops streaming, so that a reader
  // waiting with nothing to stream wakes up.
  size_t add_stream_waker(std::function<void()> wake);
  void remove_stream_waker(size_t id);
  void log_bulk_in_done(const BoardRef& ref, uint8_t endpoint, size_t length, const platform::TransferResult& result);
  // A hung bulk IN: the bus holds it, and through `let_go` the queue state it completes
  // into, until it lets it go.
  void hold_hung(std::function<void()> let_go);
  // Completes every hung bulk IN (each runs its `let_go` outside the mutex); returns how many.
  size_t let_go_hung();
  // Bulk transfers alive in the simulated queues, also those left in flight by a release.
  void bulk_transfer_made() { ++bulk_transfers_; }
  void bulk_transfer_freed() { --bulk_transfers_; }
  size_t bulk_transfers() const { return bulk_transfers_.load(); }

  // For tests.
  std::vector<std::string> log_lines();
  std::optional<BoardModel> board_model(std::string_view serial);
  // Runs `change` on the board's model under the mutex; false when no board has the serial.
  bool change_board(std::string_view serial, const std::function<void(BoardModel&)>& change);
  std::optional<StreamOracle> stream_oracle(std::string_view serial);
  bool set_stream_replay(std::string_view serial, std::shared_ptr<const std::vector<uint8_t>> bytes);

 private:
  struct Board {
    SimBoardConfig config;
    BoardModel model;
    uint64_t generation = 0;
    bool present = true;
    // Off the bus after a reboot or a disconnect: when it comes back (never when unset).
    std::optional<uint64_t> return_at_ms;
    bool keep_old_firmware = false;
    StreamSource stream;
    bool probe_armed = false;
  };

  // Requires: mutex_ held.
  void ensure_loaded();
  std::vector<PresentBoard> present_locked();
  void reload_faults_if_changed();
  Board* find(const BoardRef& ref);
  // Reboot and return (sim_reboot.cpp).
  void vanish(Board& board, bool keep_old_firmware);
  void update_presence();
  platform::TransferResult answer_reboot(Board& board, std::string_view fields);
  uint64_t elapsed_ms();
  // Starts or stops the board's stream as its registers say (stream_source).
  void sync_stream(Board& board);
  void wake_stream_waiters();
  void log(std::string_view op, const Board* board, std::string_view fields, std::string_view result);

  platform::TransferResult control_out_body(const BoardRef& ref, uint8_t request, uint16_t value, uint16_t index,
                                            std::span<const uint8_t> data, std::chrono::milliseconds timeout);

  // Constant after construction.
  const bool time_injected_;
  const SimOptions options_;
  const std::chrono::steady_clock::time_point start_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::optional<SimConfig> pending_config_;
  bool loaded_ = false;
  std::optional<std::string> load_error_;
  std::vector<Board> boards_;
  FaultRules faults_;
  std::optional<std::filesystem::file_time_type> config_mtime_;
  SimLog log_;
  std::vector<std::function<void()>> hung_;
  std::optional<uint64_t> mtime_checked_ms_;
  bool stream_changed_ = false;
  size_t next_waker_ = 0;
  std::vector<std::pair<size_t, std::function<void()>>> wakers_;

  std::atomic<size_t> bulk_transfers_{0};
};

}  // namespace zub::sim
