#include "platform/console.hpp"

#include <cstdio>
#include <mutex>

namespace tavrin::Console {

namespace {
std::mutex& lock() {
  static std::mutex m;
  return m;
}
void write_line(std::FILE* stream, std::string_view text) {
  std::lock_guard guard(lock());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
}  // namespace

void print_line(std::string_view text) { write_line(stdout, text); }
void print_error_line(std::string_view text) { write_line(stderr, text); }

}  // namespace tavrin::Console
