// What the argument parser matched: converted values by argument id, defaults filled in, and
// the nested subcommand with its own matches. Readers take values out as they use them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "args/arg_decl.hpp"

namespace zub::args {

// A value read with another type than the grammar declared: a fault of the program, not of
// the command line.
class ArgFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;

  void set(const std::string& id, ArgValue value) { values_[id] = std::move(value); }
  bool contains(std::string_view id) const { return values_.find(id) != values_.end(); }
  // Requires: no subcommand set yet. Returns the nested matches, which stay owned here.
  ArgMatches& set_subcommand(std::string name);

  // Each removes the value and returns it; nullopt when absent. Throws ArgFault when the
  // value has another type (take_u8 also when it exceeds 255).
  std::optional<bool> take_flag(std::string_view id);
  std::optional<std::string> take_text(std::string_view id);
  std::optional<uint64_t> take_u64(std::string_view id);
  std::optional<uint8_t> take_u8(std::string_view id);
  std::optional<double> take_real(std::string_view id);

  // The nested subcommand's name and matches, moved out; nullopt when none was given.
  std::optional<std::pair<std::string, ArgMatches>> take_subcommand();
  const std::string* subcommand_name() const { return sub_ ? &sub_name_ : nullptr; }
  ArgMatches* subcommand_matches() { return sub_.get(); }

 private:
  template <typename T>
  std::optional<T> take(std::string_view id);

  std::map<std::string, ArgValue, std::less<>> values_;
  std::string sub_name_;
  std::unique_ptr<ArgMatches> sub_;
};

}  // namespace zub::args
