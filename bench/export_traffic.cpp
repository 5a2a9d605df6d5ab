// Writes the export benchmark's traffic twice: as cache segment files for the service to adopt,
// and the same USB packets as a LINKTYPE_USB_2_0 pcap (nanosecond stamps) for tshark. The
// traffic is high-speed USB from the generator: SOF every microframe, NAKed interrupt polls on
// one endpoint and 512-byte bulk IN transfers on another, with the board's sync records.
// Usage: bench_export_traffic CACHE_DIR PCAP_FILE [MICROFRAMES (20000)] [SEGMENT_BYTES (64 MiB)]
// Prints the stream's bytes, records and packets.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>   // open
#include <unistd.h>  // close

#include "proto/record_parser.hpp"
#include "store/segment_file.hpp"
#include "support/bench_files.hpp"
#include "support/export_traffic.hpp"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPcapMagicNanoseconds = 0xA1B23C4D;
constexpr uint32_t kLinkTypeUsb20 = 288;
constexpr uint32_t kSnapLength = 65535;
constexpr size_t kStepBytes = 64 * 1024;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

class Output {
 public:
  explicit Output(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  ~Output() { ::close(fd_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::span<const uint8_t> bytes) {
    zub::bench::write_whole(fd_, bytes.data(), bytes.size());
    written_ += bytes.size();
  }
  uint64_t written() const { return written_; }

 private:
  int fd_ = -1;
  uint64_t written_ = 0;
};

// Segment files of at most `segment_bytes`, cut at record boundaries as the cache writer's
// batches fall; the last one stays open-ended like an active segment.
class SegmentWriter {
 public:
  SegmentWriter(fs::path dir, uint64_t segment_bytes) : dir_(std::move(dir)), segment_bytes_(segment_bytes) {}

  void write(std::span<const uint8_t> bytes) {
    if (!file_ || file_->written() + bytes.size() > segment_bytes_) {
      file_.reset();
      file_ = std::make_unique<Output>(dir_ / zub::store::segment_file_name(zub::store::SegmentNo{++count_}));
    }
    file_->write(bytes);
  }

 private:
  fs::path dir_;
  uint64_t segment_bytes_;
  uint64_t count_ = 0;
  std::unique_ptr<Output> file_;
};

// One pcap record per USB packet, stamped with the packet's board time.
class PcapWriter {
 public:
  explicit PcapWriter(const fs::path& path) : file_(path) {
    std::vector<uint8_t> header;
    put_u32(header, kPcapMagicNanoseconds);
    put_u16(header, 2);
    put_u16(header, 4);
    put_u32(header, 0);  // thiszone
    put_u32(header, 0);  // sigfigs
    put_u32(header, kSnapLength);
    put_u32(header, kLinkTypeUsb20);
    file_.write(header);
  }
  ~PcapWriter() { flush(); }
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  void packet(uint64_t ticks, std::span<const uint8_t> bytes) {
    // 60 MHz board ticks: 50/3 ns each.
    const uint64_t ns = ticks / 3 * 50 + ticks % 3 * 50 / 3;
    put_u32(buffer_, static_cast<uint32_t>(ns / 1'000'000'000));
    put_u32(buffer_, static_cast<uint32_t>(ns % 1'000'000'000));
    put_u32(buffer_, static_cast<uint32_t>(bytes.size()));
    put_u32(buffer_, static_cast<uint32_t>(bytes.size()));
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    ++packets_;
    if (buffer_.size() >= (1u << 20)) flush();
  }
  void flush() {
    file_.write(buffer_);
    buffer_.clear();
  }
  uint64_t packets() const { return packets_; }

 private:
  Output file_;
  std::vector<uint8_t> buffer_;
  uint64_t packets_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CACHE_DIR PCAP_FILE [MICROFRAMES] [SEGMENT_BYTES]\n", argv[0]);
    return 2;
  }
  const fs::path cache_dir = argv[1];
  const fs::path pcap_path = argv[2];
  const uint64_t microframes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : zub::bench::kExportMicroframes;
  const uint64_t segment_bytes = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 67'108'864;
  fs::create_directories(cache_dir);

  SegmentWriter segments(cache_dir, segment_bytes);
  PcapWriter pcap(pcap_path);
  zub::proto::RecordParser parser(zub::proto::ParserOptions{true, false, true});
  std::vector<zub::proto::CaptureRecord> records;
  uint64_t stream_bytes = 0;
  uint64_t record_count = 0;
  const auto take = [&](const std::vector<zub::proto::CaptureRecord>& list) {
    for (const zub::proto::CaptureRecord& record : list) {
      ++record_count;
      const zub::proto::Transaction* t = record.if_transaction();
      if (t == nullptr) continue;
      for (const zub::proto::TransactionPacket& packet : t->packets) {
        if (const auto bytes = record.payload(packet)) pcap.packet(packet.ts.value_or(0), *bytes);
      }
    }
  };
  zub::bench::generate_export_traffic(microframes, kStepBytes, [&](std::span<const uint8_t> piece) {
    segments.write(piece);
    stream_bytes += piece.size();
    records.clear();
    parser.parse(piece, records);
    take(records);
  });
  records.clear();
  parser.finish(records);
  take(records);
  pcap.flush();
  std::printf("stream_bytes %llu records %llu packets %llu\n", static_cast<unsigned long long>(stream_bytes),
              static_cast<unsigned long long>(record_count), static_cast<unsigned long long>(pcap.packets()));
  return 0;
}
