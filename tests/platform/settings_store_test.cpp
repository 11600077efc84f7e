#include "platform/settings_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/json_codec.hpp"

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
  const auto first_set = std::chrono::steady_clock::now();
  ASSERT_TRUE(store->set("a", 1));
  std::this_thread::sleep_for(50ms);
  const auto second_set = std::chrono::steady_clock::now();
  ASSERT_TRUE(store->set("b", 2));
  const auto second_set_done = std::chrono::steady_clock::now();
  // Past the first set's delay but inside the second's, nothing is written
  // yet. Counted only when this thread got its turns in time (on a loaded
  // machine the first set's own save may have come before the second set,
  // or the second's before the look). A save waits its delay (100 ms) from
  // its set, so each bound runs from a clock read before a set to one after
  // what must come in time: the second set, done (the first save called
  // off), and the look, done. A stall in either leaves the look uncounted.
  std::this_thread::sleep_for(60ms);
  const bool written = fs::exists(app.store_file());
  const auto looked = std::chrono::steady_clock::now();
  if (second_set_done - first_set < 90ms && looked - second_set < 90ms) {
    EXPECT_FALSE(written);
  }
  // The file is written whole (renamed into place); the last save has both.
  const auto both = nlohmann::json::parse(R"({"a":1,"b":2})");
  EXPECT_TRUE(test::eventually(
      [&] { return nlohmann::json::parse(read(app.store_file()), nullptr, false) == both; }, 60s))
      << read(app.store_file());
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

TEST(SettingsStore, ExitSavesEveryOpenStoreOnceTheEndHasBegun) {
  test::TestApp app;
  auto store = *SettingsStore::open(app.handle(), "store.json");
  auto other = *SettingsStore::open(app.handle(), "other.json");
  ASSERT_TRUE(store->set("a", 1));
  ASSERT_TRUE(other->set("b", 2));
  // What is set as the end begins is in the final save: the end begins first,
  // so no start taken over meanwhile is lost with the process.
  app.host().on_begin_exit([&] { (void)store->set("begun", true); });
  app.handle().exit(0);
  EXPECT_EQ(read(app.store_file()), "{\n  \"a\": 1,\n  \"begun\": true\n}");
  EXPECT_EQ(read(app.store_file().parent_path() / "other.json"), "{\n  \"b\": 2\n}");
  EXPECT_EQ(app.host().exits(), std::vector<int>{0});
}

// `levels` arrays inside one another, as text.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(SettingsStore, AFileThatCannotBeUsedIsRefusedWithItsReason) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> make;
    std::string error_part;  // empty: read
  };
  const std::vector<Case> cases{
      {"an object nested to the limit",
       [](const fs::path& f) { write(f, "{\"a\": " + nested(JsonCodec::kMaxNestingDepth - 1) + "}"); }, ""},
      {"a link to a store", [](const fs::path& f) {
         write(f.parent_path() / "real.json", "{}");
         fs::create_symlink(f.parent_path() / "real.json", f);
       }, ""},
      {"one level deeper than the limit",
       [](const fs::path& f) { write(f, "{\"a\": " + nested(JsonCodec::kMaxNestingDepth) + "}"); },
       "recursion limit exceeded at line 1 column 134"},
      {"200 KB of nesting", [](const fs::path& f) { write(f, "{\"a\": " + nested(100000) + "}"); },
       "recursion limit exceeded"},
      {"not JSON", [](const fs::path& f) { write(f, "not json {"); }, "parse error"},
      {"an array", [](const fs::path& f) { write(f, "[1,2]"); }, "invalid type: array, expected an object"},
      {"a pipe", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, "not a regular file"},
      {"a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "not a regular file"},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, "not a regular file"},
      {"too large", [](const fs::path& f) {
         write(f, "{\"a\": \"" + std::string(SettingsStore::kMaxFileSize, 'x') + "\"}");
       }, "larger than"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::path file = dir / "store.json";
    c.make(file);
    auto read = SettingsStore::read_file(file);
    if (c.error_part.empty()) {
      EXPECT_TRUE(read && read->is_object()) << c.what << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.what << ": " << read.error();
    }
  }
}

TEST(SettingsStore, ARefusedFileGivesAnEmptyStoreThatTheNextSaveReplaces) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases{
      {"200 KB of nesting", [](const fs::path& f) { write(f, "{\"a\": " + nested(100000) + "}"); }},
      {"a pipe", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }},
  };
  for (const auto& [what, make] : cases) {
    test::TestApp app;
    fs::create_directories(app.store_file().parent_path());
    make(app.store_file());
    // Opening must not wait for a writer to the pipe.
    auto opening = std::async(std::launch::async, [&] { return SettingsStore::open(app.handle(), "store.json"); });
    if (opening.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << what << ": opening the store waits";
      ::close(::open(app.store_file().c_str(), O_WRONLY | O_NONBLOCK));
    }
    auto store = opening.get();
    ASSERT_TRUE(store) << what;
    EXPECT_FALSE((*store)->get("a")) << what;
    (*store)->set("ex5_version", "1.2.0");
    ASSERT_TRUE((*store)->save()) << what;
    EXPECT_EQ(read(app.store_file()), "{\n  \"ex5_version\": \"1.2.0\"\n}") << what;
  }
}

TEST(SettingsStore, OnlyAPlainFileNameOpensAStore) {
  test::TestApp app;
  const std::vector<std::string> refused{"../x.json", "/tmp/x.json", "sub/x.json", "x.json/", "sub\\x.json",
                                         ".", "..", "", std::string("x\0.json", 7)};
  for (const auto& name : refused) {
    auto store = app.handle().stores().open(name);
    ASSERT_FALSE(store) << name;
    EXPECT_EQ(store.error(), "the store file name " + nlohmann::json(name).dump() + " is not a plain file name");
  }
  for (const std::string name : {"store.json", "other.json", "..json", ".hidden", "a..b"}) {
    auto store = app.handle().stores().open(name);
    ASSERT_TRUE(store) << name << ": " << store.error();
    EXPECT_EQ((*store)->path(), app.store_file().parent_path() / name);
  }
}

TEST(SettingsStore, AValueIsHeldOnlyWithinTheNestingLimit) {
  const int limit = JsonCodec::kMaxNestingDepth;
  struct Case {
    std::string value;
    bool held;
  };
  // The store's own object is the first level.
  const std::vector<Case> cases{
      {"1", true},
      {"\"[[[\"", true},
      {nested(limit - 1), true},
      {"{\"a\": " + nested(limit - 2) + "}", true},
      {nested(limit), false},
      {"[1, {\"a\": " + nested(limit - 2) + "}]", false},
      {nested(100000), false},
  };
  test::TestApp app;
  auto store = *SettingsStore::open(app.handle(), "store.json");
  for (const auto& c : cases) {
    auto value = nlohmann::json::parse(c.value);
    auto held = SettingsStore::check_value(value);
    EXPECT_EQ(held.has_value(), c.held) << c.value.substr(0, 40);
    if (!held) {
      EXPECT_TRUE(held.error().starts_with("recursion limit exceeded")) << held.error();
    }
    // A value from the page goes through the same check (moved in: a copy of
    // the deepest one would itself overflow the stack).
    auto set = store->try_set("from_page", std::move(value));
    EXPECT_EQ(set.has_value(), c.held) << c.value.substr(0, 40);
    if (!set) {
      EXPECT_EQ(set.error(), held.error());
    }
  }
  // What is held can be saved and read back.
  store->set("deep", nlohmann::json::parse(nested(limit - 1)));
  ASSERT_TRUE(store->save());
  EXPECT_TRUE(SettingsStore::read_file(app.store_file()));
}

// A value from the page is taken only while the file that save writes stays
// within what a load accepts, with room left for the program's own members:
// else the next start would drop the whole store, the members the system
// keeps with it.
class StoreSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store->set("ex5_version", "1.2.0");
    store->set("autostart_initialized", true);
  }
  // The largest file the page may fill.
  static constexpr std::size_t kPageBound = SettingsStore::kMaxFileSize - SettingsStore::kProgramRoom;
  // The length of a text for "page" that makes the saved file exactly the
  // largest the page may fill, beside the two members above.
  static std::size_t fitting_length() {
    const std::string without_text = "{\n  \"autostart_initialized\": true,\n  \"ex5_version\": \"1.2.0\",\n  \"page\": \"\"\n}";
    return kPageBound - without_text.size();
  }
  void expect_refused(const std::expected<void, std::string>& set, const char* what) {
    ASSERT_FALSE(set) << what;
    EXPECT_TRUE(set.error().starts_with("size limit exceeded: ")) << what << ": " << set.error();
  }
  // What a later start loads from the file.
  nlohmann::json loaded() {
    auto read = SettingsStore::read_file(app.store_file());
    EXPECT_TRUE(read) << read.error();
    return read.value_or(nlohmann::json());
  }

  test::TestApp app;
  std::shared_ptr<SettingsStore> store = *SettingsStore::open(app.handle(), "store.json");
};

TEST_F(StoreSizeTest, AValueThatJustFitsIsSavedAndReadBackWhole) {
  const std::string fits(fitting_length(), 'x');
  ASSERT_TRUE(store->try_set("page", fits));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(fs::file_size(app.store_file()), kPageBound);
  test::TestApp later({.store_folder = app.store_file().parent_path()});
  auto again = *SettingsStore::open(later.handle(), "store.json");
  EXPECT_EQ(again->get("page"), nlohmann::json(fits));
  EXPECT_EQ(again->get("ex5_version"), nlohmann::json("1.2.0"));
  EXPECT_EQ(again->get("autostart_initialized"), nlohmann::json(true));
}

TEST_F(StoreSizeTest, OneByteMoreIsRefusedAndTheStoreStaysAsItWas) {
  ASSERT_TRUE(store->save());
  const std::string saved = read(app.store_file());
  expect_refused(store->try_set("page", std::string(fitting_length() + 1, 'x')), "a new key");
  EXPECT_FALSE(store->get("page"));

  ASSERT_TRUE(store->try_set("page", "small"));
  expect_refused(store->try_set("page", std::string(fitting_length() + 1, 'x')), "an existing key");
  EXPECT_EQ(store->get("page"), nlohmann::json("small"));
  EXPECT_EQ(store->get("ex5_version"), nlohmann::json("1.2.0"));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(nlohmann::json::parse(read(app.store_file())),
            nlohmann::json::parse(R"({"autostart_initialized":true,"ex5_version":"1.2.0","page":"small"})"));
}

TEST_F(StoreSizeTest, ReplacingAValueCountsTheNewSizeNotTheSum) {
  ASSERT_TRUE(store->try_set("page", std::string(fitting_length(), 'a')));
  ASSERT_TRUE(store->try_set("page", std::string(fitting_length(), 'b')));
  expect_refused(store->try_set("other", 1), "a second key beside a full store");
  ASSERT_TRUE(store->try_set("page", std::string(fitting_length() - 100, 'c')));
  ASSERT_TRUE(store->try_set("other", 1));
  ASSERT_TRUE(store->save());
  const auto later = loaded();
  EXPECT_EQ(later["page"], std::string(fitting_length() - 100, 'c'));
  EXPECT_EQ(later["other"], 1);
}

// The program's own members still fit beside a store that the page filled to
// its last byte, written in any order, and the next start loads them all. A
// set of its own that would pass what a load accepts is refused as well.
TEST_F(StoreSizeTest, TheProgramsOwnSetsNeverMakeTheFileUnloadable) {
  test::TestApp fresh;
  auto full = *SettingsStore::open(fresh.handle(), "store.json");
  const std::string without_text = "{\n  \"page\": \"\"\n}";
  const std::string fits(kPageBound - without_text.size(), 'x');
  ASSERT_TRUE(full->try_set("page", fits));
  expect_refused(full->try_set("more", 1), "the page beside its own full store");

  // A version text far longer than any release's, of characters written six bytes each.
  const std::string long_version = "1.2.0-" + std::string(500, '\x01');
  ASSERT_TRUE(full->set("ex5_version", "1.2.0"));
  ASSERT_TRUE(full->set("autostart_initialized", true));
  ASSERT_TRUE(full->set("ex5_version", long_version));
  ASSERT_TRUE(full->save());
  auto later = SettingsStore::read_file(fresh.store_file());
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ((*later)["page"], fits);
  EXPECT_EQ((*later)["ex5_version"], long_version);
  EXPECT_EQ((*later)["autostart_initialized"], true);

  // Past the bound, or deeper than a file may nest: refused, the store as it was.
  struct Case {
    const char* what;
    nlohmann::json value;
    const char* error;
  } cases[] = {
      {"a text past what a load accepts", std::string(SettingsStore::kProgramRoom, 'v'), "size limit exceeded: "},
      {"a value nested too deep", nlohmann::json::parse(nested(JsonCodec::kMaxNestingDepth + 1)),
       "recursion limit exceeded"},
  };
  for (auto& c : cases) {
    auto set = full->set("ex5_version", std::move(c.value));
    ASSERT_FALSE(set) << c.what;
    EXPECT_TRUE(set.error().starts_with(c.error)) << c.what << ": " << set.error();
    EXPECT_EQ(full->get("ex5_version"), nlohmann::json(long_version)) << c.what;
  }
  ASSERT_TRUE(full->save());
  EXPECT_TRUE(SettingsStore::read_file(fresh.store_file()));
}

// The size is the file's as save writes it, not the value's own text.
TEST_F(StoreSizeTest, TheFileFormIsWhatCounts) {
  struct Case {
    const char* what;
    nlohmann::json value;
  };
  const std::vector<Case> cases{
      // 600001 bytes written compactly; on lines of their own, indented, about 2.1 MB.
      {"an array of small numbers", nlohmann::json(std::vector<int>(300000, 0))},
      // Each stray byte is written as U+FFFD, three bytes.
      {"a text of bytes that are not UTF-8", std::string(400000, '\xff')},
      // Each control character is written as \u00XX, six bytes.
      {"a text of control characters", std::string(200000, '\x01')},
  };
  for (const auto& c : cases) {
    // Measured as it is held (the text's bytes, the array's compact form), each would fit.
    const std::size_t held = c.value.is_string() ? c.value.get_ref<const std::string&>().size() : c.value.dump().size();
    ASSERT_LT(held, SettingsStore::kMaxFileSize) << c.what;
    expect_refused(store->try_set("page", c.value), c.what);
    EXPECT_FALSE(store->get("page")) << c.what;
  }
}

}  // namespace
}  // namespace tavrin
