/*
 * Keeps JSON objects in memory and mirrors them to files: a caller opens a store by file name,
 * reads copies of its values, and an accepted change arms a delayed save. SettingsStores hands out
 * one shared store per name, so a change made through one holder is seen by the others. A change
 * passes a depth check, then a trial serialisation with the value in place, and only then starts
 * the timer. mutex_ guards the data, the timer and the generation count; save_mutex_ is taken
 * before it and held across the file write, so reads and changes do not wait for the disk.
 */
#include "platform/settings_store.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/json_codec.hpp"
#include "platform/known_folders.hpp"
#include "platform/shell_handle.hpp"
#include "platform/task_runtime.hpp"

namespace tavrin {

namespace fs = std::filesystem;

std::optional<fs::path> settings_folder(const std::string& identifier) {
  auto base = KnownFolders::user_config_dir();
  if (!base) return std::nullopt;
  return *base / identifier;
}

std::expected<std::shared_ptr<SettingsStore>, std::string> SettingsStore::open(const ShellHandle& app,
                                                                              const std::string& file_name) {
  return app.stores().open(file_name);
}

// Loads without taking mutex_, as no other thread can know the object yet. The store must be owned
// by a shared_ptr: otherwise weak_from_this is empty and the timer's handler returns without
// saving.
SettingsStore::SettingsStore(fs::path file, TaskRuntime& runtime) : file_(std::move(file)), runtime_(runtime) {
  load();
}

std::expected<nlohmann::json, std::string> SettingsStore::read_file(const fs::path& file) {
  auto bytes = FileSystem::read_regular_file(file, kMaxFileSize);
  if (!bytes) return std::unexpected(bytes.error());
  // Deeper nesting would overflow the stack when the store is copied or saved.
  if (auto deep = JsonCodec::nesting_error(*bytes)) return std::unexpected(std::move(*deep));
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(bytes->begin(), bytes->end());
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  // A file holding [1, 2] is valid JSON but is refused: get and put look members up by key, which
  // needs an object.
  if (!parsed.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected an object", parsed.type_name()));
  return parsed;
}

std::expected<void, std::string> SettingsStore::check_file_name(const std::string& file_name) {
  // The explicit length 3 makes the NUL character part of the forbidden set; without it the view
  // would end after the backslash.
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return std::unexpected(fmt::format("the store file name {} is not a plain file name",
                                       nlohmann::json(file_name).dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace)));
  }
  return {};
}

std::expected<void, std::string> SettingsStore::check_value(const nlohmann::json& value) {
  // Walked without recursion: the value may be nested far deeper than the limit.
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 2}};
  // The value starts at depth 2 because the store's own object is level 1. In [[1]] the outer
  // array has depth 2 and the inner one 3; the number is skipped, since only arrays and objects
  // count.
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > JsonCodec::kMaxNestingDepth)
      return std::unexpected(
          fmt::format("recursion limit exceeded: the store nests deeper than {} levels", JsonCodec::kMaxNestingDepth));
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return {};
}

void SettingsStore::load() {
  // A file that cannot be used gives an empty store; the next save replaces it.
  if (auto stored = read_file(file_)) data_ = std::move(*stored);
}

std::optional<nlohmann::json> SettingsStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

std::expected<void, std::string> SettingsStore::set(const std::string& key, nlohmann::json value) {
  return put(key, std::move(value), kMaxFileSize);
}

std::expected<void, std::string> SettingsStore::try_set(const std::string& key, nlohmann::json value) {
  // Leaves 1048576 - 4096 = 1044480 bytes as the limit for these values.
  return put(key, std::move(value), kMaxFileSize - kProgramRoom);
}

std::expected<void, std::string> SettingsStore::put(const std::string& key, nlohmann::json value,
                                                    std::size_t max_file_size) {
  if (auto held = check_value(value); !held) return held;
  {
    std::lock_guard lock(mutex_);
    // Measured with the value in its place, as save would write it: a file
    // larger than a load accepts would lose every member at the next start.
    const bool existed = data_.contains(key);
    // Indexing inserts a null member for a new key, so whether the key existed is noted
    // beforehand; a refusal then either restores the old value or erases the member.
    nlohmann::json& slot = data_[key];
    nlohmann::json previous = std::exchange(slot, std::move(value));
    const std::size_t size = serialize(data_).size();
    if (size > max_file_size) {
      if (existed) {
        slot = std::move(previous);
      } else {
        data_.erase(key);
      }
      return std::unexpected(fmt::format(
          "size limit exceeded: with this value the store file would be {} bytes, more than the {} it may have", size,
          max_file_size));
    }
  }
  // Called after the block has released mutex_, which is not recursive and is locked again inside.
  schedule_auto_save();
  return {};
}

void SettingsStore::schedule_auto_save() {
  std::lock_guard lock(mutex_);
  // Cancelling cannot recall a handler that is already queued as expired, so the handler compares
  // its captured number as well: after sets numbered 5 and 6, the handler holding 5 returns and
  // only 6 saves.
  std::uint64_t generation = ++generation_;
  if (timer_) timer_->cancel();
  timer_ = std::make_unique<asio::steady_timer>(runtime_.context(), kAutoSaveDelay);
  std::weak_ptr<SettingsStore> weak = weak_from_this();
  timer_->async_wait([weak, generation](const std::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      // A later set, or an explicit save, has taken over.
      if (self->generation_ != generation) return;
    }
    // The file is written in a spawned task, not in the timer's handler, and the captured pointer
    // keeps the store alive until that save is done.
    self->runtime_.spawn([self] { (void)self->save(); });
  });
}

std::string SettingsStore::serialize(const nlohmann::json& object) {
  if (object.empty()) return "{}";
  return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> SettingsStore::save() {
  // Saves run one at a time, each writing the snapshot taken under its turn,
  // so the file never ends with an older snapshot than the newest save's.
  std::lock_guard write_lock(save_mutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Makes a timer handler that has expired but not yet checked its number stale, as the text
    // taken here already holds its change.
    ++generation_;
    if (timer_) timer_->cancel();
    text = serialize(data_);
  }
  if (auto made = FileSystem::create_dir_all(file_.parent_path()); !made) return made;
  return FileSystem::write_file(file_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SettingsStores::SettingsStores(std::function<std::optional<fs::path>()> folder, TaskRuntime& runtime)
    : folder_(std::move(folder)), runtime_(runtime) {}

std::expected<std::shared_ptr<SettingsStore>, std::string> SettingsStores::open(const std::string& file_name) {
  if (auto plain = SettingsStore::check_file_name(file_name); !plain) return std::unexpected(plain.error());
  // Held through the construction and its file load, so two threads opening the same name cannot
  // create two stores. A failure is not remembered: the next call asks for the folder again.
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(file_name); it != stores_.end()) return it->second;
  auto folder = folder_ ? folder_() : std::nullopt;
  if (!folder) return std::unexpected("failed to resolve the application's data folder: no home folder");
  auto store = std::make_shared<SettingsStore>(*folder / file_name, runtime_);
  stores_.emplace(file_name, store);
  return store;
}

void SettingsStores::save_all() {
  std::vector<std::shared_ptr<SettingsStore>> stores;
  {
    // Only the pointers are copied under the lock, so open is not held up while the files are
    // written.
    std::lock_guard lock(mutex_);
    for (auto& [name, store] : stores_) stores.push_back(store);
  }
  for (auto& store : stores) (void)store->save();
}

}  // namespace tavrin
