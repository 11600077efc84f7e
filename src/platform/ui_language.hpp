#pragma once
#include <optional>
#include <string>

namespace tavrin::UiLanguage {

// The user's first preferred user-interface language: the first entry of
// LANGUAGE (a colon list), else LC_ALL, LC_MESSAGES, LANG. The codeset and
// modifier of a locale name are dropped ("ja_JP.UTF-8" gives "ja_JP").
// None for an empty value, "C" or "POSIX".
std::optional<std::string> first_preferred();

}  // namespace tavrin::UiLanguage
