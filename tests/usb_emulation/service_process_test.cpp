// The main job of the real executable on the libusb backend: zubra3-cli started as a user
// would (no backend chosen), its service a child of this harness, which hosts the emulated
// board; the preload library reaches the children through LD_PRELOAD.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "process/cli_process.hpp"
#include "usb_emulation/emulation_test_support.hpp"

namespace zub::test {
namespace {

using process_test::Cli;
using process_test::Outcome;

std::vector<std::string> child_env(const UsbEmulation& emulation) {
  std::vector<std::string> env = emulation.child_environment();
  // A sanitizer build's children load the preload library ahead of the sanitizer runtime.
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* given = std::getenv("ASAN_OPTIONS"); given && *given) asan += std::string(":") + given;
  env.push_back(asan);
  return env;
}

TEST(EmulatedServiceProcess, MainJobRunsOverLibusb) {
  UsbEmulation emulation(sim::SimConfig{{emulated_board("ZUB0001")}, {}}, {}, keep_everything());
  Cli cli(child_env(emulation));
  auto ok = [&](const std::vector<std::string>& args) {
    const Outcome outcome = cli.run(args);
    EXPECT_EQ(outcome.code, 0) << args.front() << ": " << outcome.out << outcome.err;
    return outcome;
  };

  EXPECT_NE(ok({"list"}).out.find("ZUB0001"), std::string::npos);
  ok({"capture", "start"});
  // The board streams in real time; another process can only be asked again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto page = nlohmann::json::parse(ok({"--json", "records", "--limit", "15"}).out, nullptr, false);
    if (page.is_object() && page.value("returned", 0) >= 15) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto status = nlohmann::json::parse(ok({"--json", "status"}).out, nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["capture"]["running"], true);
  EXPECT_EQ(status["device"]["summary"]["serial"], "ZUB0001");
  EXPECT_NE(ok({"records", "--limit", "15"}).out.find("15 shown · ring "), std::string::npos);
  ok({"capture", "stop"});

  const Outcome exported = ok({"export", "--format", "jsonl"});
  const size_t at = exported.out.find("exported to ");
  ASSERT_NE(at, std::string::npos) << exported.out;
  const std::string file = exported.out.substr(at + 12, exported.out.find('\n', at) - at - 12);
  ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file;
  std::ifstream lines(file);
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  EXPECT_GE(count, 15u);
  ok({"service", "stop"});

  // The service reached the board through usbfs: it loaded the capture image and streamed.
  const std::vector<std::string> log = emulation.bus().log_lines();
  EXPECT_FALSE(log_ops(log, "claim", "if=0").empty());
  EXPECT_FALSE(log_ops(log, "bulk-out").empty());
  EXPECT_FALSE(log_ops(log, "stream", "capture").empty());
}

}  // namespace
}  // namespace zub::test
