// Seeded generator of realistic high-speed USB capture traffic.
#include "traffic/traffic_generator.hpp"

#include <algorithm>

#include "proto/names.hpp"
#include "proto/stream_format.hpp"

namespace zub::traffic {

namespace {

using proto::RecordKind;

// USB PID bytes: the 4-bit PID with its complement in the high nibble.
constexpr uint8_t kPidOut = 0xE1;
constexpr uint8_t kPidIn = 0x69;
constexpr uint8_t kPidSof = 0xA5;
constexpr uint8_t kPidSetup = 0x2D;
constexpr uint8_t kPidData0 = 0xC3;
constexpr uint8_t kPidData1 = 0x4B;
constexpr uint8_t kPidAck = 0xD2;
constexpr uint8_t kPidNak = 0x5A;
constexpr uint8_t kPidStall = 0x1E;
constexpr uint8_t kPidNyet = 0x96;
constexpr uint8_t kPidPing = 0xB4;

constexpr uint8_t kRespAck = 1;
constexpr uint8_t kRespNak = 2;
constexpr uint8_t kRespStall = 3;
constexpr uint8_t kRespNyet = 4;

constexpr size_t kBulkPacket = 512;
constexpr size_t kPoolSize = 8192;
constexpr uint64_t kDefaultStartTicks = uint64_t{1} << 40;
// Activities are not started when less than this is left of the microframe.
constexpr uint64_t kMinActivityTicks = 700;

uint8_t pid_for(uint8_t code) {
  switch (code) {
    case proto::kCodeOut: return kPidOut;
    case proto::kCodeIn: return kPidIn;
    case proto::kCodeSetup: return kPidSetup;
    case proto::kCodePing: return kPidPing;
    case proto::kCodeData0: return kPidData0;
    case proto::kCodeData1: return kPidData1;
    case proto::kCodeAck: return kPidAck;
    case proto::kCodeNak: return kPidNak;
    case proto::kCodeStall: return kPidStall;
    case proto::kCodeNyet: return kPidNyet;
    default: return 0;
  }
}

// Wire time of a packet at high speed: sync, bytes and end of packet, about a tick a byte.
uint64_t wire_ticks(size_t len) { return 4 + len + 1; }

}  // namespace

TrafficGenerator::TrafficGenerator(const TrafficOptions& options)
    : options_(options), rng_(options.seed), pool_(kPoolSize) {
  now_ = options_.start_ticks != 0 ? options_.start_ticks : kDefaultStartTicks + (rng_.next() & 0xFFFFFFF);
  now_ &= proto::kTs56Mask;
  next_sof_ = now_;
  next_sync_ = now_;
  for (uint8_t& b : pool_) b = static_cast<uint8_t>(rng_.next());
  endpoints_ = {{3, 1, false}, {3, 2, false}, {3, 3, false}, {5, 1, false}, {3, 0, false}};
  frame_ = static_cast<uint16_t>(rng_.below(2048));
}

Filler TrafficGenerator::filler() {
  if (!options_.scramble_ignored) return {};
  uint64_t r = rng_.next();
  return {static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8)};
}

uint64_t TrafficGenerator::stream_pos(const Bytes& out) const noexcept { return offset_ + (out.size() - out_base_); }

void TrafficGenerator::begin_record(Bytes& out) { record_start_ = stream_pos(out); }

void TrafficGenerator::end_record(Bytes& out, RecordKind kind) {
  if (oracle_ == nullptr) return;
  oracle_->push_back({kind, record_start_, static_cast<uint32_t>(stream_pos(out) - record_start_)});
}

void TrafficGenerator::begin_output(Bytes& out) {
  out_base_ = out.size();
  if (!started_) {
    started_ = true;
    if (options_.lead_in) lead_in(out);
  }
}

void TrafficGenerator::end_output(Bytes& out) {
  offset_ += out.size() - out_base_;
  out_base_ = out.size();
}

void TrafficGenerator::generate(Bytes& out, size_t min_bytes) {
  const size_t target = out.size() + min_bytes;
  begin_output(out);
  while (out.size() < target) step(out);
  end_output(out);
}

bool TrafficGenerator::generate_until(Bytes& out, uint64_t until, size_t max_bytes) {
  const size_t limit = out.size() + std::min(max_bytes, SIZE_MAX - out.size());
  begin_output(out);
  while (next_frame_end() <= until && out.size() < limit) step(out);
  end_output(out);
  return next_frame_end() > until;
}

uint64_t TrafficGenerator::skip_to(uint64_t until) {
  const uint64_t from = std::max(now_, next_sof_);
  if (until <= from) return 0;
  const uint64_t frames = (until - from) / kTicksPerMicroframe;
  if (frames == 0) return 0;
  // The frame number moves on every eighth microframe, as it does at each step.
  frame_ = static_cast<uint16_t>((frame_ + (microframe_ % 8 + frames) / 8) & 0x7FF);
  microframe_ += frames;
  next_sof_ = now_ = from + frames * kTicksPerMicroframe;
  resync_ = true;
  const uint64_t load = options_.bytes_per_second;
  return frames / kMicroframesPerSecond * load + frames % kMicroframesPerSecond * load / kMicroframesPerSecond;
}

void TrafficGenerator::io_edge(Bytes& out, uint64_t ts56, uint8_t lines, uint8_t usage) {
  begin_output(out);
  begin_record(out);
  append_io(out, ts56 & proto::kTs56Mask, lines, usage, filler());
  end_record(out, RecordKind::Io);
  end_output(out);
}

void TrafficGenerator::next_chunk(Bytes& out, size_t size) {
  size_t avail = backlog_.size() - backlog_pos_;
  if (avail < size) {
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(backlog_pos_));
    backlog_pos_ = 0;
    generate(backlog_, size - avail);
  }
  auto first = backlog_.begin() + static_cast<std::ptrdiff_t>(backlog_pos_);
  out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(size));
  backlog_pos_ += size;
}

void TrafficGenerator::lead_in(Bytes& out) {
  for (int i = 0; i < 4; ++i) {
    sync(out);
    now_ += 16;
  }
  const uint8_t ids[] = {1, 5, 9, proto::kBusEventSpeed};
  for (uint8_t id : ids) {
    hostile(out);
    begin_record(out);
    append_bus(out, ts24(), id, 0, id == 1 ? 1 : 0, usage_, filler());
    end_record(out, RecordKind::Bus);
    now_ += 120;
  }
  next_sync_ = now_ + options_.sync_interval;
}

void TrafficGenerator::sync(Bytes& out) {
  hostile(out);
  begin_record(out);
  uint32_t hdr = options_.scramble_ignored ? static_cast<uint32_t>(rng_.next() & 0xFFFFFF) : ts24();
  append_sync(out, now_, usage_, hdr, filler());
  end_record(out, RecordKind::Sync);
}

void TrafficGenerator::sof(Bytes& out) {
  hostile(out);
  begin_record(out);
  const uint8_t bytes[3] = {kPidSof, static_cast<uint8_t>(frame_), static_cast<uint8_t>((frame_ >> 8) & 0x07)};
  PacketPlan packet{proto::kCodeSof, ts24(), bytes};
  GroupHeader header;
  header.type = proto::kTypeSof;
  header.usage = usage_;
  if (options_.scramble_ignored) header.b9_10 = static_cast<uint16_t>(rng_.next());
  append_group(out, header, {&packet, 1}, filler());
  end_record(out, RecordKind::Transaction);
  now_ += wire_ticks(3) + 16;
}

// One microframe: SOF, the events due, then transactions until the next SOF, or at a bus
// load until the microframe's share of it is out, the bus idle for the rest.
void TrafficGenerator::step(Bytes& out) {
  now_ = std::max(now_, next_sof_);
  uint64_t frame_end = now_ + kTicksPerMicroframe;
  next_sof_ = frame_end;
  const size_t frame_start = out.size();
  if (resync_) {
    // Ahead of the SOF, at its time: the SOF's stamp widens against it.
    resync_ = false;
    sync(out);
    next_sync_ = now_ + options_.sync_interval;
  }
  sof(out);
  if (++microframe_ % 8 == 0) frame_ = (frame_ + 1) & 0x7FF;
  if (now_ >= next_sync_) {
    sync(out);
    next_sync_ += options_.sync_interval;
    if (next_sync_ <= now_) next_sync_ = now_ + options_.sync_interval;
    now_ += 24;
  }
  microframe_events(out);
  const bool paced = options_.bytes_per_second != 0;
  if (paced) load_credit_ = std::min<int64_t>(load_credit_, 0) + static_cast<int64_t>(options_.bytes_per_second);
  const auto share_left = [&] {
    return !paced ||
           load_credit_ > static_cast<int64_t>((out.size() - frame_start) * kMicroframesPerSecond);
  };
  while (now_ + kMinActivityTicks < frame_end && share_left()) activity(out, frame_end);
  if (paced) load_credit_ -= static_cast<int64_t>((out.size() - frame_start) * kMicroframesPerSecond);
}

void TrafficGenerator::microframe_events(Bytes& out) {
  // The buffer fill level wanders at a low level, as with a host that keeps up.
  usage_ = static_cast<uint8_t>(rng_.below(5));
  if (chance(options_.io_edge_rate)) {
    uint8_t line = static_cast<uint8_t>(rng_.below(2));
    io_lines_ = static_cast<uint8_t>((io_lines_ ^ (1u << line)) & 0x03);
    hostile(out);
    begin_record(out);
    append_io(out, now_, static_cast<uint8_t>(io_lines_ | (4u << line)), usage_, filler());
    end_record(out, RecordKind::Io);
    now_ += 24;
  }
  if (chance(options_.bus_event_rate)) {
    const uint8_t ids[] = {3, 5, 7, 8};
    hostile(out);
    begin_record(out);
    append_bus(out, ts24(), ids[rng_.below(4)], static_cast<uint8_t>(rng_.below(4)),
               static_cast<uint16_t>(rng_.next()), usage_, filler());
    end_record(out, RecordKind::Bus);
    now_ += 24;
  }
  if (chance(options_.overflow_rate)) {
    usage_ = static_cast<uint8_t>(60 + rng_.below(5));
    uint64_t r = rng_.next();
    const uint8_t gap[4] = {static_cast<uint8_t>(r >> 32), static_cast<uint8_t>(r >> 40),
                            static_cast<uint8_t>(r >> 48), static_cast<uint8_t>(r >> 56)};
    hostile(out);
    begin_record(out);
    append_overflow(out, static_cast<uint8_t>(1u << rng_.below(8)), static_cast<uint32_t>(r & 0xFFFF), gap,
                    usage_, filler());
    end_record(out, RecordKind::Overflow);
    hostile(out);
    begin_record(out);
    append_dropped(out, static_cast<uint8_t>(rng_.below(16)), 1 + rng_.below(5000), usage_, filler());
    end_record(out, RecordKind::Dropped);
    now_ += 48;
  }
}

void TrafficGenerator::activity(Bytes& out, uint64_t frame_end) {
  const TrafficOptions& o = options_;
  // At a bus load the idle time is what the load leaves, not a pick of the mix.
  const uint32_t idle = o.bytes_per_second != 0 ? 0 : o.weight_idle;
  uint32_t weights[] = {o.weight_in_nak, o.weight_in_data, o.weight_out,      o.weight_control,
                        o.weight_stall,  o.weight_one_group, idle};
  uint32_t total = 0;
  for (uint32_t w : weights) total += w;
  if (total == 0) {
    now_ = frame_end;
    return;
  }
  uint32_t pick = rng_.below(total);
  size_t choice = 0;
  while (pick >= weights[choice]) pick -= weights[choice++];
  Endpoint& bulk_in = endpoints_[0];
  Endpoint& bulk_out = endpoints_[1];
  switch (choice) {
    case 0: {  // an IN poll on a bulk or interrupt endpoint with nothing to send
      Endpoint& dev = endpoints_[o.nak_polls_one_endpoint || rng_.below(2) == 0 ? 2 : 3];
      transaction(out, proto::kTypeIn, dev, proto::kCodeIn, -1, 0, proto::kCodeNak, kRespNak);
      break;
    }
    case 1: {
      uint8_t data = bulk_in.toggle ? proto::kCodeData1 : proto::kCodeData0;
      bulk_in.toggle = !bulk_in.toggle;
      transaction(out, proto::kTypeIn, bulk_in, proto::kCodeIn, data, kBulkPacket, proto::kCodeAck, kRespAck);
      break;
    }
    case 2: {  // high-speed OUT flow control: PING until the device has room, then OUT/NYET
      if (rng_.below(10) < 3) {
        transaction(out, proto::kTypePing, bulk_out, proto::kCodePing, -1, 0, proto::kCodeNak, kRespNak);
        break;
      }
      transaction(out, proto::kTypePing, bulk_out, proto::kCodePing, -1, 0, proto::kCodeAck, kRespAck);
      uint8_t data = bulk_out.toggle ? proto::kCodeData1 : proto::kCodeData0;
      bulk_out.toggle = !bulk_out.toggle;
      bool nyet = rng_.below(2) == 0;
      transaction(out, proto::kTypeOut, bulk_out, proto::kCodeOut, data, kBulkPacket,
                  nyet ? proto::kCodeNyet : proto::kCodeAck, nyet ? kRespNyet : kRespAck);
      break;
    }
    case 3: {  // GET_DESCRIPTOR(device): setup, 18-byte IN data stage, zero-length OUT status
      Endpoint& ctrl = endpoints_[4];
      transaction(out, proto::kTypeSetup, ctrl, proto::kCodeSetup, proto::kCodeData0, 8, proto::kCodeAck, kRespAck);
      transaction(out, proto::kTypeIn, ctrl, proto::kCodeIn, proto::kCodeData1, 18, proto::kCodeAck, kRespAck);
      transaction(out, proto::kTypeOut, ctrl, proto::kCodeOut, proto::kCodeData1, 0, proto::kCodeAck, kRespAck);
      break;
    }
    case 4:
      transaction(out, proto::kTypeIn, endpoints_[3], proto::kCodeIn, -1, 0, proto::kCodeStall, kRespStall);
      break;
    case 5: {  // a whole transaction in one group never opens or merges
      hostile(out);
      begin_record(out);
      const Endpoint& dev = endpoints_[2];
      const uint8_t token[3] = {kPidIn, static_cast<uint8_t>(dev.addr | (dev.ep << 7)),
                                static_cast<uint8_t>(dev.ep >> 1)};
      std::span<const uint8_t> data = packet_bytes(kPidData0, 64);
      std::vector<uint8_t> data_copy(data.begin(), data.end());
      const uint8_t ack[1] = {kPidAck};
      uint32_t t0 = ts24();
      uint32_t t1 = static_cast<uint32_t>((now_ + 24) & 0xFFFFFF);
      uint32_t t2 = static_cast<uint32_t>((now_ + 110) & 0xFFFFFF);
      PacketPlan packets[3] = {{proto::kCodeIn, t0, token}, {proto::kCodeData0, t1, data_copy}, {proto::kCodeAck, t2, ack}};
      GroupHeader header;
      header.type = proto::kTypeIn;
      header.resp = kRespAck;
      header.len_nz = true;
      header.addr = dev.addr;
      header.ep = dev.ep;
      header.usage = usage_;
      append_group(out, header, packets, filler());
      end_record(out, RecordKind::Transaction);
      now_ += 140;
      break;
    }
    default:
      now_ = frame_end;
      break;
  }
}

std::span<const uint8_t> TrafficGenerator::packet_bytes(uint8_t pid, size_t payload) {
  scratch_.resize(payload + 3);
  scratch_[0] = pid;
  size_t from = rng_.below(static_cast<uint32_t>(kPoolSize - std::min(payload, kPoolSize - 1)));
  std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(from), std::min(payload, kPoolSize - from),
              scratch_.begin() + 1);
  // The CRC16 is left zero: the host never checks it.
  scratch_[payload + 1] = 0;
  scratch_[payload + 2] = 0;
  return scratch_;
}

void TrafficGenerator::transaction(Bytes& out, uint8_t type, const Endpoint& dev, uint8_t token_code,
                                   int data_code, size_t data_size, int handshake_code, uint8_t resp) {
  hostile(out);
  begin_record(out);
  GroupHeader header;
  header.type = type;
  header.addr = dev.addr;
  header.ep = dev.ep;
  header.usage = usage_;
  if (options_.scramble_ignored) header.b9_10 = static_cast<uint16_t>(rng_.next());

  // The token opens the transaction; the CRC5 bits are left zero.
  const uint8_t token[3] = {pid_for(token_code), static_cast<uint8_t>(dev.addr | (dev.ep << 7)),
                            static_cast<uint8_t>(dev.ep >> 1)};
  PacketPlan packet{token_code, ts24(), token};
  header.incomplete = true;
  append_group(out, header, {&packet, 1}, filler());
  now_ += wire_ticks(3) + 8 + rng_.below(17);
  header.incomplete = false;

  if (data_code >= 0) {
    uint8_t code = static_cast<uint8_t>(data_code);
    std::span<const uint8_t> bytes = packet_bytes(pid_for(code), data_size);
    PacketPlan data{code, ts24(), bytes};
    data.crc_err = chance(options_.crc_error_rate);
    GroupHeader dh = header;
    dh.len_nz = data_size != 0;
    dh.crc_err = data.crc_err;
    append_group(out, dh, {&data, 1}, filler());
    now_ += wire_ticks(bytes.size()) + 8 + rng_.below(17);
  }
  if (handshake_code >= 0) {
    uint8_t code = static_cast<uint8_t>(handshake_code);
    const uint8_t pid[1] = {pid_for(code)};
    PacketPlan hs{code, ts24(), pid};
    GroupHeader hh = header;
    hh.resp = resp;
    append_group(out, hh, {&hs, 1}, filler());
    now_ += wire_ticks(1) + 8 + rng_.below(17);
  }
  end_record(out, RecordKind::Transaction);
}

// Hostile bytes keep the stream 4-byte aligned: the host searches for records in 4-byte
// steps, so a misaligned stream could never be found again.
void TrafficGenerator::hostile(Bytes& out) {
  const TrafficOptions& o = options_;
  if ((o.junk_rate | o.truncate_rate | o.oversize_rate | o.random_rate | o.unknown_rate) == 0) return;
  if (chance(o.junk_rate)) {
    for (uint32_t n = 1 + rng_.below(4); n != 0; --n) append_junk_word(out);
  }
  if (chance(o.truncate_rate)) {
    // A record cut at a 4-byte boundary before its end.
    Bytes record;
    if (rng_.below(2) == 0) {
      append_sync(record, now_, usage_, ts24());
    } else {
      const uint8_t pid[1] = {kPidNak};
      PacketPlan packet{proto::kCodeNak, ts24(), pid};
      GroupHeader header;
      header.resp = kRespNak;
      append_group(record, header, {&packet, 1});
    }
    size_t keep = 4 * (1 + rng_.below(static_cast<uint32_t>(record.size() / 4 - 1)));
    out.insert(out.end(), record.begin(), record.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  if (chance(o.oversize_rate)) {
    uint16_t len = static_cast<uint16_t>(proto::kMaxBodyLen + 1 + rng_.below(60000));
    if (rng_.below(2) == 0) {
      // An event header claiming a body beyond the limit (8 bytes with its padding).
      append_raw_record(out, static_cast<uint8_t>(proto::kTypeSync + rng_.below(5)), ts24(), {}, {}, len);
    } else {
      // A group whose only packet claims more than the packet limit.
      const uint8_t bytes[8] = {};
      GroupHeader header;
      Bytes group;
      PacketPlan packet{proto::kCodeData0, ts24(), bytes};
      append_group(group, header, {&packet, 1});
      group[12 + 4] = static_cast<uint8_t>(len);
      group[12 + 5] = static_cast<uint8_t>(len >> 8);
      out.insert(out.end(), group.begin(), group.end());
    }
  }
  if (chance(o.random_rate)) {
    for (uint32_t n = 1 + rng_.below(16); n != 0; --n) {
      uint32_t word = static_cast<uint32_t>(rng_.next());
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
  }
  if (chance(o.unknown_rate)) {
    begin_record(out);
    uint8_t type = static_cast<uint8_t>(1 + rng_.below(0x9F));
    std::span<const uint8_t> body(pool_.data(), rng_.below(41));
    append_raw_record(out, type, ts24(), body, filler());
    end_record(out, RecordKind::Unknown);
  }
}

}  // namespace zub::traffic
