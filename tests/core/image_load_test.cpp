// The capture image load as the simulated board sees it: the exact transfers, the size
// announcement, the chunking, the configuration wait on a test clock, and its failures.
#include "core/image_load.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/board_test_support.hpp"
#include "core/image_store.hpp"
#include "sim/image_format.hpp"
#include "support/expect_core_error.hpp"

namespace zub::core {
namespace {

using namespace std::chrono_literals;
using sim::FaultActionKind;
using sim::SimOp;
using test::action;
using test::fault;
using test::log_ops;
using test::SimBoardFixture;

// Feeds load_capture_image either the built-in capture image or a generated image of a chosen size
// with the capture header, and follows the load through the simulated board's log. The log shows
// the capture-off write, SET_MODE 2, the 0x73 size announcement, 4096-byte bulk chunks, 0x75
// status polls, FINISH_CONFIG 0x74, SET_MODE 1 and a closing identity read. ops strips time and
// serial from log lines so that whole sequences compare as text. Board settings and fault rules
// make configuration hang, status queries fail or single transfers stall, and each test checks
// which failures end the load and with what error.
std::vector<uint8_t> capture_image(size_t size) { return sim::make_logic_image(sim::capture_image_header(), size); }

// The ops of the log without time and serial: "ctrl-out req=0x79 val=0x0002 ... -> ok".
std::vector<std::string> ops(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Example: for "t ctrl-out ZUB0001 req=... -> ok", op starts after the first space, fields
    // marks the end of the op word and serial_end the space after the serial, giving "ctrl-out"
    // followed by " req=... -> ok".
    const size_t op = line.find(' ') + 1;
    const size_t fields = line.find(' ', op);
    const size_t serial_end = line.find(' ', fields + 1);
    out.push_back(line.substr(op, fields - op) + line.substr(serial_end));
  }
  return out;
}

TEST(LoadCaptureImage, BuiltInImageLoadsWithTheExactTransferSequence) {
  SimBoardFixture sim(test::sim_board("ZUB0001"));
  Board& board = sim.open();
  WipedImage image(take_builtin_image(AssetKind::CaptureImage));
  const HardwareIdentity id = load_capture_image(board, image.bytes());
  EXPECT_EQ(identity_text(id), "board=0x55 logic=0x12 magic=0xA5 win=5AA5/0x01 module=4302/0x00 scratch=ok");

  const auto seq = ops(sim.log());
  ASSERT_GE(seq.size(), 25u);
  // The capture-off write comes before SET_MODE 2. The announcement for 70000 bytes, 0x011170,
  // splits into val=0x1170 for the low 16 bits and the top byte 0x01 in the high byte of idx.
  EXPECT_EQ(seq[0], "ctrl-out req=0x7C val=0x0000 idx=0x0000 data=08e20900 -> ok");
  EXPECT_EQ(seq[1], "ctrl-out req=0x79 val=0x0002 idx=0x0000 data= -> ok");
  EXPECT_EQ(seq[2], "ctrl-out req=0x73 val=0x1170 idx=0x0100 data= -> ok");
  // 70000 bytes = 17 × 4096 + 368, so seventeen full chunks come before the final 368-byte one.
  for (size_t i = 0; i < 17; ++i) EXPECT_EQ(seq[3 + i], "bulk-out ep=0x01 len=4096 -> ok 4096 bytes") << i;
  EXPECT_EQ(seq[20], "bulk-out ep=0x01 len=368 -> ok 368 bytes");
  // Configured after the board's 100 ms: the query at once, after 50 ms, and after 100 ms.
  size_t at = 21;
  while (seq[at].starts_with("ctrl-in req=0x75 val=0x0000 idx=0x0000") && seq[at].ends_with("ok 0000")) ++at;
  // The board takes 100 ms to configure, so the polls at 0 and 50 ms read 0000 and the third poll,
  // at position 23, reads the configured bits.
  EXPECT_EQ(at, 23u);
  EXPECT_EQ(seq[at], "ctrl-in req=0x75 val=0x0000 idx=0x0000 len=2 -> ok 0300");
  EXPECT_EQ(seq[at + 1], "ctrl-out req=0x74 val=0x0000 idx=0x0000 data= -> ok");
  EXPECT_EQ(seq[at + 2], "ctrl-out req=0x79 val=0x0001 idx=0x0000 data= -> ok");
  // One identity read follows: 12 OUTs and 5 INs.
  EXPECT_EQ(seq.size(), at + 3 + 17);
  EXPECT_EQ(sim.clock().sleeps()[sim.clock().sleeps().size() - 1], 200ms) << "the pause before SET_MODE 1";
}

TEST(LoadCaptureImage, SizeAnnouncementAndChunks) {
  struct Case {
    size_t size;
    const char* announce;
    size_t full_chunks;
    size_t last_chunk;
  };
  // Each case traces the 24-bit size. 10000 = 0x2710 gives two chunks plus 1808 bytes. 16777215 =
  // 0xFFFFFF, the largest size, fills val with 0xFFFF and the top byte of idx, and makes 4095 full
  // chunks plus 4095 bytes, so no chunk of exactly 4096 closes it.
  const Case cases[] = {
      {10000, "val=0x2710 idx=0x0000", 2, 1808},
      {70000, "val=0x1170 idx=0x0100", 17, 368},
      {16777215, "val=0xFFFF idx=0xFF00", 4095, 4095},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    SimBoardFixture sim(test::sim_board("ZUB0001"));
    Board& board = sim.open();
    const auto image = capture_image(c.size);
    EXPECT_TRUE(is_capture_identity(load_capture_image(board, image)));
    const auto announce = log_ops(sim.log(), "ctrl-out", "req=0x73");
    ASSERT_EQ(announce.size(), 1u);
    EXPECT_NE(announce[0].find(c.announce), std::string::npos) << announce[0];
    EXPECT_EQ(sim.count("bulk-out", "len=4096 -> ok"), c.full_chunks);
    EXPECT_EQ(sim.count("bulk-out"), c.full_chunks + 1);
    EXPECT_EQ(sim.count("bulk-out", fmt::format("len={} -> ok", c.last_chunk)), c.last_chunk == 4096 ? 0u : 1u);
    const auto model = sim.host().board_model_for_test("ZUB0001");
    // The board model must have received every byte in order, so the chunking neither loses nor
    // repeats data.
    EXPECT_EQ(model->download()->received, image);
  }
}

TEST(LoadCaptureImage, SizeLimitsAreCheckedAroundPreparation) {
  SimBoardFixture sim(test::sim_board("ZUB0001"));
  Board& board = sim.open();
  EXPECT_CORE_ERROR(load_capture_image(board, {}), base::ErrorKind::Config, "empty image");
  // An empty image is refused before any transfer, not even the capture-off write.
  EXPECT_TRUE(sim.log().empty()) << "nothing sent for an empty image";

  const std::vector<uint8_t> too_large(size_t{1} << 24, 0);
  EXPECT_CORE_ERROR(load_capture_image(board, too_large), base::ErrorKind::Config,
                    "image is larger than the 24-bit limit");
  // 1 << 24 is one past the largest 24-bit size, 0xFFFFFF. It is refused only after SET_MODE 2 has
  // gone out, but before any announcement or chunk.
  EXPECT_EQ(sim.count("ctrl-out", "req=0x79 val=0x0002"), 1u) << "the board is already preparing";
  EXPECT_EQ(sim.count("ctrl-out", "req=0x73"), 0u);
  EXPECT_EQ(sim.count("bulk-out"), 0u);
}

TEST(LoadCaptureImage, ConfigurationThatNeverCompletesTimesOutAfterTenSeconds) {
  auto config = test::sim_board("ZUB0001");
  config.config = "never";
  SimBoardFixture sim(config);
  Board& board = sim.open();
  const auto image = capture_image(10000);
  const auto before = sim.clock().elapsed();
  EXPECT_CORE_ERROR(load_capture_image(board, image), base::ErrorKind::Timeout,
                    "hardware configuration did not complete within 10 s");
  EXPECT_EQ(sim.clock().elapsed() - before, 10s);
  // At once, then every 50 ms up to and including the deadline.
  EXPECT_EQ(sim.count("ctrl-in", "req=0x75 val=0x0000 idx=0x0000"), 201u);
  EXPECT_EQ(sim.count("ctrl-out", "req=0x74"), 0u);
}

TEST(LoadCaptureImage, InvalidImageNeverConfigures) {
  SimBoardFixture sim(test::sim_board("ZUB0001"));
  Board& board = sim.open();
  auto image = capture_image(10000);
  // A damaged image is sent in full, but the board never reports configured, so the failure shows
  // only as the same ten-second timeout.
  image[5000] ^= 0xFF;  // the CRC no longer matches
  EXPECT_CORE_ERROR(load_capture_image(board, image), base::ErrorKind::Timeout,
                    "hardware configuration did not complete within 10 s");
}

TEST(LoadCaptureImage, StatusErrorsDuringTheWaitAreIgnored) {
  // Errors for the first 3 s (60 polls; a failing query is asked twice), then the bits.
  auto rule = fault(SimOp::CtrlIn, 0x75, action(FaultActionKind::Fault), 120);
  rule.index = 0;
  SimBoardFixture sim(test::sim_board("ZUB0001"), {rule});
  Board& board = sim.open();
  const auto image = capture_image(10000);
  EXPECT_TRUE(is_capture_identity(load_capture_image(board, image)));
  EXPECT_EQ(sim.count("ctrl-in", "idx=0x0000 len=2 -> fault"), 120u);
}

TEST(LoadCaptureImage, FailedCaptureOffWriteDoesNotStopTheLoad) {
  SimBoardFixture sim(test::sim_board("ZUB0001"), {fault(SimOp::CtrlOut, 0x7C, action(FaultActionKind::Stall), 2)});
  Board& board = sim.open();
  const auto image = capture_image(10000);
  EXPECT_TRUE(is_capture_identity(load_capture_image(board, image)));
  // Both sends of the capture-off write stall, and the load still goes on to the capture identity.
  EXPECT_EQ(sim.count("ctrl-out", "req=0x7C val=0x0000 idx=0x0000 data=08e20900 -> stall"), 2u);
}

TEST(LoadCaptureImage, TransferFailuresEndTheLoad) {
  struct Case {
    const char* name;
    sim::FaultRule rule;
    base::ErrorKind kind;
    const char* message;
  };
  // The numbers after each action are how many matching transfers fault and, where given, how many
  // pass first. The timeout hits the second chunk, while the short send and both stalls hit the
  // first match, so a single stall of SET_MODE or FINISH_CONFIG already ends the load.
  const Case cases[] = {
      {"timed-out chunk", fault(SimOp::BulkOut, std::nullopt, action(FaultActionKind::Timeout), 1, 1),
       base::ErrorKind::Timeout, "image bulk write: transfer timed out"},
      {"short chunk", fault(SimOp::BulkOut, std::nullopt, action(FaultActionKind::Short, 100), 1), base::ErrorKind::Usb,
       "image bulk write: sent 100 of 4096 bytes"},
      {"stalled SET_MODE", fault(SimOp::CtrlOut, 0x79, action(FaultActionKind::Stall), 1), base::ErrorKind::Protocol,
       "vendor request 0x79: endpoint stalled"},
      {"stalled FINISH_CONFIG", fault(SimOp::CtrlOut, 0x74, action(FaultActionKind::Stall), 1),
       base::ErrorKind::Protocol, "vendor request 0x74: endpoint stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimBoardFixture sim(test::sim_board("ZUB0001"), {c.rule});
    Board& board = sim.open();
    const auto image = capture_image(10000);
    EXPECT_CORE_ERROR(load_capture_image(board, image), c.kind, c.message);
  }
}

TEST(LoadCaptureImage, IdentityThatNeverAppearsFailsTheLoad) {
  auto config = test::sim_board("ZUB0001");
  config.identity_after_load = "none";
  SimBoardFixture sim(config);
  Board& board = sim.open();
  const auto image = capture_image(10000);
  try {
    load_capture_image(board, image);
    ADD_FAILURE() << "expected a failure";
  } catch (const base::CoreError& error) {
    EXPECT_EQ(error.kind(), base::ErrorKind::Protocol);
    // Only the start of the message is checked, because its tail carries the last identity read.
    EXPECT_TRUE(error.message().starts_with("hardware did not present the capture identity")) << error.message();
  }
}

}  // namespace
}  // namespace zub::core
