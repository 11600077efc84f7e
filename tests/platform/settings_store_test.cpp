#include "platform/settings_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_app.hpp"
#include "support/util.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read(const fs::path& p) { return test::read_file(p); }

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SettingsStore, FileFormIsTwoBlankIndentWithoutFinalLineBreak) {
  test::TestApp app;
  auto store = SettingsStore::open(app.handle(), "store.json");
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(read(app.store_file()), "{}");

  (*store)->set("ex5_version", "1.2.0");
  (*store)->set("autostart_initialized", true);
  ASSERT_TRUE((*store)->save());
  std::string text = read(app.store_file());
  EXPECT_TRUE(text == "{\n  \"autostart_initialized\": true,\n  \"ex5_version\": \"1.2.0\"\n}" ||
              text == "{\n  \"ex5_version\": \"1.2.0\",\n  \"autostart_initialized\": true\n}")
      << text;

  (*store)->set("nested", {{"a", {1, 2}}});
  ASSERT_TRUE((*store)->save());
  EXPECT_NE(read(app.store_file()).find("  \"nested\": {\n    \"a\": [\n      1,\n      2\n    ]\n  }"), std::string::npos);
}

TEST(SettingsStore, OneStorePerNameLoadedOnceAndUnknownMembersKept) {
  test::TestApp app;
  write(app.store_file(), R"({"ex5_version":"1.0.0","someone_else":{"x":[1,"two"]}})");
  auto first = SettingsStore::open(app.handle(), "store.json");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->get("ex5_version"), nlohmann::json("1.0.0"));

  // Edits by another program are not seen, and are overwritten by the next save.
  write(app.store_file(), R"({"ex5_version":"9.9.9"})");
  auto second = SettingsStore::open(app.handle(), "store.json");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  (*second)->set("autostart_initialized", true);
  EXPECT_EQ((*first)->get("autostart_initialized"), nlohmann::json(true));
  ASSERT_TRUE((*first)->save());
  auto saved = nlohmann::json::parse(read(app.store_file()));
  EXPECT_EQ(saved["ex5_version"], "1.0.0");
  EXPECT_EQ(saved["someone_else"], nlohmann::json::parse(R"({"x":[1,"two"]})"));
  EXPECT_EQ(saved["autostart_initialized"], true);
}

TEST(SettingsStore, MissingOrBrokenFileStartsEmptyAndIsReplacedAtTheNextSave) {
  for (const char* content : {static_cast<const char*>(nullptr), "not json {", "[1,2]", "\"text\"", ""}) {
    test::TestApp app;
    if (content) write(app.store_file(), content);
    auto store = SettingsStore::open(app.handle(), "store.json");
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->get("ex5_version"));
    (*store)->set("ex5_version", "1.2.0");
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(read(app.store_file()), "{\n  \"ex5_version\": \"1.2.0\"\n}");
  }
}

TEST(SettingsStore, CannotBeOpenedWithoutAFolder) {
  test::TestApp app({.store_folder = fs::path()});
  auto store = SettingsStore::open(app.handle(), "store.json");
  ASSERT_FALSE(store);
  EXPECT_FALSE(store.error().empty());
}

TEST(SettingsStore, SetSavesByItselfShortlyAfterTheLastSet) {
  test::TestApp app;
  auto store = *SettingsStore::open(app.handle(), "store.json");
  store->set("a", 1);
  std::this_thread::sleep_for(50ms);
  store->set("b", 2);
  auto second_set = std::chrono::steady_clock::now();
  // Past the first set's delay but inside the second's: nothing written yet
  // (checked only when this thread got its turn in time).
  std::this_thread::sleep_for(60ms);
  bool in_time = std::chrono::steady_clock::now() - second_set < 90ms;
  if (in_time) EXPECT_FALSE(fs::exists(app.store_file()));
  for (int i = 0; i < 100 && !fs::exists(app.store_file()); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(nlohmann::json::parse(read(app.store_file())), nlohmann::json::parse(R"({"a":1,"b":2})"));
}

TEST(SettingsStore, AnExplicitSaveCancelsThePendingAutomaticSave) {
  test::TestApp app;
  auto store = *SettingsStore::open(app.handle(), "store.json");
  store->set("a", 1);
  ASSERT_TRUE(store->save());
  // Mark the file: an automatic save after this would overwrite the mark.
  write(app.store_file(), "marked");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read(app.store_file()), "marked");
}

TEST(SettingsStore, SaveFailsWhenTheFolderCannotBeMade) {
  test::TempDir dir;
  write(dir / "blocker", "a file where the folder should be");
  test::TestApp app({.store_folder = dir / "blocker" / "app"});
  auto store = *SettingsStore::open(app.handle(), "store.json");
  store->set("a", 1);
  EXPECT_FALSE(store->save());
  // The value stays in memory.
  EXPECT_EQ(store->get("a"), nlohmann::json(1));
}

TEST(SettingsStore, ExitSavesEveryOpenStore) {
  test::TestApp app;
  auto store = *SettingsStore::open(app.handle(), "store.json");
  auto other = *SettingsStore::open(app.handle(), "other.json");
  store->set("a", 1);
  other->set("b", 2);
  app.handle().exit(0);
  EXPECT_EQ(read(app.store_file()), "{\n  \"a\": 1\n}");
  EXPECT_EQ(read(app.store_file().parent_path() / "other.json"), "{\n  \"b\": 2\n}");
  EXPECT_EQ(app.host().exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace tavrin
