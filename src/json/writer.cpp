// JSON value writer: compact text through the streaming writer, indented text over the same
// primitives; recursion follows the value's own depth.
#include "json/writer.hpp"

#include "json/primitives.hpp"
#include "json/stream_writer.hpp"

namespace zub::json {

namespace {

// Indentation is two spaces per nesting level.
void append_indent(std::string& out, size_t level) { out.append(level * 2, ' '); }

// This is the compact path. Each node goes to the StreamWriter, which places commas, buffers
// output and escapes strings. The recursion goes as deep as the value is nested.
template <typename Json>
void stream_value(StreamWriter& writer, const Json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      writer.null();
      return;
    case Type::boolean:
      writer.value(*value.template get_ptr<const typename Json::boolean_t*>());
      return;
    case Type::number_unsigned:
      // The casts select StreamWriter's uint64_t and int64_t overloads exactly, so each integer
      // kind is written with its own sign handling.
      writer.value(static_cast<uint64_t>(*value.template get_ptr<const typename Json::number_unsigned_t*>()));
      return;
    case Type::number_integer:
      writer.value(static_cast<int64_t>(*value.template get_ptr<const typename Json::number_integer_t*>()));
      return;
    case Type::number_float:
      writer.value(*value.template get_ptr<const typename Json::number_float_t*>());
      return;
    case Type::string:
      writer.value(std::string_view(*value.template get_ptr<const typename Json::string_t*>()));
      return;
    case Type::binary:
      // Not produced by the system; written as the array of its bytes so the writer stays total.
      writer.begin_array();
      // Each byte is written as a number from 0 to 255.
      for (auto byte : *value.template get_ptr<const typename Json::binary_t*>()) writer.value(uint64_t{byte});
      writer.end_array();
      return;
    case Type::array:
      writer.begin_array();
      for (const auto& element : *value.template get_ptr<const typename Json::array_t*>()) {
        stream_value(writer, element);
      }
      writer.end_array();
      return;
    case Type::object:
      writer.begin_object();
      for (const auto& [key, member] : *value.template get_ptr<const typename Json::object_t*>()) {
        writer.key(key);
        stream_value(writer, member);
      }
      writer.end_object();
      return;
  }
  // This is reached only for a type that no case names, and it is written as null, like a
  // discarded value.
  writer.null();
}

// level is the nesting depth of value: its members are indented at level + 1 and its closing
// bracket at level. For example, indented {"a":[1]} becomes "{", then "a": [ indented by two
// spaces, then 1 by four spaces, then ] by two, then "}", each on its own line.
template <typename Json>
void write_value(std::string& out, const Json& value, Layout layout, size_t level) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out.append("null", 4);
      return;
    case Type::boolean:
      if (*value.template get_ptr<const typename Json::boolean_t*>()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Type::number_unsigned:
      append_unsigned(out, *value.template get_ptr<const typename Json::number_unsigned_t*>());
      return;
    case Type::number_integer:
      append_signed(out, *value.template get_ptr<const typename Json::number_integer_t*>());
      return;
    case Type::number_float:
      append_double(out, *value.template get_ptr<const typename Json::number_float_t*>());
      return;
    case Type::string:
      append_string(out, *value.template get_ptr<const typename Json::string_t*>());
      return;
    case Type::binary: {
      // Not produced by the system; written as the array of its bytes so the writer stays total.
      const auto& bytes = *value.template get_ptr<const typename Json::binary_t*>();
      // The bytes are copied into a temporary array of unsigned numbers, so the array case formats
      // them with the same layout and indentation.
      Json array = Json::array();
      for (auto byte : bytes) array.push_back(static_cast<uint64_t>(byte));
      write_value(out, array, layout, level);
      return;
    }
    case Type::array: {
      const auto& array = *value.template get_ptr<const typename Json::array_t*>();
      // Empty containers stay on one line as "[]" and "{}", even in the indented layout.
      if (array.empty()) {
        out.append("[]", 2);
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : array) {
        // The comma is written before the newline, so each indented line except the last ends with
        // a comma.
        if (!first) out.push_back(',');
        first = false;
        if (layout == Layout::Indented) {
          out.push_back('\n');
          append_indent(out, level + 1);
        }
        write_value(out, element, layout, level + 1);
      }
      if (layout == Layout::Indented) {
        out.push_back('\n');
        append_indent(out, level);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      const auto& object = *value.template get_ptr<const typename Json::object_t*>();
      if (object.empty()) {
        out.append("{}", 2);
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : object) {
        if (!first) out.push_back(',');
        first = false;
        if (layout == Layout::Indented) {
          out.push_back('\n');
          append_indent(out, level + 1);
        }
        append_string(out, key);
        if (layout == Layout::Indented) {
          // The indented layout puts a space after the colon; the compact one does not.
          out.append(": ", 2);
        } else {
          out.push_back(':');
        }
        write_value(out, member, layout, level + 1);
      }
      if (layout == Layout::Indented) {
        out.push_back('\n');
        append_indent(out, level);
      }
      out.push_back('}');
      return;
    }
  }
  out.append("null", 4);
}

template <typename Json>
void write_any(std::string& out, const Json& value, Layout layout) {
  // The StreamWriter lives only inside this branch, so its destructor flushes any buffered text
  // into out before write_any returns.
  if (layout == Layout::Compact) {
    StreamWriter writer(out);
    stream_value(writer, value);
  } else {
    write_value(out, value, layout, 0);
  }
}

}  // namespace

// Both nlohmann flavours share the same templates. Members come out in the object's own iteration
// order: sorted keys for nlohmann::json, insertion order for ordered_json.
void write_to(std::string& out, const nlohmann::json& value, Layout layout) { write_any(out, value, layout); }

void write_to(std::string& out, const nlohmann::ordered_json& value, Layout layout) {
  write_any(out, value, layout);
}

// Builds a new string for each call, while write_to appends to a string the caller already has.
std::string write(const nlohmann::json& value, Layout layout) {
  std::string out;
  write_to(out, value, layout);
  return out;
}

std::string write(const nlohmann::ordered_json& value, Layout layout) {
  std::string out;
  write_to(out, value, layout);
  return out;
}

}  // namespace zub::json
