// The settings store's file, loaded as at start-up and saved as at exit; a
// saved file loads back to the same store.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/settings_store.hpp"
#include "platform/task_runtime.hpp"

namespace fs = std::filesystem;

namespace {

fs::path store_path() {
  // One folder per process; every run overwrites the same file in it.
  static const fs::path path = [] {
    // mkdtemp writes the final name over the X characters, so it needs a modifiable string.
    std::string pattern = (fs::temp_directory_path() / "tavrin-fuzz-store-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern) / "store.json";
  }();
  return path;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tavrin::TaskRuntime runtime(1);
  const fs::path path = store_path();
  {
    // The inner block closes the stream, so the bytes are on disk before the store opens the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto store = std::make_shared<tavrin::SettingsStore>(path, runtime);
  (void)store->get("language");
  if (!store->save()) std::abort();
  const std::string saved = read_all(path);

  auto again = std::make_shared<tavrin::SettingsStore>(path, runtime);
  if (!again->save()) std::abort();
  // The second save is compared with the first, not with the input, which may be malformed or laid
  // out differently. Once saved, the text must no longer change.
  if (read_all(path) != saved) std::abort();
  return 0;
}
