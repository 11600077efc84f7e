// Extraction of a release package that is a ZIP archive, with an oracle:
// whatever the archive holds, nothing is written outside the target folder
// and nothing extracted is a link.
#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "platform/zip_archive.hpp"

namespace fs = std::filesystem;

namespace {

// <base>/a/b/out: an entry that climbs one, two or three levels lands inside base.
struct Folders {
  fs::path base;
  fs::path out;
};

const Folders& folders() {
  static const Folders made = [] {
    std::string pattern = (fs::temp_directory_path() / "tavrin-fuzz-zip-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    Folders f{pattern, fs::path(pattern) / "a" / "b" / "out"};
    return f;
  }();
  return made;
}

// Whether an entry of that name, extracted into the folder, would land outside
// it: worked out here from the path alone, apart from the reader's own check.
bool lands_outside(std::string name, const fs::path& folder) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  const bool drive = name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
  if (name.starts_with('/') || drive) return true;
  const fs::path relative = (folder / name).lexically_normal().lexically_relative(folder);
  return relative.empty() || *relative.begin() == "..";
}

// Some entry that would land outside the folder, by the names the reader
// gives in a UTF-8 locale, as the extraction reads them.
bool has_escaping_entry(std::span<const std::uint8_t> archive, const fs::path& folder) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  const locale_t previous = uselocale(utf8);
  struct archive* reader = archive_read_new();
  bool escaping = false;
  if (archive_read_support_format_zip_seekable(reader) == ARCHIVE_OK &&
      archive_read_open_memory(reader, archive.data(), archive.size()) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (!escaping && archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
      const char* name = archive_entry_pathname(entry);
      escaping = name && lands_outside(name, folder);
    }
  }
  archive_read_free(reader);
  uselocale(previous);
  return escaping;
}

[[noreturn]] void fail(const char* what, const fs::path& path) {
  std::fprintf(stderr, "zip oracle: %s: %s\n", what, path.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Folders& f = folders();
  std::error_code ec;
  fs::remove_all(f.base / "a", ec);
  fs::create_directories(f.out);

  const std::span<const std::uint8_t> archive(data, size);
  const bool extracted = tavrin::extract_zip(archive, f.out).has_value();
  if (extracted && has_escaping_entry(archive, f.out)) fail("an entry outside the folder was accepted", f.out);

  for (auto it = fs::recursive_directory_iterator(f.base, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) fail("link extracted", path);
    const fs::path relative = path.lexically_relative(f.out);
    const bool inside = !relative.empty() && *relative.begin() != "..";
    const bool above = path == f.base / "a" || path == f.base / "a" / "b" || path == f.out;
    if (!inside && !above) fail("written outside the folder", path);
  }
  if (ec) fail("folder unreadable", f.base);
  fs::remove_all(f.base / "a", ec);
  return 0;
}
