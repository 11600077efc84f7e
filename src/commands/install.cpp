/*
 * Answers the page's call to install the Expert Advisor into folders that it names. The arguments
 * are checked first, so a malformed call is rejected before any network access. The metadata is
 * fetched next and handed with the targets to install_ea, which downloads, verifies and writes.
 * Each failure rejects with its text and returns, so the call is answered once.
 */
#include "commands/install.hpp"

#include <fmt/format.h>

#include "core/downloader.hpp"
#include "core/installer.hpp"

namespace tavrin {

namespace {

constexpr std::string_view kTargetPaths = "targetPaths";

// Words the offending value for an error text: the number 5 reads "integer `5`", while strings
// keep their JSON quotes.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    default: return value.type_name();
  }
}

// The targets of the call, or the description of what is wrong with them.
std::expected<std::vector<std::string>, std::string> read_target_paths(const CommandCall& call) {
  const auto& args = call.args();
  auto it = args.is_object() ? args.find(kTargetPaths) : args.end();
  // Arguments that are not an object get the same answer as an object without the key.
  if (!args.is_object() || it == args.end())
    return std::unexpected(fmt::format("command {} missing required key {}", call.name(), kTargetPaths));
  if (!it->is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", describe(*it)));
  std::vector<std::string> targets;
  // One element that is not a string fails the whole list. An empty list passes and ends in counts
  // of 0 and 0.
  for (const auto& element : *it) {
    if (!element.is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(element)));
    targets.push_back(element.get<std::string>());
  }
  return targets;
}

}  // namespace

nlohmann::ordered_json to_json(const InstallResult& result) {
  nlohmann::ordered_json j;
  j["success"] = result.success;
  j["fail"] = result.fail;
  return j;
}

void install_ex5(CommandCall call) {
  const ShellHandle& app = call.app();
  auto targets = read_target_paths(call);
  if (!targets) {
    call.reject(fmt::format("invalid args `{}` for command `{}`: {}", kTargetPaths, "install_ex5", targets.error()));
    return;
  }
  auto meta = fetch_meta(app.config().download_origin);
  if (!meta) {
    call.reject(meta.error());
    return;
  }
  auto counts = install_ea(app, *meta, *targets);
  // Folders may already be written here: install_ea also fails when the version cannot be
  // recorded.
  if (!counts) {
    call.reject(counts.error());
    return;
  }
  // Folders that could not be written do not reject the call; they show only in `fail`.
  call.respond(to_json(InstallResult{counts->success, counts->fail}));
}

}  // namespace tavrin
