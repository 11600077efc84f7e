#pragma once
#include <string_view>

namespace tavrin::Console {

// One line on standard output; never fails the caller.
void print_line(std::string_view text);
// One line on standard error; never fails the caller.
void print_error_line(std::string_view text);

}  // namespace tavrin::Console
