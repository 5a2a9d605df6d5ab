// Typed, consuming access to the parser's matches.
#include "args/arg_matches.hpp"

#include <fmt/format.h>

namespace zub::args {

// The nested matches live on the heap behind sub_, so the reference handed back stays valid when
// this object is moved; the parser keeps it as a raw pointer and fills it until the end of the
// command line.
ArgMatches& ArgMatches::set_subcommand(std::string name) {
  sub_name_ = std::move(name);
  sub_ = std::make_unique<ArgMatches>();
  return *sub_;
}

template <typename T>
std::optional<T> ArgMatches::take(std::string_view id) {
  const auto it = values_.find(id);
  if (it == values_.end()) return std::nullopt;
  T* value = std::get_if<T>(&it->second);
  // On a type mismatch the throw comes before the erase, so the value stays in the map.
  if (value == nullptr) throw ArgFault(fmt::format("argument `{}` read with a type other than its declared one", id));
  T out = std::move(*value);
  // Erased after the move, so a second take of the same id returns nullopt.
  values_.erase(it);
  return out;
}

std::optional<bool> ArgMatches::take_flag(std::string_view id) { return take<bool>(id); }
std::optional<std::string> ArgMatches::take_text(std::string_view id) { return take<std::string>(id); }
std::optional<uint64_t> ArgMatches::take_u64(std::string_view id) { return take<uint64_t>(id); }
std::optional<double> ArgMatches::take_real(std::string_view id) { return take<double>(id); }

std::optional<uint8_t> ArgMatches::take_u8(std::string_view id) {
  const std::optional<uint64_t> value = take<uint64_t>(id);
  if (!value) return std::nullopt;
  // The value was already removed by take, so it is gone even when this throws; 255 is returned as
  // is, 256 throws.
  if (*value > 0xFF) throw ArgFault(fmt::format("argument `{}` holds {}, more than 8 bits", id, *value));
  return static_cast<uint8_t>(*value);
}

std::optional<std::pair<std::string, ArgMatches>> ArgMatches::take_subcommand() {
  if (!sub_) return std::nullopt;
  std::pair<std::string, ArgMatches> out(std::move(sub_name_), std::move(*sub_));
  // With sub_ reset, subcommand_name returns nullptr and a later take_subcommand returns nullopt.
  sub_.reset();
  sub_name_.clear();
  return out;
}

}  // namespace zub::args
