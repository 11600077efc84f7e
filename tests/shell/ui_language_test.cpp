/*
 * Checks which language UiLanguage::first_preferred() picks from LANGUAGE, LC_ALL, LC_MESSAGES and
 * LANG. Each table row is put into the process environment by a guard object, the language is read
 * while that object lives, and the old values come back before the next row.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/ui_language.hpp"

namespace tavrin {
namespace {

// Sets the four variables for one case and restores them afterwards.
class LocaleEnvironment {
 public:
  // All old values are saved before any is changed. A null argument removes its variable.
  LocaleEnvironment(const char* language, const char* lc_all, const char* lc_messages, const char* lang) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // nullopt records that the variable was unset, so the destructor removes it again instead of
      // leaving it set to nothing.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    set("LANGUAGE", language);
    set("LC_ALL", lc_all);
    set("LC_MESSAGES", lc_messages);
    set("LANG", lang);
  }
  ~LocaleEnvironment() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }

 private:
  static void set(const char* name, const char* value) {
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  // saved_ is filled in this order and read back by the same index.
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

TEST(UiLanguage, FirstPreferredFromTheEnvironment) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::optional<std::string> expected;
  };
  // A usable first entry in LANGUAGE wins, then come LC_ALL, LC_MESSAGES and LANG. Codeset and
  // modifier are cut off: ja_JP.eucJP gives ja_JP and sr_RS@latin gives sr_RS. In ":ja" the first
  // entry is blank, and the answer comes from LANG, not from the later "ja". LC_ALL=C gives no
  // language even though LANG names one.
  const Case cases[] = {
      {"ja_JP:en_US", "en_US.UTF-8", "en_US.UTF-8", "en_US.UTF-8", "ja_JP"},
      {"en_US:ja_JP", nullptr, nullptr, "ja_JP.UTF-8", "en_US"},
      {"", "ja_JP.UTF-8", "en_US.UTF-8", "en_US.UTF-8", "ja_JP"},
      {":ja", nullptr, nullptr, "de_DE.UTF-8", "de_DE"},
      {nullptr, nullptr, "ja_JP.eucJP", "en_US.UTF-8", "ja_JP"},
      {nullptr, nullptr, nullptr, "ja_JP.UTF-8", "ja_JP"},
      {nullptr, nullptr, nullptr, "sr_RS@latin", "sr_RS"},
      {nullptr, nullptr, nullptr, "ja", "ja"},
      {nullptr, "C", nullptr, "ja_JP.UTF-8", std::nullopt},
      {nullptr, nullptr, nullptr, "POSIX", std::nullopt},
      {nullptr, nullptr, nullptr, "C.UTF-8", std::nullopt},
      {nullptr, nullptr, nullptr, "", std::nullopt},
      {nullptr, nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // Must stay alive across the call below; its destructor restores the environment at the end of
    // each pass.
    LocaleEnvironment env(c.language, c.lc_all, c.lc_messages, c.lang);
    EXPECT_EQ(UiLanguage::first_preferred(), c.expected)
        << "LANGUAGE=" << (c.language ? c.language : "(unset)") << " LC_ALL=" << (c.lc_all ? c.lc_all : "(unset)")
        << " LC_MESSAGES=" << (c.lc_messages ? c.lc_messages : "(unset)") << " LANG=" << (c.lang ? c.lang : "(unset)");
  }
}

}  // namespace
}  // namespace tavrin
