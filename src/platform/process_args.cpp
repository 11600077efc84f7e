/*
 * Rebuilds the argument list by splitting the kernel's record at each NUL. An empty argument
 * between two NULs stays in the list as an empty string, and a record that cannot be read gives an
 * empty list.
 */
#include "platform/process_args.hpp"

#include <fstream>
#include <iterator>

namespace tavrin::ProcessArgs {

std::vector<std::string> args() {
  // The kernel's copy: NUL-separated, as the process was started.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    const std::size_t stop = end == std::string::npos ? raw.size() : end;
    result.emplace_back(raw.substr(start, stop - start));
    start = stop + 1;
  }
  return result;
}

}  // namespace tavrin::ProcessArgs
