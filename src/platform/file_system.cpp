#include "platform/file_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace tavrin::FileSystem {

namespace fs = std::filesystem;

std::string error_text(int error_number) { return std::generic_category().message(error_number); }

std::expected<void, std::string> create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (!fs::is_directory(dir, ec)) return std::unexpected(error_text(ENOTDIR));
  return {};
}

namespace {

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(8, 'x');
  for (auto& c : s) c = kChars[rng() % (sizeof(kChars) - 1)];
  return s;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<void, std::string> write_file(const fs::path& file, std::span<const std::uint8_t> bytes) {
  fs::path temp = file;
  temp += "." + random_suffix() + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(error_text(errno));
  int failure = 0;
  if (!write_all(fd, bytes)) failure = errno;
  if (!failure && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && !failure) failure = errno;
  if (!failure && ::rename(temp.c_str(), file.c_str()) != 0) failure = errno;
  if (failure) {
    ::unlink(temp.c_str());
    return std::unexpected(error_text(failure));
  }
  return {};
}

}  // namespace tavrin::FileSystem
