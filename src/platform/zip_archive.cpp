#include "platform/zip_archive.hpp"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace tavrin {
namespace {

std::string zip_error(std::string_view what) { return fmt::format("zip archive error: {}", what); }

std::string zip_error(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return zip_error(text);
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

bool zip_entry_name_is_safe(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::expected<void, std::string> extract_zip(std::span<const std::uint8_t> archive, const std::filesystem::path& folder,
                                             std::uint64_t max_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    auto text = zip_error(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  std::unique_ptr<zip_t, ArchiveCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!zip) {
    zip_source_free(source);
    auto text = zip_error(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name == nullptr) return std::unexpected(zip_error(zip_get_error(zip.get())));
    if (!zip_entry_name_is_safe(name)) {
      return std::unexpected(zip_error(fmt::format("entry `{}` would be written outside the extraction folder", name)));
    }
    names.emplace_back(name);
  }

  std::vector<char> buffer(1 << 16);
  std::uint64_t written = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string& name = names[static_cast<std::size_t>(i)];
    const std::filesystem::path target = folder / std::filesystem::path(name).relative_path();
    std::error_code ec;
    if (name.back() == '/' || name.back() == '\\') {
      std::filesystem::create_directories(target, ec);
      if (ec) return std::unexpected(fmt::format("{}: {}", target.string(), ec.message()));
      continue;
    }
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", target.parent_path().string(), ec.message()));

    std::unique_ptr<zip_file_t, FileCloser> entry(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0));
    if (!entry) return std::unexpected(zip_error(zip_get_error(zip.get())));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(fmt::format("{}: {}", target.string(), std::strerror(errno)));
    while (true) {
      const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(zip_error(zip_file_get_error(entry.get())));
      if (n == 0) break;
      if (static_cast<std::uint64_t>(n) > max_bytes - written) {
        return std::unexpected(zip_error(fmt::format("the extracted contents exceed {} bytes", max_bytes)));
      }
      written += static_cast<std::uint64_t>(n);
      out.write(buffer.data(), n);
      if (!out) return std::unexpected(fmt::format("{}: {}", target.string(), std::strerror(errno)));
    }
    out.close();
    if (!out) return std::unexpected(fmt::format("{}: {}", target.string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace tavrin
