/*
 * Reads JSON records in two passes: a byte scan that bounds the nesting depth, then the nlohmann
 * parser with a callback that counts the named top-level members. The parsed object keeps one
 * value per name, so only those counts reveal a repeated member. Syntax errors thrown by the
 * parser come back as error texts.
 */
#include "platform/json_codec.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::JsonCodec {

std::optional<std::string> nesting_error(std::span<const std::uint8_t> body) {
  int depth = 0;
  bool in_string = false, escaped = false;
  std::size_t line = 1, column = 0;
  for (std::uint8_t c : body) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    if (in_string) {
      // A backslash covers exactly the next byte, so in `"\\"` the last quote does close the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNestingDepth)
        return "recursion limit exceeded at line " + std::to_string(line) + " column " + std::to_string(column);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> read_text_record(std::span<const std::uint8_t> body,
                                                                     std::span<const std::string_view> members) {
  // The reader would skip a byte-order mark by itself; the record form has none.
  if (body.size() >= 3 && body[0] == 0xEF && body[1] == 0xBB && body[2] == 0xBF)
    return std::unexpected("expected value at line 1 column 1");

  std::vector<int> seen(members.size(), 0);
  bool top_is_object = false;
  auto count_members = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 0 && event == nlohmann::json::parse_event_t::object_start) top_is_object = true;
    // The parser reports the outermost object's start at depth 0 and its keys at depth 1, so equal
    // names in nested objects are not counted.
    if (top_is_object && depth == 1 && event == nlohmann::json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < members.size(); ++i)
        if (key == members[i]) ++seen[i];
    }
    return true;
  };

  if (auto deep = nesting_error(body)) return std::unexpected(std::move(*deep));

  nlohmann::json value;
  try {
    // The last two arguments make syntax errors throw and treat comments as errors.
    value = nlohmann::json::parse(body.begin(), body.end(), count_members, true, false);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }

  std::vector<std::string> texts;
  if (value.is_object()) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (seen[i] == 0) return std::unexpected("missing field `" + std::string(members[i]) + "`");
      if (seen[i] > 1) return std::unexpected("duplicate field `" + std::string(members[i]) + "`");
      // A count of exactly one means `at` finds the member.
      const auto& member = value.at(std::string(members[i]));
      if (!member.is_string())
        return std::unexpected("invalid type: " + std::string(member.type_name()) + ", expected a string");
      texts.push_back(member.get<std::string>());
    }
    return texts;
  }
  if (value.is_array()) {
    // Position stands in for the name here, so one string for two members fails with "invalid
    // length 1, expected 2 elements".
    if (value.size() != members.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::to_string(members.size()) + " elements");
    for (const auto& element : value) {
      if (!element.is_string())
        return std::unexpected("invalid type: " + std::string(element.type_name()) + ", expected a string");
      texts.push_back(element.get<std::string>());
    }
    return texts;
  }
  return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected a record");
}

}  // namespace tavrin::JsonCodec
