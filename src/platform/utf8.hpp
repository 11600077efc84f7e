#pragma once
// UTF-8 text from bytes that may not be UTF-8 (file names, process arguments,
// decoded Base64).
#include <string>
#include <string_view>

namespace tavrin {

// Every byte that does not begin a well-formed UTF-8 sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_utf8(std::string_view bytes);

}  // namespace tavrin
