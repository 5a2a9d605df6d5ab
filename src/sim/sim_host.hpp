// The simulated board behind the UsbHost interface, selected by ZUB_USB_BACKEND=sim.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb_host.hpp"
#include "sim/board_model.hpp"
#include "sim/sim_bus.hpp"
#include "sim/sim_config.hpp"

namespace zub::sim {

class SimHost final : public platform::UsbHost {
 public:
  // Boards from options.config_path (read at first use; a broken file fails every device
  // operation with its message), else the default board.
  explicit SimHost(SimOptions options = {});
  // Boards given in code (tests).
  SimHost(SimConfig config, SimOptions options);
  // Lets every hung bulk transfer complete, so that none outlives the host.
  ~SimHost() override;
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  std::vector<platform::UsbDeviceRecord> enumerate() override;
  std::optional<std::pair<std::string, std::string>> read_strings(const platform::UsbDeviceRecord& device) override;
  std::unique_ptr<platform::UsbDevice> open(const platform::UsbDeviceRecord& device) override;

  // Every log line so far (only with options.keep_log).
  std::vector<std::string> log_lines_for_test() const;
  // Lets every bulk IN held by a "hang" fault complete, late: it fills its buffer and ends
  // Cancelled with those bytes. Returns how many. Any thread.
  size_t complete_hung_transfers_for_test();
  // Bulk transfers (each with its buffer) alive in the simulated queues, including those a
  // release left in flight.
  size_t bulk_transfers_for_test() const;
  // A copy of the board's present state.
  std::optional<BoardModel> board_model_for_test(std::string_view serial) const;
  // What the board's present or last capture delivered (bytes and records only with
  // SimOptions::keep_stream).
  std::optional<StreamOracle> stream_oracle_for_test(std::string_view serial) const;
  // Benchmarks: the board's capture stream replays `bytes` (whole records) over and over, so
  // the generator's cost stays out of the measurement. False when no board has the serial.
  bool set_stream_replay_for_test(std::string_view serial, std::shared_ptr<const std::vector<uint8_t>> bytes);
  // Changes the board's present state (test knobs); false when no board has the serial.
  bool change_board_for_test(std::string_view serial, const std::function<void(BoardModel&)>& change);

 private:
  std::shared_ptr<SimBus> bus_;
};

}  // namespace zub::sim
