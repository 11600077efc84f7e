#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/file_system.hpp"
#include "platform/known_folders.hpp"
#include "platform/shell/login_launcher.hpp"

namespace tavrin {

namespace {

// One argument of an Exec key: quoted when it holds anything the desktop
// entry format reserves, then escaped once more as a string value.
std::string exec_argument(const std::string& arg, bool always_quote) {
  const bool quote = always_quote || arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$')) {
      out += "\\\\";  // the quoting backslash, itself escaped for the string value
      out += c;
    } else if (c == '\\') {
      out += quote ? "\\\\\\\\" : "\\\\";
    } else if (c == '\n' || c == '\r' || c == '\t') {
      // A raw line break would end the key; the string escapes keep it.
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

// A string value of a desktop entry: the escapes the format reads back.
std::string string_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path(const std::string& product_name) {
  auto config = KnownFolders::user_config_dir();
  if (!config) return std::nullopt;
  return *config / "autostart" / (product_name + ".desktop");
}

LoginLauncher::LoginLauncher(std::string product_name, std::filesystem::path entry, std::filesystem::path executable,
                             std::vector<std::string> args)
    : product_name_(std::move(product_name)),
      entry_(std::move(entry)),
      executable_(std::move(executable)),
      args_(std::move(args)) {}

std::optional<LoginLauncher> LoginLauncher::for_user(std::string product_name, std::filesystem::path executable,
                                                     std::vector<std::string> args) {
  auto entry = autostart_entry_path(product_name);
  if (!entry) return std::nullopt;
  return LoginLauncher(std::move(product_name), std::move(*entry), std::move(executable), std::move(args));
}

std::expected<bool, std::string> LoginLauncher::is_enabled() const {
  std::ifstream in(entry_);
  if (!in) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(fmt::format("cannot read {}: {}", entry_.string(), std::strerror(errno)));
  }
  bool in_entry_group = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      in_entry_group = text == "[Desktop Entry]";
      continue;
    }
    if (!in_entry_group) continue;
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(std::string_view(text).substr(0, eq));
    const std::string value = trim(std::string_view(text).substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", entry_.string()));
  return true;
}

std::expected<void, std::string> LoginLauncher::enable() const {
  std::error_code error;
  std::filesystem::create_directories(entry_.parent_path(), error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", entry_.parent_path().string(), error.message()));

  std::string exec;
  // The start at log-on gets no WINEPREFIX of its own: hand it the one this
  // start runs with, so that both look at the same terminals. Wine wants it
  // absolute, and the log-on start has another working folder.
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix) {
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(prefix, ignored);
    exec += "env " + exec_argument("WINEPREFIX=" + (ignored ? std::string(prefix) : absolute.string()), false) + " ";
  }
  std::error_code ignored;
  const std::filesystem::path executable = std::filesystem::absolute(executable_, ignored);
  exec += exec_argument(executable.string(), true);
  for (const auto& arg : args_) exec += " " + exec_argument(arg, false);
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Version=1.0\n"
       << "Name=" << product_name_ << "\n"
       << "Exec=" << exec << "\n"
       // Once the program is gone (its package removed), the entry is skipped
       // instead of failing at every log-on.
       << "TryExec=" << string_value(executable.string()) << "\n"
       << "Terminal=false\n"
       << "StartupNotify=false\n";

  // Replaced as a whole, so a reader never sees half an entry.
  const std::string content = text.str();
  if (auto written = FileSystem::write_file(
          entry_, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
      !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", entry_.string(), written.error()));
  }
  return {};
}

std::expected<void, std::string> LoginLauncher::disable() const {
  std::error_code error;
  std::filesystem::remove(entry_, error);
  if (error) return std::unexpected(fmt::format("cannot remove {}: {}", entry_.string(), error.message()));
  return {};
}

}  // namespace tavrin
