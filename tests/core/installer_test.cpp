/*
 * Tests an installation from the inside out: write_ex5_to_targets puts the bytes into each target
 * folder, install_ea downloads and checks them first and records the version afterwards, and the
 * install_ex5 command adds argument checks and the metadata fetch. The order matters in the
 * expectations: a refused argument causes no request, a failed download writes nothing, and a
 * store failure comes after the files are in place. InstallTest gives each test its own server,
 * application and temporary folder.
 */
#include "core/installer.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>

#include "commands/install.hpp"
#include "core/updater.hpp"
#include "support/ea_server.hpp"
#include "platform/settings_store.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) { return test::read_file(p); }

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WriteEx5, CountsEachTargetOnItsOwn) {
  test::TempDir dir;
  fs::path a = dir / "A", missing = dir / "new" / "B";
  fs::create_directories(a);
  std::ofstream(dir / "plain") << "a file";
  // Five targets, four successes: the regular file fails because no folder can be made beneath it,
  // and the missing folder is created. Folder A is listed three times, once with a trailing slash,
  // and each listing counts, since targets are not merged.
  std::vector<std::string> targets{a.string(), (dir / "plain").string(), missing.string(), a.string() + "/", a.string()};
  InstallCounts counts = write_ex5_to_targets(targets, bytes("EX5"));
  EXPECT_EQ(counts.success, 4u);
  EXPECT_EQ(counts.fail, 1u);
  EXPECT_EQ(read(a / "MQL5" / "Experts" / "Tavrin.ex5"), "EX5");
  EXPECT_EQ(read(missing / "MQL5" / "Experts" / "Tavrin.ex5"), "EX5");
  EXPECT_EQ(ex5_destination(a.string() + "/"), ex5_destination(a.string()));
  EXPECT_EQ(write_ex5_to_targets({}, bytes("EX5")).success, 0u);
}

TEST(WriteEx5, ReplacesTheWholeFileAndLeavesNoTemporaryFiles) {
  test::TempDir dir;
  fs::path experts = dir / "T" / "MQL5" / "Experts";
  fs::create_directories(experts);
  // Longer than the new content, so that writing over it without truncating would leave a visible
  // tail.
  std::ofstream(experts / "Tavrin.ex5") << "a much longer old file";
  EXPECT_EQ(write_ex5_to_targets({(dir / "T").string()}, bytes("new")).success, 1u);
  EXPECT_EQ(read(experts / "Tavrin.ex5"), "new");
  // A single directory entry means that no temporary file was left beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(experts), fs::directory_iterator()), 1);
}

TEST(WriteEx5, AnInterruptedWriteLeavesTheOldFileWhole) {
  test::TempDir dir;
  fs::path experts = dir / "T" / "MQL5" / "Experts";
  fs::create_directories(experts);
  std::ofstream(experts / "Tavrin.ex5") << "old";
  // A file size limit makes the write stop part-way, as a full disk would.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default this signal ends the process when a write passes the file size limit. Ignoring it
  // makes the write return an error instead, so it has to be in place before the limit is lowered.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again afterwards. With 16 bytes allowed, the 4096-byte write cannot finish.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  InstallCounts counts = write_ex5_to_targets({(dir / "T").string()}, bytes(std::string(4096, 'n')));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Restored only after the limit is back, so that no write meets the small limit with the default
  // action in force.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(counts.fail, 1u);
  EXPECT_EQ(read(experts / "Tavrin.ex5"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(experts), fs::directory_iterator()), 1);
}

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() : app(options()) {}
  test::TestAppOptions options() {
    test::TestAppOptions o;
    o.config.download_origin = server.origin();
    return o;
  }
  // None when no version is recorded. The result of open is dereferenced unchecked, so this is for
  // tests whose store can be opened.
  std::optional<nlohmann::json> stored_version() {
    return (*SettingsStore::open(app.handle(), "store.json"))->get("ex5_version");
  }
  // Publishes first and then fetches, so the metadata carries the server's own address and hash
  // for this content. This makes one metadata request and does not download the file.
  Meta published(const std::string& version, const std::string& content) {
    server.publish(version, content);
    return *fetch_meta(server.origin());
  }

  // Must stay above `app`: members are constructed in the order of declaration, and the
  // constructor calls options(), which reads the server's origin.
  test::EaServer server;
  test::TestApp app;
  test::TempDir dir;
};

TEST_F(InstallTest, RecordsTheVersionWhenAtLeastOneFolderWasWritten) {
  Meta meta = published("1.2.0", "EX5 v1.2.0");
  std::ofstream(dir / "plain") << "";
  auto counts = install_ea(app.handle(), meta, {(dir / "A").string(), (dir / "plain").string()});
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->success, 1u);
  EXPECT_EQ(counts->fail, 1u);
  EXPECT_EQ(stored_version(), nlohmann::json("1.2.0"));
  // Parses the file itself, which shows that the version was saved to disk and not just set in the
  // store.
  EXPECT_EQ(nlohmann::json::parse(read(app.store_file()))["ex5_version"], "1.2.0");
}

TEST_F(InstallTest, NothingWrittenNothingRecorded) {
  Meta meta = published("1.2.0", "EX5");
  std::ofstream(dir / "plain") << "";
  // Failing in every folder is still a result and not an error: the caller gets the counts, and
  // the version is left unrecorded.
  auto all_fail = install_ea(app.handle(), meta, {(dir / "plain").string(), (dir / "plain").string()});
  ASSERT_TRUE(all_fail);
  EXPECT_EQ(all_fail->fail, 2u);
  EXPECT_FALSE(fs::exists(app.store_file()));
  EXPECT_FALSE(stored_version());

  auto none = install_ea(app.handle(), meta, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->success + none->fail, 0u);
  // The file is still downloaded and checked.
  EXPECT_EQ(server.hits("/files/Tavrin.ex5"), 2);
}

TEST_F(InstallTest, ADownloadFailureWritesNothing) {
  Meta meta = published("1.2.0", "EX5");
  // Changed after publishing, so the server delivers the file normally and the hash check is what
  // fails. Folder A must not even be created.
  meta.hash = test::EaServer::sha256("something else");
  auto result = install_ea(app.handle(), meta, {(dir / "A").string()});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Hash mismatch! Expected: "));
  EXPECT_FALSE(fs::exists(dir / "A"));
  EXPECT_FALSE(stored_version());
}

TEST_F(InstallTest, AStoreThatCannotBeOpenedRejectsAfterTheWrites) {
  test::TestAppOptions o = options();
  o.store_folder = fs::path();
  test::TestApp no_store(o);
  Meta meta = published("1.2.0", "EX5");
  auto result = install_ea(no_store.handle(), meta, {(dir / "A").string()});
  ASSERT_FALSE(result);
  // The error does not undo the installation: the file written before the store was opened stays
  // in place.
  EXPECT_EQ(read(ex5_destination((dir / "A").string())), "EX5");
}

// Beside a store that the page filled as far as it may, a release's version
// is recorded; one longer than the room kept for it is not, like a store that
// cannot be opened, and the store stays one that the next start loads.
TEST_F(InstallTest, AVersionIsRecordedBesideAFullStoreUnlessNoFileCouldHoldIt) {
  struct Case {
    const char* name;
    std::string version;
    bool recorded;
  } cases[] = {
      {"a long version", "1.2.0-" + std::string(2000, 'a'), true},
      {"a version longer than the room kept for it", "1.2.0-" + std::string(SettingsStore::kProgramRoom, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestApp full(options());
    auto store = *SettingsStore::open(full.handle(), "store.json");
    // The size the page may fill; the remaining kProgramRoom bytes are kept for values the program
    // records itself.
    const std::size_t page_bound = SettingsStore::kMaxFileSize - SettingsStore::kProgramRoom;
    // The empty wrapper takes 16 bytes, so a text of page_bound - 16 characters brings the saved
    // file to exactly page_bound bytes. One character more would pass the page's share.
    ASSERT_TRUE(store->try_set("page", std::string(page_bound - std::string("{\n  \"page\": \"\"\n}").size(), 'x')));
    ASSERT_TRUE(store->save());
    Meta meta = published(c.version, "EX5");
    const auto target = (dir / c.name).string();
    auto result = install_ea(full.handle(), meta, {target});
    // Holds in both cases, because the files are written before the version is recorded.
    EXPECT_EQ(read(ex5_destination(target)), "EX5");
    // Reads the file afresh instead of asking the open store, as the next start would.
    auto loaded = SettingsStore::read_file(full.store_file());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->contains("page"));
    if (c.recorded) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ((*loaded)["ex5_version"], c.version);
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with("size limit exceeded: ")) << result.error();
      EXPECT_FALSE(loaded->contains("ex5_version"));
      // The refused value must not linger in the open store either, where a later save would meet
      // it again.
      EXPECT_FALSE(store->get("ex5_version"));
    }
  }
}

// Sets the modification time an hour back: the file of a write that ended long ago.
void make_old(const fs::path& p) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST_F(InstallTest, AnInstallRemovesTheLeftoversOfInterruptedWritesAndNothingElse) {
  fs::path experts = dir / "A" / "MQL5" / "Experts";
  fs::create_directories(experts);
  fs::create_directories(app.store_file().parent_path());
  const fs::path store_leftover = app.store_file().parent_path() / "store.json.k3j9x0aa.tmp";
  // The flag tells whether the installation should remove the file. The names that go have eight
  // characters between the target's full name and `.tmp`; `Tavrin.ex5.tmp` lacks that part and
  // stays.
  const std::vector<std::pair<fs::path, bool>> files{
      {experts / "Tavrin.ex5.a1b2c3d4.tmp", true},
      {experts / "Tavrin.ex5.zz99zz99.tmp", true},
      {store_leftover, true},
      // Another program's files, and a file of ours that may be a write just begun.
      {experts / "Other.ex5.a1b2c3d4.tmp", false},
      {experts / "Tavrin.ex5.bak", false},
      {experts / "Tavrin.ex5.tmp", false},
  };
  for (const auto& [file, stale] : files) {
    std::ofstream(file) << "partial";
    make_old(file);
  }
  // Its name has the same form as the leftovers above, and only its recent modification time saves
  // it, so it must not go through make_old.
  const fs::path young = experts / "Tavrin.ex5.n0w0n0w0.tmp";
  std::ofstream(young) << "partial";

  Meta meta = published("1.2.0", "EX5");
  auto counts = install_ea(app.handle(), meta, {(dir / "A").string()});
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->success, 1u);
  for (const auto& [file, stale] : files) EXPECT_EQ(fs::exists(file), !stale) << file;
  EXPECT_TRUE(fs::exists(young));
  EXPECT_EQ(read(experts / "Tavrin.ex5"), "EX5");
}

// The page's installation command.
struct Reply {
  bool ok;
  nlohmann::ordered_json value;
};

// Waits in get() until the command has answered, so the promise, which the callback holds by
// reference, is still alive when it is set. A command that never answers would hang the test, and
// a second answer would make set_value throw.
Reply run_install(const ShellHandle& app, nlohmann::json args) {
  std::promise<Reply> reply;
  install_ex5(CommandCall("install_ex5", std::move(args), app,
                          [&](bool ok, nlohmann::ordered_json value) { reply.set_value({ok, std::move(value)}); }));
  return reply.get_future().get();
}

TEST_F(InstallTest, CommandAnswersTheCountsInOrder) {
  server.publish("1.2.0", "EX5");
  std::ofstream(dir / "plain") << "";
  Reply reply = run_install(app.handle(), {{"targetPaths", {(dir / "A").string(), (dir / "plain").string()}}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Compared as text because the order of the members is part of what is tested; ordered_json
  // keeps them as they were inserted.
  EXPECT_EQ(reply.value.dump(), R"({"success":1,"fail":1})");

  // The same version again is installed again.
  reply = run_install(app.handle(), {{"targetPaths", {(dir / "A").string()}}});
  EXPECT_EQ(reply.value.dump(), R"({"success":1,"fail":0})");
}

TEST_F(InstallTest, CommandRefusesBadTargetsBeforeAnyRequest) {
  const std::string prefix = "invalid args `targetPaths` for command `install_ex5`: ";
  Reply missing = run_install(app.handle(), nlohmann::json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, prefix + "command install_ex5 missing required key targetPaths");
  // Covers a wrong type for the whole value and, in the array, for one element: a valid first path
  // does not make up for the number after it.
  for (nlohmann::json bad : {nlohmann::json("C:/x"), nlohmann::json::array({"a", 1}), nlohmann::json(nullptr),
                             nlohmann::json::object({{"a", "b"}}), nlohmann::json(3)}) {
    Reply reply = run_install(app.handle(), {{"targetPaths", bad}});
    EXPECT_FALSE(reply.ok) << bad;
    std::string text = reply.value.get<std::string>();
    EXPECT_TRUE(text.starts_with(prefix + "invalid type: ")) << text;
  }
  // The metadata is the first thing the command would request, so no hits means that the arguments
  // were refused before any network use.
  EXPECT_EQ(server.hits("/downloads/ex5/meta.json"), 0);
}

TEST_F(InstallTest, CommandRejectsWithTheMetadataText) {
  // The status 500 does not appear in the answer: the body `oops` is parsed regardless and is not
  // JSON. The empty target list is a valid argument, so the call gets as far as the metadata.
  server.set("/downloads/ex5/meta.json", {500, "oops", "text/plain"});
  Reply reply = run_install(app.handle(), {{"targetPaths", nlohmann::json::array()}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "Failed to parse meta: error decoding response body for url (" + server.origin() +
                             "/downloads/ex5/meta.json)");
}

}  // namespace
}  // namespace tavrin
