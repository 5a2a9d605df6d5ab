// The simulated board behind the UsbHost interface: selection from the environment, the
// transfer log, fault rules with their counts, and the bulk queues.
#include "sim/sim_host.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zub::sim {
namespace {

using test::write_file;

using namespace std::chrono_literals;
using platform::TransferFailure;


SimOptions logged() {
  SimOptions options;
  options.keep_log = true;
  options.sleep = [](std::chrono::milliseconds) {};
  return options;
}

FaultRule rule(SimOp on, FaultActionKind kind, uint64_t skip, std::optional<uint64_t> count) {
  FaultRule r;
  r.on = on;
  r.action.kind = kind;
  r.skip = skip;
  r.count = count;
  return r;
}

TEST(SimHost, WithoutConfigurationPresentsTheDefaultBoard) {
  SimHost host(logged());
  const auto records = host.enumerate();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].serial, "ZUB0001");
  EXPECT_EQ(records[0].bcd_device, 0x1701);
  EXPECT_EQ(records[0].speed, platform::UsbSpeed::High);
  EXPECT_EQ(records[0].bus_id, "1");
  EXPECT_EQ(records[0].port_chain, (std::vector<uint8_t>{1}));
}

TEST(SimHost, BrokenConfigurationFailsDeviceOperationsWithItsMessage) {
  test::TempDir dir;
  write_file(dir.path() / "sim.json", R"({"boards": 3})");
  SimOptions options = logged();
  options.config_path = dir.path() / "sim.json";
  SimHost host(options);
  try {
    host.enumerate();
    FAIL() << "no error";
  } catch (const platform::HostError& error) {
    EXPECT_EQ(error.message(), "sim config: boards: expected an array");
  }
}

TEST(SimHost, FaultRulesFollowTheFileWhileBoardsKeepTheirState) {
  test::TempDir dir;
  const auto path = dir.path() / "sim.json";
  write_file(path, R"({"boards": [{"serial": "F1"}]})");
  SimOptions options = logged();
  options.config_path = path;
  SimHost host(options);
  const auto records = host.enumerate();
  auto device = host.open(records[0]);
  std::vector<uint8_t> reply(4);
  EXPECT_TRUE(device->control_in(0x75, 0, 1, reply, 500ms).ok());

  write_file(path, R"({"boards": [{"serial": "F1"}], "faults": [{"on": "ctrl-in", "request": "0x75", "action": "stall"}]})");
  // Make sure the modification time moves even on coarse file systems.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 2s);
  EXPECT_EQ(device->control_in(0x75, 0, 1, reply, 500ms).error->failure, TransferFailure::Stall);
}

TEST(SimHost, SkipAndCountDecideWhichOperationsFail) {
  SimConfig config = default_sim_config();
  config.faults = {rule(SimOp::CtrlIn, FaultActionKind::Stall, 2, 3)};
  SimHost host(config, logged());
  auto device = host.open(host.enumerate().at(0));
  std::vector<uint8_t> reply(4);
  std::string pattern;
  for (int i = 0; i < 7; ++i) pattern += device->control_in(0x75, 0, 1, reply, 500ms).ok() ? '.' : 'x';
  EXPECT_EQ(pattern, "..xxx..");
}

TEST(SimHost, RulesWithASerialOnlyHitThatBoard) {
  SimConfig config;
  SimBoardConfig a;
  a.serial = "A";
  SimBoardConfig b;
  b.serial = "B";
  b.address = 6;
  config.boards = {a, b};
  auto only_b = rule(SimOp::CtrlIn, FaultActionKind::Stall, 0, std::nullopt);
  only_b.serial = "B";
  config.faults = {only_b};
  SimHost host(config, logged());
  const auto records = host.enumerate();
  ASSERT_EQ(records.size(), 2u);
  auto device_a = host.open(records[0]);
  auto device_b = host.open(records[1]);
  std::vector<uint8_t> reply(4);
  EXPECT_TRUE(device_a->control_in(0x75, 0, 1, reply, 500ms).ok());
  EXPECT_EQ(device_b->control_in(0x75, 0, 1, reply, 500ms).error->failure, TransferFailure::Stall);
}

TEST(SimHost, FirstMatchingRuleActs) {
  SimConfig config = default_sim_config();
  auto first = rule(SimOp::CtrlIn, FaultActionKind::Fault, 0, 1);
  first.index = 2;
  auto second = rule(SimOp::CtrlIn, FaultActionKind::Other, 0, std::nullopt);
  second.action.number = 5;
  config.faults = {first, second};
  SimHost host(config, logged());
  auto device = host.open(host.enumerate().at(0));
  std::vector<uint8_t> reply(5);
  EXPECT_EQ(device->control_in(0x75, 0, 2, reply, 500ms).error->failure, TransferFailure::Fault);
  const auto other = device->control_in(0x75, 0, 2, reply, 500ms).error;
  EXPECT_EQ(other->failure, TransferFailure::Other);
  EXPECT_EQ(other->os_code, 5u);
  const auto lines = host.log_lines_for_test();
  EXPECT_TRUE(lines.back().ends_with("len=5 -> other(5)")) << lines.back();
}

TEST(SimHost, TimeoutFaultWaitsForTheHostsTimeout) {
  SimConfig config = default_sim_config();
  config.faults = {rule(SimOp::CtrlOut, FaultActionKind::Timeout, 0, std::nullopt)};
  std::vector<std::chrono::milliseconds> waits;
  SimOptions options = logged();
  options.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  SimHost host(config, options);
  auto device = host.open(host.enumerate().at(0));
  EXPECT_EQ(device->control_out(0x79, 1, 0, {}, 500ms).error->failure, TransferFailure::Cancelled);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms}));
  EXPECT_TRUE(host.log_lines_for_test().back().ends_with("-> timeout"));
}

TEST(SimBulkQueue, InTransfersWaitUntilCancelled) {
  SimHost host(logged());
  auto device = host.open(host.enumerate().at(0));
  auto in = device->open_bulk(0x81);
  for (size_t slot = 0; slot < 8; ++slot) in->submit(slot, 4096);
  EXPECT_EQ(in->pending(), 8u);
  EXPECT_FALSE(in->next_completion(1ms).has_value());
  EXPECT_THROW(in->submit(3, 4096), platform::HostError) << "slot still in use";
  const std::vector<uint8_t> bytes(16);
  EXPECT_THROW(in->submit_out(9, bytes), platform::HostError) << "OUT on an IN endpoint";

  // A cancel from another thread ends the transfers the reader waits for. The reader takes
  // exactly eight completions whichever thread runs first; the long wait never runs out.
  std::thread canceller([&] { in->cancel_all(); });
  std::set<size_t> cancelled;
  for (int i = 0; i < 8; ++i) {
    const auto completion = in->next_completion(1min);
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(completion->result.error->failure, TransferFailure::Cancelled);
    EXPECT_TRUE(completion->data.empty());
    cancelled.insert(completion->slot);
  }
  canceller.join();
  EXPECT_EQ(cancelled.size(), 8u);
  EXPECT_EQ(in->pending(), 0u);
  EXPECT_FALSE(in->next_completion(1min).has_value()) << "nothing pending: returns at once";
  in->cancel_all();  // harmless a second time
  in->submit(3, 4096);  // the slot is free again
  EXPECT_EQ(in->pending(), 1u);
}

// A bulk-in fault fails the read at once. A board pulled mid-transfer fails it with a
// transaction error and is gone, so the next read finds it gone too.
TEST(SimBulkQueue, FaultedInCompletesAtOnce) {
  struct Case {
    const char* name;
    FaultActionKind kind;
    TransferFailure failure;
    bool gone;
  };
  const Case cases[] = {
      {"disconnect", FaultActionKind::Disconnect, TransferFailure::Disconnected, false},
      {"fault-then-disconnect", FaultActionKind::FaultThenDisconnect, TransferFailure::Fault, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimConfig config = default_sim_config();
    config.faults = {rule(SimOp::BulkIn, c.kind, 0, 1)};
    SimHost host(config, logged());
    auto device = host.open(host.enumerate().at(0));
    auto in = device->open_bulk(0x81);
    in->submit(0, 512);
    const auto completion = in->next_completion(100ms);
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(completion->slot, 0u);
    EXPECT_EQ(completion->result.error->failure, c.failure);
    if (c.gone) {
      // A board that has left the bus refuses the read, as a host controller's device does.
      try {
        in->submit(0, 512);
        ADD_FAILURE() << "the read on a board that left was taken";
      } catch (const platform::HostError& error) {
        EXPECT_EQ(error.kind(), platform::HostErrorKind::Disconnected);
        EXPECT_EQ(error.message(), "device is no longer attached");
      }
    } else {
      in->submit(0, 512);
      // The board streams nothing: a read on a board still there waits.
      EXPECT_FALSE(in->next_completion(0ms).has_value());
    }
    EXPECT_EQ(host.enumerate().empty(), c.gone);
  }
}

TEST(SimBulkQueue, CompletedBytesAreReadThroughTheQueuesOwnBuffer) {
  SimConfig config = default_sim_config();
  config.faults = {rule(SimOp::BulkIn, FaultActionKind::Hang, 0, std::nullopt)};
  SimHost host(config, logged());
  auto device = host.open(host.enumerate().at(0));
  auto in = device->open_bulk(0x81);
  const uint8_t* first_buffer = nullptr;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    in->submit(0, 512);
    in->cancel_all();  // a hung transfer ignores it
    EXPECT_FALSE(in->next_completion(1ms).has_value());
    EXPECT_EQ(host.complete_hung_transfers_for_test(), 1u);
    const auto completion = in->next_completion(1min);
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(completion->result.error->failure, TransferFailure::Cancelled);
    EXPECT_EQ(completion->result.length, 512u);
    ASSERT_EQ(completion->data.size(), 512u);
    EXPECT_TRUE(std::all_of(completion->data.begin(), completion->data.end(), [](uint8_t b) { return b == 0xA5; }));
    // The buffers circulate: the slot read again reuses the same one.
    if (round == 0) first_buffer = completion->data.data();
    EXPECT_EQ(completion->data.data(), first_buffer);
  }
  EXPECT_EQ(host.bulk_transfers_for_test(), 1u);
}

TEST(SimBulkQueue, ReleaseLeavesAHungTransferToTheBackendUntilItCompletes) {
  SimConfig config = default_sim_config();
  config.faults = {rule(SimOp::BulkIn, FaultActionKind::Hang, 1, 1)};  // the second read hangs
  SimHost host(config, logged());
  auto device = host.open(host.enumerate().at(0));
  auto in = device->open_bulk(0x81);
  for (size_t slot = 0; slot < 4; ++slot) in->submit(slot, 4096);
  EXPECT_EQ(host.bulk_transfers_for_test(), 4u);

  // Three transfers end at the cancel; the hung one is still in flight when the wait runs out.
  EXPECT_EQ(in->release(20ms), 1u);
  EXPECT_EQ(host.bulk_transfers_for_test(), 1u) << "only the hung transfer keeps its buffer";
  EXPECT_EQ(in->pending(), 0u);
  EXPECT_FALSE(in->next_completion(1min).has_value()) << "released: returns at once";
  EXPECT_THROW(in->submit(0, 4096), platform::HostError);
  EXPECT_EQ(in->release(1min), 0u) << "a second release returns at once";

  // Gone from the caller's side; the transfer keeps its buffer and the claim.
  in.reset();
  device.reset();
  EXPECT_EQ(host.bulk_transfers_for_test(), 1u);
  EXPECT_FALSE(host.log_lines_for_test().back().ends_with("close ZUB0001 -> ok"));

  // The late completion writes into its buffer (ASan sees it if that was freed early), then
  // the transfer is freed, and with the last one the claim.
  EXPECT_EQ(host.complete_hung_transfers_for_test(), 1u);
  EXPECT_EQ(host.bulk_transfers_for_test(), 0u);
  const auto lines = host.log_lines_for_test();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].ends_with(" bulk-in ZUB0001 ep=0x81 len=4096 -> cancelled"))
      << lines[lines.size() - 2];
  EXPECT_TRUE(lines.back().ends_with(" close ZUB0001 -> ok")) << lines.back();
}

TEST(SimBulkQueue, ReleaseTakesACompletionThatArrivesWhileItWaits) {
  SimConfig config = default_sim_config();
  config.faults = {rule(SimOp::BulkIn, FaultActionKind::Hang, 0, std::nullopt)};
  SimHost host(config, logged());
  auto device = host.open(host.enumerate().at(0));
  auto in = device->open_bulk(0x81);
  in->submit(0, 4096);
  in->submit(1, 4096);
  // Whether the late completions come before the release or during its wait, none is left;
  // the long limit never runs out.
  std::thread late([&] { host.complete_hung_transfers_for_test(); });
  EXPECT_EQ(in->release(1min), 0u);
  late.join();
  EXPECT_EQ(host.bulk_transfers_for_test(), 0u);
}

TEST(SimBulkQueue, OutChunksReachTheAnnouncedDownload) {
  SimHost host(logged());
  auto device = host.open(host.enumerate().at(0));
  ASSERT_TRUE(device->control_out(0x79, 2, 0, {}, 500ms).ok());
  ASSERT_TRUE(device->control_out(0x73, 10000, 0, {}, 5000ms).ok());
  auto out = device->open_bulk(0x01);
  const std::vector<uint8_t> image(10000, 0x5A);
  size_t sent = 0;
  for (size_t offset = 0; offset < image.size(); offset += 4096) {
    const auto chunk = std::span<const uint8_t>(image).subspan(offset, std::min<size_t>(4096, image.size() - offset));
    out->submit_out(0, chunk);
    const auto completion = out->next_completion(5000ms);
    ASSERT_TRUE(completion && completion->result.ok());
    sent += completion->result.length;
  }
  EXPECT_EQ(sent, 10000u);
  EXPECT_EQ(host.board_model_for_test("ZUB0001")->download()->received.size(), 10000u);
  EXPECT_EQ(host.log_lines_for_test().back().substr(host.log_lines_for_test().back().find("bulk-out")),
            "bulk-out ZUB0001 ep=0x01 len=1808 -> ok 1808 bytes");
}

}  // namespace
}  // namespace zub::sim
