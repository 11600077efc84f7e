/*
 * Picks the locale name out of the environment, reading it afresh on each call and keeping no
 * state.
 */
#include "platform/ui_language.hpp"

#include <cstdlib>
#include <string_view>

namespace tavrin::UiLanguage {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

std::optional<std::string> first_preferred() {
  std::string value = env("LANGUAGE");
  // Without a colon, find gives npos and the whole value stays; ":de" leaves nothing, so the loop
  // moves on to LC_ALL.
  value = value.substr(0, value.find(':'));
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!value.empty()) break;
    value = env(name);
  }
  // "ja_JP.UTF-8@euro" names the language ja_JP.
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  return value;
}

}  // namespace tavrin::UiLanguage
