/*
 * Checks what the shell does at start and on its events, calling the handlers directly with no
 * real desktop. Commands go through dispatch(), which turns the dispatcher's callback into a
 * future, so a test can tell an immediate answer from one that comes later from a task. The
 * autostart tests run init_autostart against a store and a desktop entry in the test application's
 * own folder, then read both back. The window tests swap in a host whose window logs each
 * operation and fails it, so the log shows the order and that a failure does not end the sequence.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "lib/dispatch.hpp"
#include "lib/setup.hpp"
#include "lib/tray.hpp"
#include "platform/settings_store.hpp"
#include "support/test_app.hpp"
#include "support/util.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// One answer to a command: value holds the result when ok is true and the error text when it is
// false.
struct Reply {
  bool ok;
  nlohmann::ordered_json value;
};

// Calls the dispatcher as the shell does; none when it did not take the call.
std::optional<std::future<Reply>> dispatch(const ShellHandle& app, const std::string& name, nlohmann::json args = {}) {
  // The promise is shared with the callback because a task command answers after this function has
  // returned; a local promise would be gone by then.
  auto reply = std::make_shared<std::promise<Reply>>();
  auto future = reply->get_future();
  CommandCall call(name, std::move(args), app,
                   [reply](bool ok, nlohmann::ordered_json value) { reply->set_value({ok, std::move(value)}); });
  if (!dispatch_command(call)) {
    // A refused call must not have been answered as well, or the caller would get both a refusal
    // and a reply.
    EXPECT_FALSE(call.answered());
    return std::nullopt;
  }
  return future;
}

TEST(Dispatcher, TakesExactlyTheSixNames) {
  test::TestApp app;
  // Near misses: wrong case, a trailing space, a shortened name and the empty string. Names are
  // compared whole and exactly.
  for (const char* name : {"App_language", "app_language ", "scan", "install", "", "store:get", "INSTALL_EX5"})
    EXPECT_FALSE(dispatch(app.handle(), name)) << name;
  // The quick commands are answered before the dispatcher returns.
  auto language = dispatch(app.handle(), "app_language", {{"ignored", 1}});
  ASSERT_TRUE(language);
  // A zero wait is ready only if the reply was set before dispatch() returned, which is what tells
  // a quick command from a task command.
  ASSERT_EQ(language->wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // A task command answers from its task.
  auto install = dispatch(app.handle(), "install_ex5", nlohmann::json::object());
  // The call is taken even though its arguments are incomplete: the missing targetPaths comes back
  // as a rejected reply, not as a refusal to dispatch.
  ASSERT_TRUE(install);
  Reply r = install->get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "invalid args `targetPaths` for command `install_ex5`: command install_ex5 missing required key targetPaths");
}

TEST(Dispatcher, ScanIsAnsweredAtOnceWithTheScanResult) {
  test::TestApp app;
  test::TempDir home;
  // The scan finds its root through WINEPREFIX and USER, so both must be set before the command is
  // dispatched.
  ScopedEnv prefix("WINEPREFIX", (home / "prefix").c_str());
  ScopedEnv user("USER", "trader");
  fs::path root = home / "prefix" / "drive_c" / "users" / "trader" / "AppData" / "Roaming" / "MetaQuotes" / "Terminal";
  fs::create_directories(root / std::string(32, 'A') / "MQL5");
  auto scan = dispatch(app.handle(), "scan_mt5_paths", {{"ignored", true}});
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Reply r = scan->get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"count":1,"paths":[")" + (root / std::string(32, 'A')).string() + R"("]})");

  fs::remove_all(root);
  // A plain file where the folder should be makes listing it fail, so the scan answers with an
  // error instead of a count of 0. The temporary stream closes at the end of this statement, so
  // the file exists before the next scan.
  std::ofstream(root) << "a file in place of the folder";
  r = dispatch(app.handle(), "scan_mt5_paths")->get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Not a directory");
}

TEST(LanguageChoice, OnlyTheFirstPreferredLanguageCounts) {
  test::TestApp app;
  struct Case {
    const char* language;
    const char* lang;
    bool japanese;
  } cases[] = {
      {"ja-JP", nullptr, true},       {"ja", nullptr, true},         {"JA", nullptr, true},
      {"ja_JP", nullptr, true},       {"ja-Jpan-JP", nullptr, true}, {"en-US:ja-JP", nullptr, false},
      {"jpn", nullptr, false},        {"j", nullptr, false},         {"-ja", nullptr, false},
      {nullptr, "ja_JP.UTF-8", true}, {nullptr, "C", false},         {nullptr, nullptr, false},
  };
  // LC_ALL and LC_MESSAGES are cleared so that the machine's own locale cannot decide a case.
  // LANGUAGE goes first, and LANG counts in the rows where LANGUAGE is null. With "en-US:ja-JP"
  // the first entry is en-US, so the answer is "en"; "jpn" fails because the language part must be
  // exactly "ja", in either case.
  for (const auto& c : cases) {
    ScopedEnv language("LANGUAGE", c.language);
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv messages("LC_MESSAGES", nullptr);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(is_japanese_locale(), c.japanese) << (c.language ? c.language : "") << " / " << (c.lang ? c.lang : "");
    EXPECT_EQ(dispatch(app.handle(), "app_language")->get().value, c.japanese ? "ja" : "en");
  }
}

TEST(AutostartArgument, ExactWholeTextAnywhere) {
  EXPECT_TRUE(has_autostart_arg({"/opt/tavrin", "--autostart"}));
  EXPECT_TRUE(has_autostart_arg({"/opt/tavrin", "x", "--autostart", "y"}));
  // The first argument is looked at too; it is not skipped as the program's name.
  EXPECT_TRUE(has_autostart_arg({"--autostart"}));
  for (const char* other : {"--AUTOSTART", "--autostart=1", "/autostart", "--autostart ", "-autostart"})
    EXPECT_FALSE(has_autostart_arg({"/opt/tavrin", other})) << other;
  EXPECT_FALSE(has_autostart_arg({}));
}

class InitAutostartTest : public ::testing::Test {
 protected:
  StartingApp starting(bool with_launcher = true) {
    auto launcher = with_launcher ? std::make_shared<LoginLauncher>("Tavrin", entry, "/opt/tavrin/tavrin",
                                                                    std::vector<std::string>{"--autostart"})
                                  : nullptr;
    return StartingApp(app.handle(), launcher);
  }
  // Dereferences the result unchecked, so it is for tests whose store can be opened; the failing
  // open has its own test without this fixture.
  std::shared_ptr<SettingsStore> store() { return *SettingsStore::open(app.handle(), "store.json"); }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TestApp app;
  // Initialised from app.dir(), so it must stay declared after app.
  fs::path entry = app.dir() / "autostart" / "Tavrin.desktop";
};

TEST_F(InitAutostartTest, FirstRunRegistersAndRecordsIt) {
  StartingApp s = starting();
  ASSERT_TRUE(init_autostart(s));
  EXPECT_NE(read(entry).find("Exec=\"/opt/tavrin/tavrin\" --autostart"), std::string::npos) << read(entry);
  EXPECT_EQ(store()->get("autostart_initialized"), nlohmann::json(true));
  // Parsing the file as well shows that the flag is on disk when init_autostart returns, not just
  // in memory.
  EXPECT_EQ(nlohmann::json::parse(read(app.store_file()))["autostart_initialized"], true);
}

TEST_F(InitAutostartTest, DoneOnceEvenWhenTheUserRemovesTheEntry) {
  StartingApp s = starting();
  ASSERT_TRUE(init_autostart(s));
  fs::remove(entry);
  // The recorded flag decides here, not the missing entry, so a user's removal is respected.
  ASSERT_TRUE(init_autostart(s));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(InitAutostartTest, AKeyThatIsNotTrueRunsTheRegistrationAgain) {
  // Only the JSON boolean true counts as done; the string "true" and the number 1 do not.
  for (nlohmann::json value : {nlohmann::json("true"), nlohmann::json(false), nlohmann::json(1)}) {
    // Clears the entry of the round before, so that finding one below proves this round wrote it.
    // In the first round there is nothing to remove, which is no error.
    fs::remove(entry);
    store()->set("autostart_initialized", value);
    StartingApp s = starting();
    ASSERT_TRUE(init_autostart(s));
    EXPECT_TRUE(fs::exists(entry)) << value;
    EXPECT_EQ(store()->get("autostart_initialized"), nlohmann::json(true));
  }
}

TEST_F(InitAutostartTest, AnEnabledEntryIsLeftAsItIs) {
  fs::create_directories(entry.parent_path());
  // The Exec path differs from the launcher's /opt/tavrin/tavrin, so a rewrite would change the
  // text and be noticed.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Tavrin\nExec=/usr/bin/tavrin --autostart\n";
  std::string before = read(entry);
  StartingApp s = starting();
  ASSERT_TRUE(init_autostart(s));
  EXPECT_EQ(read(entry), before);
  EXPECT_EQ(store()->get("autostart_initialized"), nlohmann::json(true));
}

TEST_F(InitAutostartTest, ADisabledEntryIsWrittenAgain) {
  fs::create_directories(entry.parent_path());
  // Exec already matches the launcher's program and argument; Hidden=true is what makes the entry
  // count as disabled.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Tavrin\nExec=/opt/tavrin/tavrin --autostart\nHidden=true\n";
  StartingApp s = starting();
  ASSERT_TRUE(init_autostart(s));
  EXPECT_EQ(read(entry).find("Hidden=true"), std::string::npos);
}

TEST(InitAutostart, AStoreThatCannotBeOpenedIsAnError) {
  test::TestApp app({.store_folder = fs::path()});
  StartingApp s(app.handle(), nullptr);
  auto r = init_autostart(s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

// A window that records the operations asked of it.
class RecordingWindow : public ShellWindow {
 public:
  std::string label() const override { return "main"; }
  std::expected<void, std::string> show() override { return record("show"); }
  std::expected<void, std::string> unminimize() override { return record("unminimize"); }
  std::expected<void, std::string> set_focus() override { return record("set_focus"); }
  std::expected<void, std::string> hide() override { return record("hide"); }
  std::vector<std::string> calls;

 private:
  // Logs the operation before failing it, so calls lists attempts in order.
  std::expected<void, std::string> record(const char* op) {
    calls.push_back(op);
    // Every operation fails: the next one must run all the same.
    return std::unexpected("window gone");
  }
};

class WindowHost : public test::HeadlessHost {
 public:
  std::shared_ptr<ShellWindow> window(std::string_view label) override {
    return label == "main" ? main : nullptr;
  }
  std::shared_ptr<RecordingWindow> main = std::make_shared<RecordingWindow>();
};

// Builds a handle on base's services with another host. The runtime, stores and notifier are
// borrowed: their deleters do nothing, so base must outlive the returned handle and its copies.
ShellHandle handle_with(std::shared_ptr<test::HeadlessHost> host, test::TestApp& base) {
  auto parts = std::make_shared<ShellParts>();
  parts->config = base.handle().config();
  parts->runtime = std::shared_ptr<TaskRuntime>(&base.runtime(), [](TaskRuntime*) {});
  parts->stores = std::shared_ptr<SettingsStores>(&base.handle().stores(), [](SettingsStores*) {});
  parts->notifier = std::shared_ptr<DesktopNotifier>(&base.notifier(), [](DesktopNotifier*) {});
  parts->host = std::move(host);
  return ShellHandle(parts);
}

TEST(Handlers, WindowOperationsInTheirOrder) {
  test::TestApp base;
  auto host = std::make_shared<WindowHost>();
  ShellHandle app = handle_with(host, base);

  handle_tray_menu_event(app, {"show"});
  // The tray's "show" does not unminimize, whereas a second instance does, between show and
  // set_focus.
  EXPECT_EQ(host->main->calls, (std::vector<std::string>{"show", "set_focus"}));

  host->main->calls.clear();
  // The second instance's --autostart does not keep the window from being shown.
  handle_second_instance(app, {"/opt/tavrin", "--autostart"}, "/home/trader");
  EXPECT_EQ(host->main->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));

  host->main->calls.clear();
  handle_tray_menu_event(app, {"other"});
  EXPECT_TRUE(host->main->calls.empty());
  EXPECT_TRUE(host->exits().empty());

  WindowEvent close(WindowEvent::Kind::close_requested);
  handle_window_event(*host->main, close);
  // The close is cancelled although hide fails, so the window is not destroyed.
  EXPECT_TRUE(close.close_request()->cancelled());
  EXPECT_EQ(host->main->calls, (std::vector<std::string>{"hide"}));

  WindowEvent focus(WindowEvent::Kind::focused);
  handle_window_event(*host->main, focus);
  // The log was not cleared, so the one call is still the hide from above and the focus event
  // added none.
  EXPECT_EQ(host->main->calls.size(), 1u);
}

TEST(Handlers, QuitSavesTheStoresAndExitsWithZero) {
  test::TestApp app;
  (*SettingsStore::open(app.handle(), "store.json"))->set("ex5_version", "1.2.0");
  handle_tray_menu_event(app.handle(), {"quit"});
  // The host records the exit code instead of ending the process, so the saved file can be read
  // afterwards.
  EXPECT_EQ(app.host().exits(), std::vector<int>{0});
  std::ifstream in(app.store_file());
  std::stringstream s;
  s << in.rdbuf();
  // Compares the whole text: two-space indentation, this single key and no newline at the end.
  EXPECT_EQ(s.str(), "{\n  \"ex5_version\": \"1.2.0\"\n}");
}

TEST(Handlers, NoWindowMeansNothingHappens) {
  test::TestApp app;
  handle_tray_menu_event(app.handle(), {"show"});
  handle_second_instance(app.handle(), {}, "");
  EXPECT_TRUE(app.host().exits().empty());
}

TEST(TrayLabels, FollowTheLanguageChoice) {
  EXPECT_EQ(tray_labels(false).show, "Show window");
  EXPECT_EQ(tray_labels(false).quit, "Quit");
  EXPECT_EQ(tray_labels(true).show, "ウィンドウを表示");
  EXPECT_EQ(tray_labels(true).quit, "終了");
}

}  // namespace
}  // namespace tavrin
