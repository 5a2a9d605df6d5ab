// Captures through the engine on the real libusb backend: what the emulated board streamed
// against the ring and the segment files, and a new capture after one that a stall or an
// unplug ended, with either URB layout libusb may use.
#include <gtest/gtest.h>

#include "capture/capture_reader.hpp"  // kCaptureTransfers, kCaptureTransferBytes
#include "capture/capture_start.hpp"
#include "usb_emulation/engine_rig.hpp"

namespace zub::test {
namespace {

constexpr size_t kUrbBytes = 16 * 1024;  // libusb's URBs without scatter-gather

const char* layout_name(bool scatter_gather) { return scatter_gather ? "one URB per transfer" : "16 KiB URBs"; }

// A capture board streaming slowly enough for a sanitizer build's host to keep up.
sim::SimBoardConfig streaming_board() {
  sim::SimBoardConfig board = emulated_board(kSerial, sim::LogicKind::Capture);
  board.stream.rate_mbps = 1;
  return board;
}

TEST(EmulatedCapture, RingAndSegmentsHoldExactlyWhatTheBoardStreamed) {
  for (bool scatter_gather : {true, false}) {
    SCOPED_TRACE(layout_name(scatter_gather));
    EngineRig rig(streaming_board(), scatter_gather);
    const nlohmann::json started = rig.handle().capture_start(capture::StartRequest{});
    EXPECT_EQ(started["capture"]["running"], true);
    ASSERT_TRUE(rig.wait_records(2000));
    const nlohmann::json stopped = rig.handle().capture_stop();
    EXPECT_EQ(stopped["capture"]["last"]["reason"], "stopped");
    EXPECT_EQ(stopped["capture"]["error"], nullptr);

    const sim::StreamOracle oracle = *rig.emulation().bus().stream_oracle(kSerial);
    EXPECT_EQ(oracle.dropped_records, 0u);
    const Bytes in_ring = rig.ring_bytes();
    // The reads cancelled at the stop hand back what they held: nothing streamed is lost.
    expect_delivered_from_a_record(oracle, in_ring, true);
    EXPECT_TRUE(rig.segment_bytes() == in_ring) << "the stop flushed every record to the segments";
  }
}

// A stall halts bulk IN until the host clears it; an unplug takes the board away until it
// comes back at a new address, and so does a pull that the host controller first reports as a
// transaction error on the reads in flight (the resubmit then finds the device gone). Either
// way the next start needs no recovery. Each comes late enough in stream time for a slow
// (sanitizer) build's start to have replied on a loaded machine: at 400 ms, a start on a
// quarter of a core still ran into the unplug.
TEST(EmulatedCapture, CaptureAfterAStallOrAReplugDeliversRecords) {
  struct Case {
    const char* name;
    std::function<void(sim::SimBoardConfig&)> knob;
    // The board's faults, given how many URBs libusb makes of one capture transfer.
    std::function<std::vector<sim::FaultRule>(size_t urbs_per_transfer)> faults;
    const char* first_error;
    const char* first_end;  // the result of the bus's bulk-in line that ends the first capture
    bool replug;
  };
  auto no_faults = [](size_t) { return std::vector<sim::FaultRule>{}; };
  const std::vector<Case> cases = {
      {"stall", [](sim::SimBoardConfig& b) { b.stream.stall_after_ms = 1500; }, no_faults, "bulk read failed: Stall",
       "-> stall", false},
      {"unplug and replug",
       [](sim::SimBoardConfig& b) {
         b.stream.disconnect_after_ms = 1500;
         b.reboot.delay_ms = 50;
       },
       no_faults, "bulk read failed: Disconnected", "-> disconnected", true},
      {"transaction error, then gone",
       [](sim::SimBoardConfig& b) {
         // Whole transfers of 256 KiB at 1 MB/s: the third resubmit comes at about 0.8 s. The
         // next capture ends by a plain unplug.
         b.stream.random_cuts = false;
         b.stream.disconnect_after_ms = 2000;
         b.reboot.delay_ms = 50;
       },
       [](size_t urbs_per_transfer) {
         return std::vector<sim::FaultRule>{fault(sim::SimOp::BulkIn, std::nullopt,
                                                  action(sim::FaultActionKind::FaultThenDisconnect), 1,
                                                  (capture::kCaptureTransfers + 2) * urbs_per_transfer)};
       },
       "bulk read failed: Disconnected", "-> fault", true},
  };
  for (const Case& c : cases) {
    for (bool scatter_gather : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + ", " + layout_name(scatter_gather));
      sim::SimBoardConfig board = streaming_board();
      c.knob(board);
      const size_t urbs_per_transfer = scatter_gather ? 1 : capture::kCaptureTransferBytes / kUrbBytes;
      EngineRig rig(board, scatter_gather, c.faults(urbs_per_transfer));
      const uint8_t first_address = *rig.emulation().address_of(kSerial);
      rig.handle().capture_start(capture::StartRequest{});
      ASSERT_EQ(rig.wait_ended(1).size(), 1u) << rig.handle().status(std::nullopt)["capture"].dump();
      EXPECT_EQ(rig.handle().status(std::nullopt)["capture"]["error"], c.first_error);
      EXPECT_FALSE(log_ops(rig.emulation().bus().log_lines(), "bulk-in", c.first_end).empty());
      if (c.replug) {
        const std::optional<uint8_t> address = rig.emulation().wait_replugged(kSerial, first_address);
        ASSERT_TRUE(address.has_value());
        ASSERT_TRUE(wait_listed(rig.usb(), kSerial, *address).has_value());
      }

      EXPECT_NO_THROW(rig.handle().capture_start(capture::StartRequest{}));
      const std::vector<capture::CaptureSummary> ended = rig.wait_ended(2);
      ASSERT_EQ(ended.size(), 2u);
      EXPECT_GT(ended.back().stats.records, 0u) << rig.handle().status(std::nullopt).dump();
      expect_delivered_from_a_record(*rig.emulation().bus().stream_oracle(kSerial), rig.ring_bytes(), false);
    }
  }
}

TEST(EmulatedCapture, ThroughputProbeAtALowRateCountsEveryByte) {
  sim::SimBoardConfig board = emulated_board(kSerial, sim::LogicKind::Capture);
  board.speed = platform::UsbSpeed::Full;
  board.probe_rate_mbps = 2;
  EngineRig rig(board, true);
  const nlohmann::json report = rig.handle().probe(std::nullopt, 1);
  EXPECT_EQ(report["serial"], kSerial);
  EXPECT_EQ(report["link_speed"], "full");
  EXPECT_GT(report["host_bytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(report["host_bytes"], report["hardware_bytes"]);
  EXPECT_EQ(report["read_errors"], 0);
  EXPECT_EQ(report["drops"], 0);
  EXPECT_EQ(report["verdict"], "PASS") << report.dump();
}

}  // namespace
}  // namespace zub::test
