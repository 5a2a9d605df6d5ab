// Segment file names, the system's file operations for segment files and their notes.
#include "store/segment_file.hpp"

#include <cerrno>
#include <charconv>
#include <utility>

#include <fcntl.h>      // open
#include <sys/xattr.h>  // fgetxattr, fsetxattr, fremovexattr
#include <unistd.h>     // write, ftruncate, close

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/held_folder.hpp"

namespace zub::store {

namespace {

// is_segment_file_name and segment_number_of use these two, while segment_file_name spells the
// same text in its format string, so a change to one must be made in both places.
constexpr std::string_view kPrefix = "seg-";
constexpr std::string_view kSuffix = ".zub";

// Reads errno as it stands, so it must be called right after the failing system call, before
// anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

constexpr const char* kGoodBytesNote = "user.zubra.good_bytes";
constexpr const char* kGapAfterNote = "user.zubra.gap_after";
// A decimal 64-bit number and then some: anything longer is no note of ours.
constexpr size_t kNoteBytes = 24;

// The note's value, its length in `value`; none when absent, unreadable or too long.
std::optional<std::string_view> read_note(int fd, const char* name, char (&value)[kNoteBytes]) noexcept {
  // A value longer than the buffer makes the call fail, so n < 0 covers an oversized note as well
  // as a missing or unreadable one.
  const ssize_t n = ::fgetxattr(fd, name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string_view(value, static_cast<size_t>(n));
}

std::error_code write_note(int fd, const char* name, std::string_view value) noexcept {
  if (::fsetxattr(fd, name, value.data(), value.size(), 0) != 0) return last_error();
  return {};
}

class SystemSegmentFileOps final : public SegmentFileOps {
 public:
  int create(const platform::HeldFolder& folder, const std::string& name, std::error_code& error) override {
    // O_EXCL makes an existing name fail with EEXIST rather than be reused. The descriptor (-1 on
    // failure) is released from the UniqueFd, so the caller owns it from here on.
    platform::UniqueFd fd = folder.open_file(name, O_WRONLY | O_CREAT | O_EXCL, platform::kPrivateFileMode);
    if (!fd) error = last_error();
    return fd.release();
  }

  long write(int fd, const uint8_t* data, size_t size, std::error_code& error) override {
    // A single write may accept fewer bytes than asked for. SegmentFile::write_all loops over the
    // rest.
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) error = last_error();
    return static_cast<long>(written);
  }

  std::error_code truncate(int fd, ByteOffset length) override {
    if (::ftruncate(fd, static_cast<off_t>(length.value)) != 0) return last_error();
    return {};
  }
};

}  // namespace

// Zero-padded to at least 8 digits. For example, 42 gives "seg-00000042.zub", while numbers of 9
// digits or more are written in full.
std::string segment_file_name(SegmentNo seq) { return fmt::format("seg-{:08}.zub", seq.value); }

bool is_segment_file_name(std::string_view name) {
  // The length check leaves segment_number_of a substring of zero or more characters. "seg-.zub"
  // passes here and then gives 0 there.
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

SegmentNo segment_number_of(std::string_view name) {
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Only one '+' is dropped, so "seg-+7.zub" gives 7 but "seg-++7.zub" or "seg--7.zub" gives 0.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return SegmentNo{0};
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow past 64 bits (result_out_of_range) and trailing text such as "12a" both give 0.
  if (error != std::errc() || end != digits.data() + digits.size()) return SegmentNo{0};
  return SegmentNo{value};
}

std::shared_ptr<SegmentFileOps> system_segment_file_ops() {
  // Created once, so every caller shares the same stateless instance.
  static const auto ops = std::make_shared<SystemSegmentFileOps>();
  return ops;
}

std::optional<std::string> SegmentFile::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    std::error_code error;
    const long written = ops_->write(fd_.get(), bytes.data(), bytes.size(), error);
    if (written < 0) {
      // EINTR retries the same remaining bytes.
      if (error == std::errc::interrupted) continue;
      return error.message();
    }
    // With no bytes accepted the loop would otherwise never end.
    if (written == 0) return std::string("failed to write whole buffer");
    // A partial write moves the span past what was accepted, so the next pass writes only the
    // rest.
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return std::nullopt;
}

std::error_code SegmentFile::truncate(ByteOffset length) { return ops_->truncate(fd_.get(), length); }

SegmentNotes read_segment_notes(int fd) noexcept {
  SegmentNotes notes;
  char value[kNoteBytes];
  if (const std::optional<std::string_view> good = read_note(fd, kGoodBytesNote, value); good && !good->empty()) {
    uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(good->data(), good->data() + good->size(), bytes);
    if (error == std::errc() && end == good->data() + good->size()) notes.good_bytes = bytes;
  }
  // Only the exact value "1" counts as a gap; anything else reads as none.
  notes.gap_after = read_note(fd, kGapAfterNote, value) == std::optional<std::string_view>("1");
  return notes;
}

std::error_code note_good_bytes(int fd, ByteOffset good) noexcept {
  char value[kNoteBytes];
  // A 64-bit value has at most 20 decimal digits, so the 24-byte buffer always fits it.
  const auto [end, error] = std::to_chars(value, value + sizeof value, good.value);
  if (error != std::errc()) return std::make_error_code(error);
  return write_note(fd, kGoodBytesNote, std::string_view(value, static_cast<size_t>(end - value)));
}

std::error_code note_gap_after(int fd) noexcept { return write_note(fd, kGapAfterNote, "1"); }

std::error_code drop_good_bytes_note(int fd) noexcept {
  // ENODATA means the note was already absent, which counts as success.
  if (::fremovexattr(fd, kGoodBytesNote) != 0 && errno != ENODATA) return last_error();
  return {};
}

}  // namespace zub::store
