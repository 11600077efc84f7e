#include "platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>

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

constexpr std::string_view kSuffixChars = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 8;
constexpr std::string_view kTempExtension = ".tmp";

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s(kSuffixLength, 'x');
  for (auto& c : s) c = kSuffixChars[rng() % kSuffixChars.size()];
  return s;
}

// Exactly the form write_file gives the temporary files of `name`.
bool is_temp_name_of(std::string_view name, std::string_view candidate) {
  if (candidate.size() != name.size() + 1 + kSuffixLength + kTempExtension.size()) return false;
  if (!candidate.starts_with(name) || candidate[name.size()] != '.' || !candidate.ends_with(kTempExtension))
    return false;
  return candidate.substr(name.size() + 1, kSuffixLength).find_first_not_of(kSuffixChars) == std::string_view::npos;
}

bool older_than(const struct stat& st, std::chrono::seconds age) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - st.st_mtim.tv_sec > age.count();
}

// Removes the leftovers of interrupted writes of `name` in the folder: our
// own temporary names only, regular files only, links not followed. A write
// in progress holds a lock on its file, and a file just made may not be
// locked yet, so both are left alone.
void remove_stale_temp_files(const fs::path& dir, std::string_view name) {
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* listing = ::fdopendir(dir_fd);
  if (!listing) {
    ::close(dir_fd);
    return;
  }
  while (const struct dirent* entry = ::readdir(listing)) {
    const char* candidate = entry->d_name;
    if (!is_temp_name_of(name, candidate)) continue;
    int fd = ::openat(dir_fd, candidate, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && older_than(opened, kStaleTempAge) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        // Still the same file under that name.
        ::fstatat(dir_fd, candidate, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      ::unlinkat(dir_fd, candidate, 0);
    }
    ::close(fd);
  }
  ::closedir(listing);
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
  temp += "." + random_suffix() + std::string(kTempExtension);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(error_text(errno));
  // Marks the file as in use until it is renamed or removed. A file system
  // without locks still gets the write; the age check then guards the file.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  int failure = 0;
  if (!write_all(fd, bytes)) failure = errno;
  if (!failure && ::fsync(fd) != 0) failure = errno;
  if (!failure && ::rename(temp.c_str(), file.c_str()) != 0) failure = errno;
  if (failure) ::unlink(temp.c_str());
  // Closed only now, so the lock covers the file until it has its final name;
  // fsync has already reported any write error.
  ::close(fd);
  if (failure) return std::unexpected(error_text(failure));
  remove_stale_temp_files(file.parent_path(), file.filename().native());
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const fs::path& file, std::size_t max_size) {
  const std::string not_regular = fmt::format("{} is not a regular file", file.string());
  // Looked at before opening: opening a device may do something by itself.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::unexpected(error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular);
  // Non-blocking, in case it became a pipe in between.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_text(errno));
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (::fstat(fd, &st) != 0) {
    error = error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = not_regular;
  } else {
    // One byte more than allowed tells a file that grew past the limit.
    const std::size_t limit = max_size + 1;
    bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_size) + 1);
    std::size_t done = 0;
    while (done < limit) {
      if (done == bytes.size()) bytes.resize(std::min(limit, bytes.size() * 2));
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = error_text(errno);
        break;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    if (error.empty() && done > max_size)
      error = fmt::format("{} is larger than {} bytes", file.string(), max_size);
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected(error);
  return bytes;
}

}  // namespace tavrin::FileSystem
