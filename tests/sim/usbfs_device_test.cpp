// The simulated board as a usbfs device node, without an emulator in between: descriptors and
// vendor requests over control URBs, the order discarded reads come back in, an unanswered
// request held until discarded, two clients of one node, and what an unplug (or a board pulled
// mid-transfer) leaves a client to reap.
#include "sim/usbfs_device.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "sim/usb_descriptors.hpp"

namespace zub::sim {
namespace {

constexpr uint8_t kIn = 0x81;

struct Rig {
  explicit Rig(std::vector<FaultRule> faults = {}) {
    SimBoardConfig board;
    board.serial = "ZUB0001";
    bus = std::make_shared<SimBus>(SimConfig{{board}, std::move(faults)}, SimOptions{});
    device = std::make_unique<UsbfsDevice>(bus, bus->present().at(0));
    client = device->open_client();
  }

  // The client's next reaped URB, waiting a bounded while for the pump.
  std::variant<UrbDone, int> reap() { return reap(client); }
  std::variant<UrbDone, int> reap(UsbfsClient of) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      auto outcome = device->reap(of);
      if (!std::holds_alternative<int>(outcome) || std::get<int>(outcome) != EAGAIN) return outcome;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return EAGAIN;
  }

  std::shared_ptr<SimBus> bus;
  std::unique_ptr<UsbfsDevice> device;
  UsbfsClient client = 0;
};

UrbSubmit control(uint64_t id, std::vector<uint8_t> setup, size_t data_length) {
  UrbSubmit urb;
  urb.id = id;
  urb.type = UrbType::Control;
  urb.length = 8 + data_length;
  urb.out = std::move(setup);
  urb.out.resize(urb.length);
  return urb;
}

UrbSubmit read(uint64_t id, size_t length = 512) {
  UrbSubmit urb;
  urb.id = id;
  urb.endpoint = kIn;
  urb.length = length;
  return urb;
}

TEST(UsbfsDevice, ControlUrbsAnswerDescriptorsAndVendorRequests) {
  Rig rig;
  struct Case {
    const char* name;
    std::vector<uint8_t> setup;
    size_t length;
    int status;
    std::vector<uint8_t> data;
  };
  const SimBoardConfig& config = rig.device->board().config;
  const std::vector<uint8_t> device = device_descriptor(config);
  const std::vector<uint8_t> serial = encode_string_descriptor("ZUB0001");
  const std::vector<Case> cases = {
      {"device descriptor", {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0}, 18, 0, device},
      {"serial string", {0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 0xFF, 0}, 255, 0, serial},
      {"languages, cut to the asked length", {0x80, 0x06, 0x00, 0x03, 0x00, 0x00, 2, 0}, 2, 0, {4, 0x03}},
      {"missing string stalls", {0x80, 0x06, 0x09, 0x03, 0x09, 0x04, 0xFF, 0}, 255, -EPIPE, {}},
      {"APP1 version", {0xC0, 0x75, 0x00, 0x00, 0x01, 0x00, 4, 0}, 4, 0, {0xEA, 0x24, 0x11, 0x1A}},
      {"unknown vendor request stalls", {0x40, 0x70, 0x00, 0x00, 0x00, 0x00, 0, 0}, 0, -EPIPE, {}},
      {"standard request the board lacks", {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0, 0}, 0, -EPIPE, {}},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(rig.device->submit(rig.client, control(id, c.setup, c.length)), 0);
    auto outcome = rig.reap();
    ASSERT_TRUE(std::holds_alternative<UrbDone>(outcome));
    const UrbDone& done = std::get<UrbDone>(outcome);
    EXPECT_EQ(done.id, id);
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.data_offset, 8u);
    EXPECT_EQ(done.actual_length, c.data.size());
    EXPECT_EQ(done.data, c.data);
    ++id;
  }
}

TEST(UsbfsDevice, DiscardedReadsComeBackInQueueOrder) {
  Rig rig;
  ASSERT_EQ(rig.device->claim_interface(rig.client, 0), 0);
  for (uint64_t id : {1, 2, 3}) ASSERT_EQ(rig.device->submit(rig.client, read(id)), 0);
  // libusb discards a transfer's URBs last first; the host controller gives them back in order.
  for (uint64_t id : {3, 2, 1}) EXPECT_EQ(rig.device->discard(rig.client, id), 0);
  for (uint64_t id : {1, 2, 3}) {
    auto outcome = rig.reap();
    ASSERT_TRUE(std::holds_alternative<UrbDone>(outcome));
    EXPECT_EQ(std::get<UrbDone>(outcome).id, id);
    EXPECT_EQ(std::get<UrbDone>(outcome).status, -ENOENT);
  }
  EXPECT_EQ(rig.device->discard(rig.client, 1), EINVAL) << "gone already";
  EXPECT_EQ(rig.device->reap(rig.client), (std::variant<UrbDone, int>(EAGAIN)));
}

TEST(UsbfsDevice, UnansweredRequestWaitsForItsDiscard) {
  FaultRule rule;
  rule.on = SimOp::CtrlIn;
  rule.action.kind = FaultActionKind::Timeout;
  Rig rig({rule});
  ASSERT_EQ(rig.device->submit(rig.client, control(7, {0xC0, 0x75, 0x00, 0x00, 0x01, 0x00, 4, 0}, 4)), 0);
  EXPECT_EQ(rig.device->reap(rig.client), (std::variant<UrbDone, int>(EAGAIN)));
  EXPECT_EQ(rig.device->urbs_held(), 1u);
  EXPECT_EQ(rig.device->discard(rig.client, 7), 0);
  auto outcome = rig.reap();
  ASSERT_TRUE(std::holds_alternative<UrbDone>(outcome));
  EXPECT_EQ(std::get<UrbDone>(outcome).status, -ENOENT);
}

// Each open of the node keeps its own claim and URBs: the second is refused the claim while the
// first holds it, sees none of the first's URBs, and may claim once the first has closed.
TEST(UsbfsDevice, EachClientKeepsItsClaimAndItsUrbs) {
  Rig rig;
  const UsbfsClient second = rig.device->open_client();
  ASSERT_EQ(rig.device->claim_interface(rig.client, 0), 0);
  EXPECT_EQ(rig.device->claim_interface(second, 0), EBUSY);
  EXPECT_EQ(rig.device->release_interface(second, 0), EINVAL);
  EXPECT_EQ(rig.device->submit(second, read(1)), EBUSY);
  ASSERT_EQ(rig.device->submit(rig.client, read(1)), 0);
  // Both name their URBs by their own addresses, which may be the same.
  ASSERT_EQ(rig.device->submit(second, control(1, {0xC0, 0x75, 0x00, 0x00, 0x01, 0x00, 4, 0}, 4)), 0);
  auto answer = rig.reap(second);
  ASSERT_TRUE(std::holds_alternative<UrbDone>(answer));
  EXPECT_EQ(std::get<UrbDone>(answer).status, 0);
  EXPECT_EQ(rig.device->reap(second), (std::variant<UrbDone, int>(EAGAIN)));

  EXPECT_EQ(rig.device->discard(second, 1), EINVAL) << "not the second client's read";
  ASSERT_EQ(rig.device->discard(rig.client, 1), 0);
  auto read_done = rig.reap();
  ASSERT_TRUE(std::holds_alternative<UrbDone>(read_done));
  EXPECT_EQ(std::get<UrbDone>(read_done).id, 1u);
  EXPECT_EQ(std::get<UrbDone>(read_done).status, -ENOENT);

  // A close ends the client's URBs unseen and releases its claim.
  ASSERT_EQ(rig.device->submit(rig.client, read(2)), 0);
  rig.device->close_client(rig.client);
  EXPECT_EQ(rig.device->urbs_held(), 0u);
  EXPECT_EQ(rig.device->claim_interface(second, 0), 0);
  EXPECT_EQ(rig.device->submit(second, read(2)), 0);
}

TEST(UsbfsDevice, UnplugEndsEveryUrbAndThenAnswersNoDevice) {
  FaultRule rule;
  rule.on = SimOp::CtrlIn;
  rule.action.kind = FaultActionKind::Timeout;
  Rig rig({rule});
  ASSERT_EQ(rig.device->claim_interface(rig.client, 0), 0);
  ASSERT_EQ(rig.device->submit(rig.client, read(1)), 0);
  ASSERT_EQ(rig.device->submit(rig.client, control(2, {0xC0, 0x75, 0x00, 0x00, 0x01, 0x00, 4, 0}, 4)), 0);
  rig.device->unplug();
  std::vector<uint64_t> ended;
  for (int i = 0; i < 2; ++i) {
    auto outcome = rig.device->reap(rig.client);
    ASSERT_TRUE(std::holds_alternative<UrbDone>(outcome));
    EXPECT_EQ(std::get<UrbDone>(outcome).status, -ESHUTDOWN);
    ended.push_back(std::get<UrbDone>(outcome).id);
  }
  EXPECT_EQ(ended, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(rig.device->reap(rig.client), (std::variant<UrbDone, int>(ENODEV)));
  EXPECT_EQ(rig.device->submit(rig.client, read(3)), ENODEV);
  EXPECT_EQ(rig.device->clear_halt(kIn), ENODEV);
  EXPECT_EQ(rig.device->claim_interface(rig.client, 0), ENODEV);
}

// A read that fails with a transaction error as its board leaves the bus: the other reads in
// flight end the same way, and then the node is gone.
TEST(UsbfsDevice, PulledBoardEndsEveryReadWithATransactionErrorAndThenAnswersNoDevice) {
  FaultRule rule;
  rule.on = SimOp::BulkIn;
  rule.skip = 2;
  rule.count = 1;
  rule.action.kind = FaultActionKind::FaultThenDisconnect;
  Rig rig({rule});
  ASSERT_EQ(rig.device->claim_interface(rig.client, 0), 0);
  for (uint64_t id : {1, 2, 3}) ASSERT_EQ(rig.device->submit(rig.client, read(id)), 0);
  std::vector<uint64_t> ended;
  for (int i = 0; i < 3; ++i) {
    auto outcome = rig.reap();
    ASSERT_TRUE(std::holds_alternative<UrbDone>(outcome));
    EXPECT_EQ(std::get<UrbDone>(outcome).status, -EPROTO);
    ended.push_back(std::get<UrbDone>(outcome).id);
  }
  EXPECT_EQ(ended, (std::vector<uint64_t>{3, 1, 2})) << "the failed read first";
  EXPECT_EQ(rig.device->submit(rig.client, read(4)), ENODEV);
  EXPECT_EQ(rig.device->reap(rig.client), (std::variant<UrbDone, int>(ENODEV)));
}

}  // namespace
}  // namespace zub::sim
