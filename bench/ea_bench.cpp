// The Expert Advisor side's routines as one process each, so that the bench
// measures them exactly as it measures the tools they are compared with
// (wall time, CPU time with children, peak memory of the process).
//
//   ea_bench sha256 <file> <hex>            verify_sha256 over the file's bytes
//   ea_bench download <url> <hex>           download_ea: download and hash check
//   ea_bench write <file> <terminal>...     write_ex5_to_targets
//   ea_bench scan <roaming folder>          find_terminal_data_dirs_in; prints the count
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "core/downloader.hpp"
#include "core/installer.hpp"
#include "core/scan.hpp"

namespace {

using namespace tavrin;

// The file's bytes as the program holds a download: all in memory. Mapped, so
// that reading them costs what a read into a buffer costs the tools.
std::span<const std::uint8_t> map_file(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return {};
  if (info.st_size == 0) return {};
  void* data = ::mmap(nullptr, info.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) return {};
  return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(info.st_size)};
}

int fail(const std::string& text) {
  std::fprintf(stderr, "ea_bench: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string op = argc > 1 ? argv[1] : "";
  if (op == "sha256" && argc == 4) {
    auto data = map_file(argv[2]);
    if (data.empty()) return fail("cannot read the file");
    auto verified = verify_sha256(data, argv[3]);
    return verified ? 0 : fail(verified.error());
  }
  if (op == "download" && argc == 4) {
    auto body = download_ea(Meta{"1.0.0", argv[2], argv[3]});
    return body ? 0 : fail(body.error());
  }
  if (op == "write" && argc >= 4) {
    auto data = map_file(argv[2]);
    if (data.empty()) return fail("cannot read the file");
    std::vector<std::string> targets(argv + 3, argv + argc);
    auto counts = write_ex5_to_targets(targets, data);
    return counts.fail == 0 ? 0 : fail(std::to_string(counts.fail) + " writes failed");
  }
  if (op == "scan" && argc == 3) {
    auto found = find_terminal_data_dirs_in(std::filesystem::path(argv[2]));
    if (!found) return fail(found.error());
    std::printf("%zu\n", found->size());
    return 0;
  }
  return fail("usage: ea_bench sha256|download|write|scan ...");
}
