// The choice of USB backend from the environment: the simulated board with its transfer log,
// or libusb.
#include "cli/usb_backend.hpp"

#include <gtest/gtest.h>

#include "sim/sim_host.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zub::cli {
namespace {

using namespace std::chrono_literals;
using platform::TransferFailure;
using sim::SimHost;
using test::read_lines;
using test::ScopedEnv;
using test::write_file;

// Drops the "T=<ms> " prefix, which depends on the clock.
std::string untimed(const std::string& line) { return line.substr(line.find(' ') + 1); }

// The three variables pick the simulator, point it at a one-board config, and name the file it
// logs every transfer to.
TEST(UsbBackend, SimIsChosenByTheEnvironmentAndLogsEveryTransfer) {
  test::TempDir dir;
  const auto config = dir.path() / "sim.json";
  const auto log = dir.path() / "sim.log";
  write_file(config, R"({"boards": [{"serial": "S9", "logic": "capture", "address": 7}]})");
  ScopedEnv backend("ZUB_USB_BACKEND", "sim");
  ScopedEnv config_env("ZUB_SIM_CONFIG", config.string());
  ScopedEnv log_env("ZUB_SIM_LOG", log.string());

  auto host = make_usb_host();
  ASSERT_NE(dynamic_cast<SimHost*>(host.get()), nullptr);
  const auto records = host->enumerate();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].serial, "S9");
  EXPECT_EQ(records[0].address, 7);
  EXPECT_EQ(host->read_strings(records[0]), (std::pair<std::string, std::string>{"ZUB", "Zubra"}));
  {
    auto device = host->open(records[0]);
    std::vector<uint8_t> reply(4);
    const std::vector<uint8_t> request = {0x80, 0x00, 0xFF, 0x00};
    // The control-out with request 0x7C is accepted, and a control-in on the same request returns
    // all 4 bytes. The bytes read are checked only through the log line below.
    EXPECT_TRUE(device->control_out(0x7C, 1, 0, request, 1500ms).ok());
    const auto in = device->control_in(0x7C, 0, 0, reply, 1500ms);
    EXPECT_EQ(in.length, 4u);
    // Request 0x70 is answered with a stall, which is reported through the result's error rather
    // than thrown.
    EXPECT_EQ(device->control_out(0x70, 0, 0, {}, 500ms).error->failure, TransferFailure::Stall);
    auto out = device->open_bulk(0x01);
    const std::vector<uint8_t> chunk(16, 0xAB);
    out->submit_out(0, chunk);
  }
  // Every line must start with the clock stamp. With the stamp removed, the lines are compared in
  // order, which also shows that opening claims interface 0 and that the bulk write is logged as a
  // stall.
  const auto lines = read_lines(log);
  std::vector<std::string> untimed_lines;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("T=")) << line;
    untimed_lines.push_back(untimed(line));
  }
  const std::vector<std::string> expected = {
      "enum - count=1 -> ok",
      "strings S9 -> ok",
      "open S9 -> ok",
      "claim S9 if=0 -> ok",
      "ctrl-out S9 req=0x7C val=0x0001 idx=0x0000 data=8000ff00 -> ok",
      "ctrl-in S9 req=0x7C val=0x0000 idx=0x0000 len=4 -> ok 8055ffa5",
      "ctrl-out S9 req=0x70 val=0x0000 idx=0x0000 data= -> stall",
      "bulk-out S9 ep=0x01 len=16 -> stall",
      "close S9 -> ok",
  };
  EXPECT_EQ(untimed_lines, expected);
}

// With the variable set to "libusb", make_usb_host returns something other than a SimHost.
TEST(UsbBackend, AnythingElseIsLibusb) {
  ScopedEnv backend("ZUB_USB_BACKEND", "libusb");
  auto host = make_usb_host();
  EXPECT_EQ(dynamic_cast<SimHost*>(host.get()), nullptr);
}

}  // namespace
}  // namespace zub::cli
