#pragma once
// JSON reading of records by member name.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::JsonCodec {

// Deepest nesting of arrays and objects that any document read from outside
// (the Meta document, the update manifest, the settings store) may have.
inline constexpr int kMaxNestingDepth = 128;

// "recursion limit exceeded at line L column C" at the first bracket that opens
// a container deeper than kMaxNestingDepth; none otherwise. Brackets inside
// strings do not count. One pass, no allocation: run it before the reader.
std::optional<std::string> nesting_error(std::span<const std::uint8_t> body);

// Reads a record of text members, strictly: either an object in which each
// named member occurs exactly once as a string (other members are skipped),
// or an array of exactly that many strings in the given order. Only JSON
// whitespace may surround the value; a byte-order mark or trailing content
// fails. Answers the texts in the order of `members`, or the reader's message.
std::expected<std::vector<std::string>, std::string> read_text_record(std::span<const std::uint8_t> body,
                                                                     std::span<const std::string_view> members);

}  // namespace tavrin::JsonCodec
