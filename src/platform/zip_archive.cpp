#include "platform/zip_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace tavrin {
namespace {

std::string zip_error(std::string_view what) { return fmt::format("zip archive error: {}", what); }

std::string zip_error(archive* reader) {
  const char* text = archive_error_string(reader);
  return zip_error(text != nullptr ? text : "the archive cannot be read");
}

struct ReaderFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

// libarchive gives entry names in the thread's locale: a flagged UTF-8 name
// fails to convert in the C locale every program starts in. In a UTF-8 locale,
// for this thread alone, names are the archive's UTF-8 (or its bytes as
// stored, for an unflagged name) whatever locale the process runs in.
class Utf8Locale {
 public:
  Utf8Locale() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0))) {
    if (utf8_ != locale_t(0)) previous_ = uselocale(utf8_);
  }
  ~Utf8Locale() {
    if (utf8_ == locale_t(0)) return;
    uselocale(previous_);
    freelocale(utf8_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = locale_t(0);
};

// A reader of the ZIP format alone (no tar, no compressed stream) over the
// bytes in memory. The seekable reader lists the entries from the central
// directory, so entries whose sizes follow their data read right.
std::expected<Reader, std::string> open_reader(std::span<const std::uint8_t> bytes) {
  Reader reader(archive_read_new());
  if (!reader) return std::unexpected(zip_error(std::strerror(ENOMEM)));
  if (archive_read_support_format_zip_seekable(reader.get()) != ARCHIVE_OK ||
      archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(zip_error(reader.get()));
  }
  return reader;
}

// The next entry's name, none at the end. A warning (a name that is not
// UTF-8, headers that disagree) fails like an error.
std::expected<std::optional<std::string>, std::string> next_entry(archive* reader, archive_entry** entry) {
  const int status = archive_read_next_header(reader, entry);
  if (status == ARCHIVE_EOF) return std::nullopt;
  if (status != ARCHIVE_OK) return std::unexpected(zip_error(reader));
  const char* name = archive_entry_pathname(*entry);
  if (name == nullptr) return std::unexpected(zip_error(reader));
  return std::string(name);
}

// No bytes, or an end record alone (no entries, maybe a comment): an archive
// that holds nothing. The seekable reader looks for the end record after
// offset 0 only, so it would refuse this one.
bool holds_no_entries(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kEndRecord = 22;
  if (bytes.empty()) return true;
  if (bytes.size() < kEndRecord || bytes[0] != 'P' || bytes[1] != 'K' || bytes[2] != 5 || bytes[3] != 6) return false;
  const auto le16 = [&](std::size_t at) { return static_cast<std::size_t>(bytes[at] | bytes[at + 1] << 8); };
  return le16(8) == 0 && le16(10) == 0 && kEndRecord + le16(20) == bytes.size();
}

// A ZIP archive starts with a record of its own: a local header, or the
// marker of a split archive written as one piece. libarchive would also find
// an archive after other bytes (a self-extracting program, a tar stream
// holding a ZIP archive); those are not read.
bool starts_as_zip(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || bytes[0] != 'P' || bytes[1] != 'K') return false;
  return (bytes[2] == 3 && bytes[3] == 4) || (bytes[2] == 7 && bytes[3] == 8) || (bytes[2] == '0' && bytes[3] == '0');
}

std::string outside_folder(std::string_view name) {
  return zip_error(fmt::format("entry `{}` would be written outside the extraction folder", name));
}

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
  if (holds_no_entries(archive)) return {};
  if (!starts_as_zip(archive)) return std::unexpected(zip_error("not a ZIP archive"));
  const Utf8Locale utf8_names;
  archive_entry* entry = nullptr;

  // Every name first, so that an entry landing outside fails the extraction
  // before anything is written.
  {
    auto reader = open_reader(archive);
    if (!reader) return std::unexpected(reader.error());
    while (true) {
      auto name = next_entry(reader->get(), &entry);
      if (!name) return std::unexpected(name.error());
      if (!*name) break;
      if (!zip_entry_name_is_safe(**name)) return std::unexpected(outside_folder(**name));
    }
  }

  auto reader = open_reader(archive);
  if (!reader) return std::unexpected(reader.error());
  std::vector<char> buffer(1 << 16);
  std::uint64_t written = 0;
  while (true) {
    auto next = next_entry(reader->get(), &entry);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const std::string& name = **next;
    if (!zip_entry_name_is_safe(name)) return std::unexpected(outside_folder(name));
    const std::filesystem::path target = folder / std::filesystem::path(name).relative_path();
    std::error_code ec;
    if (name.back() == '/' || name.back() == '\\') {
      std::filesystem::create_directories(target, ec);
      if (ec) return std::unexpected(fmt::format("{}: {}", target.string(), ec.message()));
      continue;
    }
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", target.parent_path().string(), ec.message()));

    // Every other entry becomes a regular file of the bytes the reader gives:
    // a link's target is not data to libarchive, so a link entry is an empty
    // file and no link is ever made.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(fmt::format("{}: {}", target.string(), std::strerror(errno)));
    while (true) {
      const la_ssize_t n = archive_read_data(reader->get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(zip_error(reader->get()));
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
