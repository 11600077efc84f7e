#pragma once
// JSON reading of records by member name.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::JsonCodec {

// Reads a record of text members, strictly: either an object in which each
// named member occurs exactly once as a string (other members are skipped),
// or an array of exactly that many strings in the given order. Only JSON
// whitespace may surround the value; a byte-order mark or trailing content
// fails. Answers the texts in the order of `members`, or the reader's message.
std::expected<std::vector<std::string>, std::string> read_text_record(std::span<const std::uint8_t> body,
                                                                     std::span<const std::string_view> members);

}  // namespace tavrin::JsonCodec
