#pragma once
// Key-value stores held in memory and in JSON files in the application's
// per-user folder. One in-memory store per file name per process, loaded once.
#include <asio/steady_timer.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavrin {

class TaskRuntime;
class ShellHandle;

class SettingsStore : public std::enable_shared_from_this<SettingsStore> {
 public:
  static constexpr std::chrono::milliseconds kAutoSaveDelay{100};
  // The largest file that is loaded; a larger one counts as unreadable, so no
  // set may make save write one. The store holds a few small members, so this
  // is far more than it needs.
  static constexpr std::size_t kMaxFileSize = 1024 * 1024;
  // Kept free of the page's values for the program's own members (the
  // installed version, the log-on mark): a page that filled the store must
  // not make the program's next set refused.
  static constexpr std::size_t kProgramRoom = 4 * 1024;

  // The store of that file name, through the application handle.
  static std::expected<std::shared_ptr<SettingsStore>, std::string> open(const ShellHandle& app,
                                                                         const std::string& file_name);

  SettingsStore(std::filesystem::path file, TaskRuntime& runtime);

  // A copy of the value held in memory, or none.
  std::optional<nlohmann::json> get(const std::string& key) const;
  // In memory at once; an automatic save follows 100 ms after the last set.
  // Refused, and the store left as it was, when the value is nested deeper
  // than a store file may be or when the file as save writes it would be
  // larger than a load accepts.
  std::expected<void, std::string> set(const std::string& key, nlohmann::json value);
  // The same, for a value from the page: the file must also leave
  // kProgramRoom free.
  std::expected<void, std::string> try_set(const std::string& key, nlohmann::json value);
  // Cancels a pending automatic save and writes the whole store.
  std::expected<void, std::string> save();

  const std::filesystem::path& path() const { return file_; }

  // The file form: dump(2)-like, no line break after the closing brace, "{}" when empty.
  static std::string serialize(const nlohmann::json& object);

  // The object a store file holds, or why it cannot be used: not there, not a
  // regular file, too large, nested too deep, not JSON, not an object.
  static std::expected<nlohmann::json, std::string> read_file(const std::filesystem::path& file);

  // A store is a file of the settings folder: only a plain file name, without
  // a separator, not "." or "..", is accepted.
  static std::expected<void, std::string> check_file_name(const std::string& file_name);

  // A value that the store can hold: with the store's object around it, no
  // deeper than the nesting that a store file may have.
  static std::expected<void, std::string> check_value(const nlohmann::json& value);

 private:
  void load();
  std::expected<void, std::string> put(const std::string& key, nlohmann::json value, std::size_t max_file_size);
  void schedule_auto_save();

  std::filesystem::path file_;
  TaskRuntime& runtime_;
  mutable std::mutex mutex_;
  std::mutex save_mutex_;
  nlohmann::json data_ = nlohmann::json::object();
  std::unique_ptr<asio::steady_timer> timer_;
  std::uint64_t generation_ = 0;
};

// Every store opened in this process, by file name.
class SettingsStores {
 public:
  // folder: where the files live; empty means "cannot be resolved".
  SettingsStores(std::function<std::optional<std::filesystem::path>()> folder, TaskRuntime& runtime);

  std::expected<std::shared_ptr<SettingsStore>, std::string> open(const std::string& file_name);
  // Saves every open store; failures are ignored (the shell's exit).
  void save_all();

 private:
  std::function<std::optional<std::filesystem::path>()> folder_;
  TaskRuntime& runtime_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SettingsStore>> stores_;
};

// $XDG_CONFIG_HOME/<identifier>/ (default ~/.config/<identifier>/).
std::optional<std::filesystem::path> settings_folder(const std::string& identifier);

}  // namespace tavrin
