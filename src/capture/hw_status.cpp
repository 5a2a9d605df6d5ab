// Hardware status and counter reads.
#include "capture/hw_status.hpp"

#include <span>
#include <vector>

#include "base/core_error.hpp"
#include "capture/hw_registers.hpp"
#include "core/registers.hpp"

namespace zub::capture {

namespace {

// Assembles four bytes as little-endian, bytes[0] lowest: {0x10, 0x00, 0x01, 0x00} gives
// 0x00010010, or 65552. The span must hold at least four bytes.
uint32_t le32(std::span<const uint8_t> bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

}  // namespace

HardwareStatus read_hardware_status(core::Board& board) {
  HardwareStatus out;
  // The reads run in this order, and any one but AUX_STATUS throws out of the function, so no
  // partly filled status is returned.
  out.control = core::read_indirect_byte(board, kCaptureCtrl);
  out.status = core::read_indirect_byte(board, kCaptureStatus);
  // The auxiliary byte is informational: a failed read leaves it invalid, not the status.
  try {
    out.aux = core::read_indirect_byte(board, kAuxStatus);
    out.aux_valid = true;
  } catch (const base::CoreError&) {
    out.aux_valid = false;
  }
  // Bit 7 of PHY_SPEED is dropped, so 0xC8 and 0x48 both give 0x48.
  out.phy_code = core::read_indirect_byte(board, kPhySpeed) & 0x7F;
  out.phy_status = core::read_indirect_byte(board, kPhyStatus);

  // status_bits[i] is bit i of status, e.g. status 0x41 sets entries 0 and 6.
  for (size_t bit = 0; bit < out.status_bits.size(); ++bit) out.status_bits[bit] = (out.status >> bit) & 1;
  out.io_levels = {(out.status & kStatusIo0) != 0, (out.status & kStatusIo1) != 0};
  // When the AUX read failed, aux keeps its 0, so aux_low is 0 too, while aux_bit2 is also tied to
  // aux_valid.
  out.aux_low = out.aux & 0x03;
  out.aux_bit2 = out.aux_valid && (out.aux & 0x04);
  return out;
}

HardwareCounters read_hardware_counters(core::Board& board) {
  HardwareCounters out;
  // The packet and byte counters come from one batch: bytes 0..3 are packets and 4..7 are bytes.
  const auto packets_bytes = core::read_batch(board, {kPacketCount, 0x35, 0x36, 0x37, kByteCount, 0x39, 0x3A, 0x3B});
  const auto drops = core::read_batch(board, {kDropCount, 0x45, 0x46, 0x47});
  const auto seq = core::read_batch(board, {kSeqCount, 0x51, 0x52, 0x53});
  // Block layout: bytes 0..3 capture_packets, 4..7 sdram_drops, 8..9 events, all little-endian.
  const auto block = core::read_indirect(board, kHwCounters, kHwCounterBytes);
  out.packets = le32(std::span(packets_bytes).first(4));
  out.bytes = le32(std::span(packets_bytes).subspan(4, 4));
  out.drops = le32(drops);
  out.seq = le32(seq);
  out.capture_packets = le32(std::span(block).first(4));
  out.sdram_drops = le32(std::span(block).subspan(4, 4));
  out.events = static_cast<uint16_t>(block[8] | block[9] << 8);
  return out;
}

// nlohmann's default object keeps keys sorted, so the output order is alphabetical, not this
// listing's order.
nlohmann::json hardware_counters_json(const HardwareCounters& counters) {
  return nlohmann::json{
      {"packets", counters.packets},
      {"bytes", counters.bytes},
      {"drops", counters.drops},
      {"seq", counters.seq},
      {"capture_packets", counters.capture_packets},
      {"sdram_drops", counters.sdram_drops},
      {"events", counters.events},
  };
}

}  // namespace zub::capture
