// Typed decoding of parsed JSON values (request bodies, config.json) into C++ records, with the
// messages users see: "invalid type: {}, expected {}", "invalid value: {}, expected {}",
// "invalid length {}, expected {}", "missing field `{}`", "unknown variant `{}`, expected {}".
// Works on nlohmann::json, whose objects hold their members in ascending byte order of keys:
// that is the order in which members are visited, so the first failing member decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zub::json {

// A value that does not fit its type; what() is the whole message (no position: the value is
// already parsed). Callers wrap it ("invalid body: {}").
class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& message) : std::runtime_error(message) {}
};

// Message builders, for readers written by hand. The value is shown by describe().
[[noreturn]] void fail_invalid_type(const nlohmann::json& value, std::string_view expected);
[[noreturn]] void fail_invalid_value(const nlohmann::json& value, std::string_view expected);
[[noreturn]] void fail_invalid_length(size_t length, std::string_view expected);
[[noreturn]] void fail_missing_field(std::string_view name);
[[noreturn]] void fail_unknown_variant(std::string_view name, std::string_view expected);

// ---- Readers: callables from a JSON value to a C++ value that throw DecodeError. ----

// Reads `value` as an integer (no fraction, no exponent, not -0) from 0 to `max`: anything else
// numeric-looking or not fails with "invalid type", an integer out of range with "invalid value".
uint64_t read_unsigned(const nlohmann::json& value, uint64_t max, std::string_view word);

template <typename T>
struct UnsignedReader {
  const char* word;  // the type's name in messages
  T operator()(const nlohmann::json& value) const {
    return static_cast<T>(read_unsigned(value, std::numeric_limits<T>::max(), word));
  }
};

inline constexpr UnsignedReader<uint8_t> kU8{"u8"};
inline constexpr UnsignedReader<uint16_t> kU16{"u16"};
inline constexpr UnsignedReader<uint32_t> kU32{"u32"};
inline constexpr UnsignedReader<uint64_t> kU64{"u64"};
inline constexpr UnsignedReader<size_t> kUsize{"usize"};  // a byte count or size; same range as u64 here

// Any JSON number, integers converted; expected word "f64".
struct F64Reader {
  double operator()(const nlohmann::json& value) const;
};
inline constexpr F64Reader kF64{};

// true or false; expected word "a boolean".
struct BoolReader {
  bool operator()(const nlohmann::json& value) const;
};
inline constexpr BoolReader kBool{};

// A JSON string, taken exactly as sent; expected word "a string".
struct TextReader {
  std::string operator()(const nlohmann::json& value) const;
};
inline constexpr TextReader kText{};

// null gives none; anything else goes to the inner reader (and fails as it does).
template <typename Reader>
struct OptionalReader {
  Reader inner;
  auto operator()(const nlohmann::json& value) const -> std::optional<std::invoke_result_t<const Reader&, const nlohmann::json&>> {
    if (value.is_null()) return std::nullopt;
    return inner(value);
  }
};
template <typename Reader>
OptionalReader<Reader> optional_of(Reader inner) {
  return {std::move(inner)};
}

// A JSON array read element by element in order, the first failing element deciding;
// anything else fails with expected "a sequence".
[[noreturn]] void fail_not_sequence(const nlohmann::json& value);
template <typename Reader>
struct SequenceReader {
  Reader element;
  auto operator()(const nlohmann::json& value) const -> std::vector<std::invoke_result_t<const Reader&, const nlohmann::json&>> {
    const auto* array = value.get_ptr<const nlohmann::json::array_t*>();
    if (array == nullptr) fail_not_sequence(value);
    std::vector<std::invoke_result_t<const Reader&, const nlohmann::json&>> out;
    out.reserve(array->size());
    for (const auto& item : *array) out.push_back(element(item));
    return out;
  }
};
template <typename Reader>
SequenceReader<Reader> sequence_of(Reader element) {
  return {std::move(element)};
}

// An enumeration of unit variants, by name: the string "name", or a map with that single key
// whose value is null ({"name": null}). Failures: another string or key gives "unknown variant
// `{}`, expected `a` or `b`"; a map with 0 or 2+ keys "invalid value: map, expected map with a
// single key"; a non-null value under the key "invalid type: {}, expected unit"; anything else
// "invalid type: {}, expected string or map".
size_t read_variant(const nlohmann::json& value, const std::vector<std::string>& names);

template <typename E>
class Enum {
 public:
  Enum(std::initializer_list<std::pair<const char*, E>> variants) {
    for (const auto& [name, variant] : variants) {
      names_.emplace_back(name);
      values_.push_back(variant);
    }
  }
  E operator()(const nlohmann::json& value) const { return values_[read_variant(value, names_)]; }

 private:
  std::vector<std::string> names_;
  std::vector<E> values_;
};

// The reader a field of type M gets when none is given: uint8_t/uint16_t/uint32_t/uint64_t
// (so size_t too: give kUsize for "usize" in messages), double, bool, std::string, and
// std::optional / std::vector of those. Records and enumerations are always given explicitly.
template <typename M>
struct DefaultReader {
  static_assert(sizeof(M) == 0, "give this field's reader explicitly (a Record, an Enum, kUsize...)");
};
template <> struct DefaultReader<uint8_t> { static constexpr auto reader() { return kU8; } };
template <> struct DefaultReader<uint16_t> { static constexpr auto reader() { return kU16; } };
template <> struct DefaultReader<uint32_t> { static constexpr auto reader() { return kU32; } };
template <> struct DefaultReader<uint64_t> { static constexpr auto reader() { return kU64; } };
template <> struct DefaultReader<double> { static constexpr auto reader() { return kF64; } };
template <> struct DefaultReader<bool> { static constexpr auto reader() { return kBool; } };
template <> struct DefaultReader<std::string> { static constexpr auto reader() { return kText; } };
template <typename M>
struct DefaultReader<std::optional<M>> {
  static auto reader() { return optional_of(DefaultReader<M>::reader()); }
};
template <typename M>
struct DefaultReader<std::vector<M>> {
  static auto reader() { return sequence_of(DefaultReader<M>::reader()); }
};

// ---- Records ----

enum class Presence {
  Defaulted,        // absent from an object or past the end of an array: keeps the default
  Required,         // absent: "missing field `{}`" (object) or "invalid length {}, expected
                    // struct {} with {} elements" (array, the field's position)
  RequiredInArray,  // absent from an object: keeps the default; an array must still reach it
};

// "struct {name} with {count} element" or "... elements".
std::string struct_length_text(std::string_view name, size_t count);

// A record's field table, built once and then used from any thread:
//
//   struct IoBody { uint8_t mask = 0; };
//   const Record<IoBody> kIoBody = Record<IoBody>("IoBody").field("mask", &IoBody::mask, Presence::Required);
//   IoBody body = kIoBody(value);  // throws DecodeError
//
// An object's members are matched by exact name (ASCII case counts) in ascending byte order;
// members that name no field are skipped without a look at their values; after the last member
// the first required field not seen (in declaration order) is "missing field `{}`". An array's
// elements fill the fields in declaration order; an array longer than the table fails with
// "invalid length {len}, expected fewer elements in array". Any other value is "invalid type: {},
// expected struct {name}". The first failure ends the reading. Defaults are the values the
// record holds on entry: T{} (its member initialisers) for operator(), or the caller's for decode_into.
// A record is itself a reader, for nested records and sequences of records.
template <typename T>
class Record {
 public:
  using Setter = std::function<void(const nlohmann::json&, T&)>;
  static constexpr size_t kMaxFields = 64;

  explicit Record(std::string name) : name_(std::move(name)) {}

  // A member whose reader follows from its type (DefaultReader).
  template <typename M>
  Record& field(std::string name, M T::*member, Presence presence = Presence::Defaulted) {
    return field(std::move(name), member, DefaultReader<M>::reader(), presence);
  }

  // A member read by `reader`.
  template <typename M, typename Reader>
    requires std::is_invocable_v<const Reader&, const nlohmann::json&>
  Record& field(std::string name, M T::*member, Reader reader, Presence presence = Presence::Defaulted) {
    return field(std::move(name), Setter([member, reader = std::move(reader)](const nlohmann::json& value, T& out) {
                   out.*member = reader(value);
                 }),
                 presence);
  }

  // A field stored by a function of its own (several members, a conversion).
  Record& field(std::string name, Setter setter, Presence presence = Presence::Defaulted) {
    if (fields_.size() == kMaxFields) throw std::logic_error("too many fields in record " + name_);
    fields_.push_back(Field{std::move(name), std::move(setter), presence});
    return *this;
  }

  const std::string& name() const { return name_; }

  T operator()(const nlohmann::json& value) const {
    T out{};
    decode_into(value, out);
    return out;
  }

  // On failure `out` is left partly written; callers drop it.
  void decode_into(const nlohmann::json& value, T& out) const {
    if (const auto* object = value.get_ptr<const nlohmann::json::object_t*>()) {
      decode_object(*object, out);
    } else if (const auto* array = value.get_ptr<const nlohmann::json::array_t*>()) {
      decode_array(*array, out);
    } else {
      fail_invalid_type(value, "struct " + name_);
    }
  }

 private:
  struct Field {
    std::string name;
    Setter setter;
    Presence presence;
  };

  void decode_object(const nlohmann::json::object_t& object, T& out) const {
    uint64_t seen = 0;
    for (const auto& [key, member] : object) {
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].name == key) {
          fields_[i].setter(member, out);
          seen |= uint64_t{1} << i;
          break;
        }
      }
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].presence == Presence::Required && (seen & (uint64_t{1} << i)) == 0) {
        fail_missing_field(fields_[i].name);
      }
    }
  }

  void decode_array(const nlohmann::json::array_t& array, T& out) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i < array.size()) {
        fields_[i].setter(array[i], out);
      } else if (fields_[i].presence != Presence::Defaulted) {
        fail_invalid_length(i, struct_length_text(name_, fields_.size()));
      }
    }
    if (array.size() > fields_.size()) fail_invalid_length(array.size(), "fewer elements in array");
  }

  std::string name_;
  std::vector<Field> fields_;
};

}  // namespace zub::json
