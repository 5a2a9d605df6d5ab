// The simulated bus: boards, fault rules and the transfer log behind one mutex.
#include "sim/sim_bus.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "base/hex.hpp"

namespace zub::sim {

namespace {

using platform::HostError;
using platform::HostErrorKind;
using platform::TransferError;
using platform::TransferFailure;
using platform::TransferResult;

// Other is the only failure whose text carries the OS code, as "other(<code>)".
std::string failure_text(const TransferError& error) {
  switch (error.failure) {
    case TransferFailure::Cancelled: return "cancelled";
    case TransferFailure::Stall: return "stall";
    case TransferFailure::Disconnected: return "disconnected";
    case TransferFailure::Fault: return "fault";
    case TransferFailure::InvalidArgument: return "invalid";
    case TransferFailure::Other: break;
  }
  return fmt::format("other({})", error.os_code);
}

// The transfer failure a fault action gives; nothing for actions that shape a reply.
std::optional<TransferError> action_failure(const FaultAction& action) {
  // Timeout maps to Cancelled, and Fault and FaultThenDisconnect share the Fault failure; the
  // disconnect part is handled by the caller. Short, Echo, Hang and any other reply-shaping kind
  // fall to the default and give nothing.
  switch (action.kind) {
    case FaultActionKind::Stall: return TransferError{TransferFailure::Stall, 0};
    case FaultActionKind::Timeout: return TransferError{TransferFailure::Cancelled, 0};
    case FaultActionKind::Disconnect: return TransferError{TransferFailure::Disconnected, 0};
    case FaultActionKind::Fault:
    case FaultActionKind::FaultThenDisconnect: return TransferError{TransferFailure::Fault, 0};
    case FaultActionKind::Invalid: return TransferError{TransferFailure::InvalidArgument, 0};
    case FaultActionKind::Other: return TransferError{TransferFailure::Other, action.number};
    default: return std::nullopt;
  }
}

// A failed transfer always reports zero bytes moved.
TransferResult failed(TransferFailure failure, uint32_t code = 0) {
  return TransferResult{0, TransferError{failure, code}};
}

std::string host_error_text(HostErrorKind kind) {
  switch (kind) {
    case HostErrorKind::Disconnected: return "disconnected";
    case HostErrorKind::Busy: return "busy";
    case HostErrorKind::PermissionDenied: return "permission_denied";
    case HostErrorKind::NotFound: return "not_found";
    case HostErrorKind::Other: break;
  }
  return "other";
}

// Parses the "sim:<board>:<generation>" keys that present_locked writes, so "sim:2:5" gives board
// 2, generation 5. The generation must run to the end of the key; any other prefix or a missing
// colon gives nothing.
std::optional<BoardRef> parse_handle_key(std::string_view key) {
  if (!key.starts_with("sim:")) return std::nullopt;
  key.remove_prefix(4);
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  BoardRef ref;
  const auto a = std::from_chars(key.data(), key.data() + colon, ref.board);
  const auto b = std::from_chars(key.data() + colon + 1, key.data() + key.size(), ref.generation);
  if (a.ec != std::errc() || b.ec != std::errc() || b.ptr != key.data() + key.size()) return std::nullopt;
  return ref;
}

// While a board streams, the config file's timestamp is read no more than once per this many
// milliseconds.
constexpr uint64_t kConfigCheckMs = 100;

SimOptions with_default_time(SimOptions options) {
  // Only the missing hooks are filled, with the steady clock and a real thread sleep, so a test
  // can inject either one alone.
  if (!options.now) options.now = [] { return std::chrono::steady_clock::now(); };
  if (!options.sleep) options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return options;
}

}  // namespace

// time_injected_ records whether the caller supplied a clock, before the defaults fill one in. The
// configuration is only kept here; ensure_loaded turns it into boards on first use.
SimBus::SimBus(std::optional<SimConfig> config, SimOptions options)
    : time_injected_(static_cast<bool>(options.now)),
      options_(with_default_time(std::move(options))),
      start_(options_.now()),
      pending_config_(std::move(config)),
      log_(options_.log_path, options_.keep_log) {}

void SimBus::ensure_loaded() {
  if (loaded_) return;
  // Set before loading, so a failed load is not retried; enumerate and open then throw the stored
  // error.
  loaded_ = true;
  SimConfig config;
  // An explicit configuration wins over the file, and the built-in default is used only when
  // neither is given.
  if (pending_config_) {
    config = std::move(*pending_config_);
    pending_config_.reset();
  } else if (options_.config_path) {
    try {
      config = load_sim_config(*options_.config_path);
    } catch (const base::CoreError& error) {
      load_error_ = error.message();
      return;
    }
    std::error_code ec;
    const auto mtime = std::filesystem::last_write_time(*options_.config_path, ec);
    // This timestamp is the baseline that reload_faults_if_changed compares against. When it
    // cannot be read, the first later check reloads the rules.
    if (!ec) config_mtime_ = mtime;
  } else {
    config = default_sim_config();
  }
  for (auto& board : config.boards) {
    BoardModel model(board, ModelEnvironment{options_.now, options_.keep_log});
    StreamSource stream(board, options_.keep_stream);
    boards_.push_back(Board{std::move(board), std::move(model), 0, true, std::nullopt, false, std::move(stream)});
  }
  faults_ = FaultRules(std::move(config.faults));
}

void SimBus::reload_faults_if_changed() {
  ensure_loaded();
  update_presence();
  // Without a config path, or after the first load failed, the rules never change.
  if (!options_.config_path || load_error_) return;
  // At capture rates the file is looked at now and then, not at every transfer.
  const uint64_t now_ms = elapsed_ms();
  const bool streaming =
      std::any_of(boards_.begin(), boards_.end(), [](const Board& board) { return board.stream.streaming(); });
  // When nothing streams, the timestamp is read on every call.
  if (streaming && mtime_checked_ms_ && now_ms - *mtime_checked_ms_ < kConfigCheckMs) return;
  mtime_checked_ms_ = now_ms;
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(*options_.config_path, ec);
  if (ec || (config_mtime_ && *config_mtime_ == mtime)) return;
  // The new time is kept before parsing, so a file that fails to load is not retried until it
  // changes again.
  config_mtime_ = mtime;
  // Only the rules follow the file: the boards keep the state they have.
  try {
    // A new FaultRules starts every rule's count at zero, so skip and count restart from the
    // reload.
    faults_ = FaultRules(load_sim_config(*options_.config_path).faults);
  } catch (const base::CoreError& error) {
    std::fprintf(stderr, "sim: fault rules not reloaded: %s\n", error.message().c_str());
  }
}

SimBus::Board* SimBus::find(const BoardRef& ref) {
  if (ref.board >= boards_.size()) return nullptr;
  Board& board = boards_[ref.board];
  // A ref whose board is not present, or whose generation differs from the board's current one,
  // finds nothing. Each successful lookup first moves the model on to the bus time.
  if (!board.present || board.generation != ref.generation) return nullptr;
  board.model.advance_to(elapsed_ms());
  return &board;
}

uint64_t SimBus::elapsed_ms() {
  const auto elapsed = options_.now() - start_;
  // Milliseconds since construction on the bus clock, truncated.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void SimBus::log(std::string_view op, const Board* board, std::string_view fields, std::string_view result) {
  // Operations with no board, or with a board that has no serial, log an empty serial.
  const std::string_view serial = board && board->config.serial ? std::string_view(*board->config.serial) : "";
  log_.write(elapsed_ms(), op, serial, fields, result);
}

std::vector<platform::UsbDeviceRecord> SimBus::enumerate() {
  std::lock_guard lock(mutex_);
  reload_faults_if_changed();
  if (load_error_) throw HostError(HostErrorKind::Other, *load_error_);
  std::vector<platform::UsbDeviceRecord> records;
  // Each record is moved out of the freshly built list, which is discarded afterwards.
  for (PresentBoard& board : present_locked()) records.push_back(std::move(board.record));
  log("enum", nullptr, fmt::format("count={}", records.size()), "ok");
  return records;
}

std::vector<PresentBoard> SimBus::present() {
  std::lock_guard lock(mutex_);
  reload_faults_if_changed();
  return present_locked();
}

std::vector<PresentBoard> SimBus::present_locked() {
  std::vector<PresentBoard> boards;
  for (size_t i = 0; i < boards_.size(); ++i) {
    const Board& board = boards_[i];
    if (!board.present) continue;
    platform::UsbDeviceRecord record;
    record.vid = board.config.vid;
    record.pid = board.config.pid;
    record.bcd_device = board.config.bcd_device;
    record.serial = board.config.serial;
    record.bus_id = board.config.bus_id;
    record.address = board.config.address;
    record.port_chain = board.config.port_chain;
    record.speed = board.config.speed;
    // The handle key encodes the same index and generation as the BoardRef, so parse_handle_key
    // can recover the ref from it.
    record.handle_key = fmt::format("sim:{}:{}", i, board.generation);
    boards.push_back(PresentBoard{std::move(record), board.config, BoardRef{i, board.generation}});
  }
  return boards;
}

std::optional<std::pair<std::string, std::string>> SimBus::read_strings(const platform::UsbDeviceRecord& record) {
  std::lock_guard lock(mutex_);
  reload_faults_if_changed();
  const auto ref = parse_handle_key(record.handle_key);
  Board* board = ref ? find(*ref) : nullptr;
  if (!board) return std::nullopt;
  const std::string serial = board->config.serial.value_or("");
  // Any matching Strings rule fails the read, whatever its action kind.
  if (faults_.match(SimOperation{SimOp::Strings, serial})) {
    log("strings", board, "", "fault");
    return std::nullopt;
  }
  // Both strings must be configured; a board missing either one reads as unreadable.
  if (!board->config.manufacturer || !board->config.product) {
    log("strings", board, "", "unreadable");
    return std::nullopt;
  }
  log("strings", board, "", "ok");
  return std::pair{*board->config.manufacturer, *board->config.product};
}

BoardRef SimBus::open(const platform::UsbDeviceRecord& record) {
  std::lock_guard lock(mutex_);
  reload_faults_if_changed();
  if (load_error_) throw HostError(HostErrorKind::Other, *load_error_);
  const auto ref = parse_handle_key(record.handle_key);
  Board* board = ref ? find(*ref) : nullptr;
  if (!board) throw HostError(HostErrorKind::Disconnected, "device is no longer attached");
  const std::string serial = board->config.serial.value_or("");
  auto refuse = [&](std::string_view op, const FaultAction& action) {
    log(op, board, "", fmt::format("error {}", host_error_text(action.host_kind)));
    return HostError(action.host_kind, action.host_message, action.host_code);
  };
  // An Open rule throws the host error that its action describes, logged with the error kind's
  // name.
  if (auto fault = faults_.match(SimOperation{SimOp::Open, serial})) throw refuse("open", fault->action);
  log("open", board, "", "ok");
  // A Claim rule fires after the open has succeeded, so the log shows the handle closed again
  // before the error is thrown.
  if (auto fault = faults_.match(SimOperation{SimOp::Claim, serial})) {
    HostError error = refuse("claim", fault->action);
    log("close", board, "", "ok");
    throw error;
  }
  log("claim", board, "if=0", "ok");
  // The returned ref is the one parsed from the key, which find has just shown to be current.
  return *ref;
}

std::vector<SimEndpoint> SimBus::endpoints(const BoardRef& ref) {
  std::lock_guard lock(mutex_);
  Board* board = find(ref);
  return board ? board->config.endpoints : std::vector<SimEndpoint>{};
}

void SimBus::close(const BoardRef& ref) {
  std::lock_guard lock(mutex_);
  // Closing changes no board state. It logs even when the board is no longer present, and logs
  // with no serial when the index is out of range.
  log("close", ref.board < boards_.size() ? &boards_[ref.board] : nullptr, "", "ok");
}

TransferResult SimBus::control_in(const BoardRef& ref, uint8_t request, uint16_t value, uint16_t index,
                                  std::span<uint8_t> data, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  reload_faults_if_changed();
  const std::string fields =
      fmt::format("req=0x{:02X} val=0x{:04X} idx=0x{:04X} len={}", request, value, index, data.size());
  Board* board = find(ref);
  if (!board) {
    log("ctrl-in", ref.board < boards_.size() ? &boards_[ref.board] : nullptr, fields, "disconnected");
    return failed(TransferFailure::Disconnected);
  }
  // The stream is moved on to now under the current registers before the fault check and the
  // reply.
  board->stream.advance(options_.now(), board->model.capture_registers());
  const auto fault =
      faults_.match(SimOperation{SimOp::CtrlIn, board->config.serial.value_or(""), request, value, index});
  if (fault) {
    // Rules whose action is a failure end the transfer here, and the model never sees it. The
    // mutex is released before a timeout's sleep, which lasts the caller's whole timeout, so other
    // threads can use the bus in the meantime.
    if (auto failure = action_failure(fault->action)) {
      const bool timed_out = fault->action.kind == FaultActionKind::Timeout;
      log("ctrl-in", board, fields, timed_out ? "timeout" : failure_text(*failure));
      lock.unlock();
      if (timed_out) options_.sleep(timeout);
      return TransferResult{0, failure};
    }
  }
  // The model gets the buffer size as the request length. An empty reply optional means it
  // refused, and the host sees a stall.
  auto reply = board->model.control_in(request, value, index, static_cast<uint16_t>(data.size()));
  if (!reply) {
    log("ctrl-in", board, fields, "stall");
    return failed(TransferFailure::Stall);
  }
  // Short trims the reply to the rule's number of bytes. Echo overwrites the byte at twice its
  // number, so number 3 replaces byte 6, but only when the reply reaches that far.
  if (fault && fault->action.kind == FaultActionKind::Short && reply->size() > fault->action.number) {
    reply->resize(fault->action.number);
  }
  if (fault && fault->action.kind == FaultActionKind::Echo && 2 * size_t{fault->action.number} < reply->size()) {
    (*reply)[2 * size_t{fault->action.number}] = fault->action.echo_byte;
  }
  std::copy(reply->begin(), reply->end(), data.begin());
  log("ctrl-in", board, fields, reply->empty() ? "ok" : "ok " + base::hex_lower(*reply));
  return TransferResult{reply->size(), std::nullopt};
}

TransferResult SimBus::control_out(const BoardRef& ref, uint8_t request, uint16_t value, uint16_t index,
                                   std::span<const uint8_t> data, std::chrono::milliseconds timeout) {
  // The body's lock is released when it returns. Waking comes after that because
  // wake_stream_waiters takes the bus mutex itself.
  const TransferResult result = control_out_body(ref, request, value, index, data, timeout);
  wake_stream_waiters();
  return result;
}

TransferResult SimBus::control_out_body(const BoardRef& ref, uint8_t request, uint16_t value, uint16_t index,
                                        std::span<const uint8_t> data, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  reload_faults_if_changed();
  const std::string fields =
      fmt::format("req=0x{:02X} val=0x{:04X} idx=0x{:04X} data={}", request, value, index, base::hex_lower(data));
  Board* board = find(ref);
  if (!board) {
    log("ctrl-out", ref.board < boards_.size() ? &boards_[ref.board] : nullptr, fields, "disconnected");
    return failed(TransferFailure::Disconnected);
  }
  // The traffic so far runs under the registers as they were.
  board->stream.advance(options_.now(), board->model.capture_registers());
  const auto fault =
      faults_.match(SimOperation{SimOp::CtrlOut, board->config.serial.value_or(""), request, value, index});
  if (fault) {
    if (auto failure = action_failure(fault->action)) {
      const bool timed_out = fault->action.kind == FaultActionKind::Timeout;
      log("ctrl-out", board, fields, timed_out ? "timeout" : failure_text(*failure));
      lock.unlock();
      if (timed_out) options_.sleep(timeout);
      return TransferResult{0, failure};
    }
  }
  if (!board->model.control_out(request, value, index, data)) {
    log("ctrl-out", board, fields, "stall");
    return failed(TransferFailure::Stall);
  }
  // A write that asks the board to restart is answered by answer_reboot instead of the normal
  // result.
  if (board->model.take_reboot_request()) return answer_reboot(*board, fields);
  // The write may have changed the capture or probe registers, so the stream mode is derived again
  // before replying.
  sync_stream(*board);
  size_t sent = data.size();
  // Short reduces only the reported length here; the model has already taken every byte of the
  // write.
  if (fault && fault->action.kind == FaultActionKind::Short) sent = std::min<size_t>(sent, fault->action.number);
  log("ctrl-out", board, fields, "ok");
  return TransferResult{sent, std::nullopt};
}

TransferResult SimBus::bulk_out(const BoardRef& ref, uint8_t endpoint, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  reload_faults_if_changed();
  const std::string fields = fmt::format("ep=0x{:02X} len={}", endpoint, data.size());
  Board* board = find(ref);
  if (!board) {
    log("bulk-out", ref.board < boards_.size() ? &boards_[ref.board] : nullptr, fields, "disconnected");
    return failed(TransferFailure::Disconnected);
  }
  // The endpoint travels in the request slot, which fields_match ignores for bulk operations, so
  // bulk rules select by op and serial only.
  const auto fault = faults_.match(SimOperation{SimOp::BulkOut, board->config.serial.value_or(""), endpoint});
  if (fault) {
    if (auto failure = action_failure(fault->action)) {
      log("bulk-out", board, fields, fault->action.kind == FaultActionKind::Timeout ? "timeout" : failure_text(*failure));
      return TransferResult{0, failure};
    }
  }
  // A board set to vanish on bulk OUT drops off before any byte is taken, and the host sees a
  // disconnect.
  if (board->model.vanishes_on_bulk_out()) {
    log("bulk-out", board, fields, "disconnected");
    vanish(*board, true);
    return failed(TransferFailure::Disconnected);
  }
  size_t sent = data.size();
  if (fault && fault->action.kind == FaultActionKind::Short) sent = std::min<size_t>(sent, fault->action.number);
  // Unlike control OUT, the model receives only the bytes reported as sent, so a Short rule
  // shortens what the download collects.
  if (!board->model.bulk_out(data.first(sent))) {
    log("bulk-out", board, fields, "stall");
    return failed(TransferFailure::Stall);
  }
  log("bulk-out", board, fields, fmt::format("ok {} bytes", sent));
  return TransferResult{sent, std::nullopt};
}

TransferResult SimBus::clear_halt(const BoardRef& ref, uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  reload_faults_if_changed();
  const std::string fields = fmt::format("ep=0x{:02X}", endpoint);
  Board* board = find(ref);
  if (!board) {
    log("clear-halt", ref.board < boards_.size() ? &boards_[ref.board] : nullptr, fields, "disconnected");
    return failed(TransferFailure::Disconnected);
  }
  // Only the stream endpoint 0x81 has halt state to reset; other endpoints are just logged.
  if (endpoint == 0x81) board->stream.reset_endpoint();
  log("clear-halt", board, fields, "ok");
  return TransferResult{0, std::nullopt};
}

bool SimBus::attached(const BoardRef& ref) {
  std::lock_guard lock(mutex_);
  return find(ref) != nullptr;
}

BulkInStart SimBus::bulk_in_submitted(const BoardRef& ref, uint8_t endpoint, size_t length) {
  std::lock_guard lock(mutex_);
  reload_faults_if_changed();
  Board* board = find(ref);
  if (!board) {
    log("bulk-in", ref.board < boards_.size() ? &boards_[ref.board] : nullptr,
        fmt::format("ep=0x{:02X} len={}", endpoint, length), "disconnected");
    return BulkInStart{TransferError{TransferFailure::Disconnected, 0}};
  }
  // The target length and short-after point come from the stream. They are handed back with each
  // outcome except a missing board.
  const size_t target = board->stream.transfer_target(length);
  const auto short_after = board->stream.short_after();
  const auto fault = faults_.match(SimOperation{SimOp::BulkIn, board->config.serial.value_or(""), endpoint});
  // A matching rule takes precedence over the halt: a halted endpoint stalls only when no rule
  // matches.
  if (!fault && board->stream.halted()) {
    // A halted endpoint fails every read until the host clears the halt.
    log("bulk-in", board, fmt::format("ep=0x{:02X} len={}", endpoint, length), "stall");
    return BulkInStart{TransferError{TransferFailure::Stall, 0}, false, target, short_after};
  }
  if (!fault) return BulkInStart{std::nullopt, false, target, short_after};
  if (fault->action.kind == FaultActionKind::Hang) return BulkInStart{std::nullopt, true, target, short_after};
  // For reply-shaping kinds, action_failure gives nothing, so the read starts normally and is
  // logged only when log_bulk_in_done reports it.
  auto failure = action_failure(fault->action);
  if (failure) log("bulk-in", board, fmt::format("ep=0x{:02X} len={}", endpoint, length), failure_text(*failure));
  // The fault is returned and the board also drops off; stream_changed_ lets the next
  // wake_stream_waiters call wake the queues.
  if (fault->action.kind == FaultActionKind::FaultThenDisconnect) {
    vanish(*board, false);
    stream_changed_ = true;
  }
  return BulkInStart{failure, false, target, short_after};
}

StreamPull SimBus::stream_pull(const BoardRef& ref, uint8_t endpoint, size_t room, size_t need,
                               std::vector<uint8_t>& out) {
  StreamPull pull;
  {
    std::lock_guard lock(mutex_);
    reload_faults_if_changed();
    Board* board = find(ref);
    if (!board) {
      pull.failure = TransferError{TransferFailure::Disconnected, 0};
      return pull;
    }
    // Only endpoint 0x81 carries the stream; any other endpoint gets an empty pull.
    if (endpoint != 0x81) return pull;
    // The mode is derived again first, so the pull uses the current stream.
    sync_stream(*board);
    pull = board->stream.pull(options_.now(), room, need, out, board->model.capture_registers());
    // When the stream asks for a disconnect, the board vanishes mid-read and the waiters are
    // flagged.
    if (pull.disconnect) {
      log("bulk-in", board, fmt::format("ep=0x{:02X}", endpoint), "disconnected");
      vanish(*board, false);
      stream_changed_ = true;
    }
  }
  // Waking happens after the locked scope ends, because wake_stream_waiters takes the mutex again.
  wake_stream_waiters();
  return pull;
}

void SimBus::sync_stream(Board& board) {
  const CaptureRegisters& registers = board.model.capture_registers();
  const bool capture = board.model.logic() == LogicKind::Capture;
  const uint8_t probe = board.model.direct_register(kRegProbeCtrl);
  StreamMode mode = StreamMode::Off;
  // Capture needs capture logic loaded and bit 0 set in both the capture control and capture
  // status registers. Otherwise a probe register value of 0x0A selects Probe, and anything else
  // means Off.
  if (capture && (registers.capture_ctrl() & 0x01) && (registers.capture_status() & 0x01)) {
    mode = StreamMode::Capture;
  } else if (capture && probe == 0x0A) {
    mode = StreamMode::Probe;
  }
  const bool armed = capture && probe == 0x08;
  // arm_probe runs only when the register changes to 0x08, not on every call while it stays there.
  if (armed && !board.probe_armed) board.stream.arm_probe(board.model.capture_registers());
  board.probe_armed = armed;
  // An unchanged mode neither restarts the stream nor wakes anyone.
  if (mode == board.stream.mode()) return;
  board.stream.switch_to(mode, options_.now(), board.model.capture_registers());
  log("stream", &board, "", mode == StreamMode::Capture ? "capture" : mode == StreamMode::Probe ? "probe" : "off");
  stream_changed_ = true;
}

void SimBus::sleep(std::chrono::nanoseconds duration) {
  // The injected sleep takes whole milliseconds; a shorter wait still moves time on by one.
  const auto ms = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(duration + std::chrono::nanoseconds(999'999)),
                           std::chrono::milliseconds(1));
  options_.sleep(ms);
}

size_t SimBus::add_stream_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wakers_.emplace_back(next_waker_, std::move(wake));
  // Ids grow with each waker and are not handed out twice, so remove_stream_waker cannot drop a
  // later waker by mistake.
  return next_waker_++;
}

void SimBus::remove_stream_waker(size_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(wakers_, [id](const auto& entry) { return entry.first == id; });
}

void SimBus::wake_stream_waiters() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    // The flag is cleared as it is read, so one change wakes the queues once; with no change,
    // nothing is called.
    if (!std::exchange(stream_changed_, false)) return;
    // Callbacks are copied under the mutex, so a waker removed after this copy is still called
    // this round.
    for (const auto& entry : wakers_) wake.push_back(entry.second);
  }
  // Outside the mutex: each takes its queue's own.
  for (auto& w : wake) w();
}

void SimBus::log_bulk_in_done(const BoardRef& ref, uint8_t endpoint, size_t length, const TransferResult& result) {
  std::lock_guard lock(mutex_);
  // This logs even for a board that has gone since, because the completion report arrives after
  // the transfer.
  log("bulk-in", ref.board < boards_.size() ? &boards_[ref.board] : nullptr,
      fmt::format("ep=0x{:02X} len={}", endpoint, length),
      result.ok() ? fmt::format("ok {} bytes", result.length) : failure_text(*result.error));
}

void SimBus::hold_hung(std::function<void()> let_go) {
  std::lock_guard lock(mutex_);
  // Held callbacks stay here until let_go_hung runs them.
  hung_.push_back(std::move(let_go));
}

size_t SimBus::let_go_hung() {
  std::vector<std::function<void()>> hung;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list at once, so a hang held while these run waits for the next call.
    hung.swap(hung_);
  }
  // Outside the mutex: a completion logs through the bus and may close the claim.
  for (auto& let_go : hung) let_go();
  // The count is of the callbacks released in this call.
  return hung.size();
}

std::optional<StreamOracle> SimBus::stream_oracle(std::string_view serial) {
  std::lock_guard lock(mutex_);
  ensure_loaded();
  // Lookups by serial ignore presence and take the first board with that serial; boards without a
  // serial never match.
  for (const Board& board : boards_) {
    if (board.config.serial && *board.config.serial == serial) return board.stream.oracle();
  }
  return std::nullopt;
}

bool SimBus::set_stream_replay(std::string_view serial, std::shared_ptr<const std::vector<uint8_t>> bytes) {
  std::lock_guard lock(mutex_);
  ensure_loaded();
  for (Board& board : boards_) {
    if (board.config.serial && *board.config.serial == serial) {
      board.stream.set_replay(bytes);
      return true;
    }
  }
  return false;
}

std::vector<std::string> SimBus::log_lines() {
  std::lock_guard lock(mutex_);
  return log_.lines();
}

std::optional<BoardModel> SimBus::board_model(std::string_view serial) {
  std::lock_guard lock(mutex_);
  ensure_loaded();
  for (const Board& board : boards_) {
    // The model is returned as a copy; changes must go through change_board.
    if (board.config.serial && *board.config.serial == serial) return board.model;
  }
  return std::nullopt;
}

bool SimBus::change_board(std::string_view serial, const std::function<void(BoardModel&)>& change) {
  std::lock_guard lock(mutex_);
  ensure_loaded();
  for (Board& board : boards_) {
    if (board.config.serial && *board.config.serial == serial) {
      // The change runs under the bus mutex, so no transfer interleaves with it.
      change(board.model);
      return true;
    }
  }
  return false;
}

}  // namespace zub::sim
