/*
 * Drives the command bridge as a window's page would and checks what comes back. A call carries
 * its source, a window label with a page origin, and is refused, answered by the bridge or passed
 * to the command handler set by the test. Other tests follow event subscriptions, events sent on
 * to the host, and raw JSON messages whose answers leave as scripts for the page. The handler and
 * the subscriptions live in the bridge, which the fixture builds anew for each test.
 */
#include <gtest/gtest.h>

#include "platform/shell/command_bridge.hpp"
#include "support/test_app.hpp"

namespace tavrin {
namespace {

// Counts the answers instead of keeping a flag, so that a missing answer (0) and a doubled one (2)
// both differ from the expected 1.
struct Answer {
  int count = 0;
  bool ok = false;
  nlohmann::json value;
};

class CommandBridgeTest : public testing::Test {
 protected:
  // Must stay above the bridge, which is initialised from this app's handle.
  test::TestApp app;
  CommandBridge bridge{page_grant(), app.handle()};
  const CallSource main_local{"main", PageOrigin::local};

  // The callback writes to a local variable by reference, so this helper only suits calls that are
  // answered before route() returns. A test whose handler keeps the call has to use route() with
  // an Answer of its own.
  Answer call(const CallSource& source, const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    Answer answer;
    bridge.route(source, name, std::move(args), [&answer](bool ok, nlohmann::json value) {
      ++answer.count;
      answer.ok = ok;
      answer.value = std::move(value);
    });
    return answer;
  }
};

TEST_F(CommandBridgeTest, RoutesEachKindOfCallToItsSingleAnswer) {
  bridge.set_command_handler([](CommandCall& call) {
    // Returning false declines the name, and the bridge then answers that the command was not
    // found. Returning true means the handler has taken the call.
    if (call.name() != "app_language") return false;
    call.respond("en");
    return true;
  });
  struct Case {
    CallSource source;
    const char* name;
    bool ok;
    nlohmann::json value;
  };
  // Names match exactly: "App_language" and "app_language " are both unknown, and the trailing
  // space of the latter gives its message two spaces before "not found". A remote origin is
  // refused even the handler's own command, while the window "other" is refused app:version but
  // still reaches app_language.
  const Case cases[] = {
      {{"main", PageOrigin::local}, "app:version", true, "1.2.0"},
      {{"main", PageOrigin::local}, "app:name", true, "Tavrin"},
      {{"main", PageOrigin::local}, "app_language", true, "en"},
      {{"main", PageOrigin::local}, "scan_mt5_paths", false, "Command scan_mt5_paths not found"},
      {{"main", PageOrigin::local}, "App_language", false, "Command App_language not found"},
      {{"main", PageOrigin::local}, "app_language ", false, "Command app_language  not found"},
      // Granted but offered by no registered component.
      {{"main", PageOrigin::local}, "updater:download", false, "Command updater:download not found"},
      {{"main", PageOrigin::local}, "window:hide", false, "Command window:hide not allowed by ACL"},
      {{"main", PageOrigin::remote}, "app_language", false, "Command app_language not allowed by ACL"},
      {{"main", PageOrigin::remote}, "app:version", false, "Command app:version not allowed by ACL"},
      {{"other", PageOrigin::local}, "app:version", false, "Command app:version not allowed by ACL"},
      {{"other", PageOrigin::local}, "app_language", true, "en"},
  };
  for (const auto& c : cases) {
    const Answer answer = call(c.source, c.name);
    EXPECT_EQ(answer.count, 1) << c.name;
    EXPECT_EQ(answer.ok, c.ok) << c.name;
    EXPECT_EQ(answer.value, c.value) << c.name;
  }
}

// Having no handler gives the same text as a handler that declines the name.
TEST_F(CommandBridgeTest, WithoutAHandlerEveryOwnCommandIsNotFound) {
  const Answer answer = call(main_local, "install_ex5");
  EXPECT_EQ(answer.value, "Command install_ex5 not found");
}

TEST_F(CommandBridgeTest, HandlerThatMovesTheCallAwayAnswersLater) {
  std::optional<CommandCall> kept;
  bridge.set_command_handler([&](CommandCall& call) {
    // Moving the call out and returning true leaves it open: nothing is answered until the kept
    // object is used.
    kept.emplace(std::move(call));
    return true;
  });
  Answer answer;
  // Uses route() directly because the answer arrives after it has returned, when `answer` must
  // still exist.
  bridge.route(main_local, "install_ex5", {{"targetPaths", {"/a"}}}, [&](bool ok, nlohmann::json value) {
    ++answer.count;
    answer.ok = ok;
    answer.value = std::move(value);
  });
  EXPECT_EQ(answer.count, 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->args()["targetPaths"][0], "/a");
  kept->respond({{"success", 1}, {"fail", 0}});
  // The first answer settles the call. This later rejection changes nothing, so the count stays 1
  // and ok stays true.
  kept->reject("late");
  EXPECT_EQ(answer.count, 1);
  EXPECT_TRUE(answer.ok);
}

TEST_F(CommandBridgeTest, HandlerExceptionBecomesTheRejection) {
  // The exception's what() text becomes the value of the rejection.
  bridge.set_command_handler([](CommandCall&) -> bool { throw std::runtime_error("broken"); });
  const Answer answer = call(main_local, "install_ex5");
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(answer.value, "broken");
}

TEST_F(CommandBridgeTest, AThrownValueThatIsNoExceptionIsRejectedToo) {
  // An int has no message to pass on, so a fixed text takes its place.
  bridge.set_command_handler([](CommandCall&) -> bool { throw 7; });
  const Answer answer = call(main_local, "install_ex5");
  EXPECT_EQ(answer.count, 1);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "unknown exception");
}

TEST_F(CommandBridgeTest, RoutineThatMovesTheCallAwayAndThenThrowsIsStillAnsweredOnce) {
  bridge.set_command_handler([](CommandCall& call) -> bool {
    // The local owner is destroyed while the exception unwinds, before the bridge can catch it.
    // The page must still get one answer, and it must be the exception's text.
    CommandCall taken = std::move(call);
    throw std::runtime_error("no task could be started");
  });
  const Answer answer = call(main_local, "install_ex5");
  EXPECT_EQ(answer.count, 1);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "no task could be started");
}

TEST_F(CommandBridgeTest, SubscriptionsDecideWhichEventsReachAWindow) {
  EXPECT_FALSE(bridge.has_listeners("main", "app-update-available"));
  // Listening answers with the handler id it was given, here 1 and then 2. Both ids are held for
  // the same window and event.
  EXPECT_EQ(call(main_local, "event:listen", {{"event", "app-update-available"}, {"handler", 1}}).value, 1);
  EXPECT_EQ(call(main_local, "event:listen", {{"event", "app-update-available"}, {"handler", 2}}).value, 2);
  EXPECT_TRUE(bridge.has_listeners("main", "app-update-available"));
  EXPECT_FALSE(bridge.has_listeners("main", "other-event"));
  EXPECT_FALSE(bridge.has_listeners("second", "app-update-available"));

  // Removing id 1 leaves id 2, so the window still has a listener. Only removing id 2 as well ends
  // the subscription.
  EXPECT_TRUE(call(main_local, "event:unlisten", {{"event", "app-update-available"}, {"handler", 1}}).ok);
  EXPECT_TRUE(bridge.has_listeners("main", "app-update-available"));
  EXPECT_TRUE(call(main_local, "event:unlisten", {{"event", "app-update-available"}, {"handler", 2}}).ok);
  EXPECT_FALSE(bridge.has_listeners("main", "app-update-available"));

  call(main_local, "event:listen", {{"event", "e"}, {"handler", 3}});
  // Drops the window's subscriptions without naming events or handler ids.
  bridge.clear_listeners("main");
  EXPECT_FALSE(bridge.has_listeners("main", "e"));

  // A subscription without a handler id is rejected.
  const Answer bad = call(main_local, "event:listen", {{"event", "e"}});
  EXPECT_FALSE(bad.ok);
}

TEST_F(CommandBridgeTest, EmitFromThePageGoesToTheHost) {
  EXPECT_TRUE(call(main_local, "event:emit", {{"event", "x"}, {"payload", {{"a", 1}}}}).ok);
  // The host of the test app records what it is asked to emit, so the name and the payload can be
  // compared unchanged.
  ASSERT_EQ(app.host().events().size(), 1u);
  EXPECT_EQ(app.host().events()[0].name, "x");
  EXPECT_EQ(app.host().events()[0].payload, (nlohmann::json{{"a", 1}}));
}

TEST_F(CommandBridgeTest, PageMessagesAreSettledByScript) {
  std::vector<std::string> scripts;
  // Collects the scripts that would run in the page instead of running them.
  auto run = [&](std::string script) { scripts.push_back(std::move(script)); };
  bridge.set_command_handler([](CommandCall& call) {
    if (call.name() != "install_ex5") return false;
    call.respond({{"success", 2}, {"fail", 1}});
    return true;
  });
  bridge.handle_message(main_local, R"({"id": 6, "cmd": "install_ex5", "args": {"targetPaths": []}})", run);
  bridge.handle_message(main_local, R"({"id": 7, "cmd": "app:version", "args": {}})", run);
  // Leaving out "args" is accepted: the call gets as far as the lookup of its name and fails
  // there.
  bridge.handle_message(main_local, R"({"id": 8, "cmd": "nope"})", run);
  // With an id but no command there is still somebody to answer, so this one is rejected under id
  // 9.
  bridge.handle_message(main_local, R"({"id": 9})", run);
  bridge.handle_message(main_local, R"({"cmd": "app:version"})", run);  // no id: nobody to answer
  bridge.handle_message(main_local, "not json", run);
  // Six messages give four scripts: the one without an id and the one that is not JSON produce
  // none.
  ASSERT_EQ(scripts.size(), 4u);
  // A record reaches the page with its members in the order written.
  EXPECT_EQ(scripts[0], R"(window.__shell && window.__shell.settle(6, true, {"success":2,"fail":1});)");
  EXPECT_EQ(scripts[1], R"(window.__shell && window.__shell.settle(7, true, "1.2.0");)");
  EXPECT_EQ(scripts[2], R"(window.__shell && window.__shell.settle(8, false, "Command nope not found");)");
  // Only the id and the failure are pinned here, not the wording of the error.
  EXPECT_NE(scripts[3].find("settle(9, false,"), std::string::npos);
}

TEST(BridgeScripts, CarryJsonThatCannotBreakOutOfTheCall) {
  EXPECT_EQ(dispatch_script("app-update-available", "1.3.0"),
            R"(window.__shell && window.__shell.dispatch("app-update-available", "1.3.0");)");
  // The value holds quotes and a closing bracket that would end the call if pasted in raw. Written
  // as JSON, each quote becomes \" and the whole text stays one string argument.
  EXPECT_EQ(settle_script(1, false, "a\"); alert(1); (\""),
            R"(window.__shell && window.__shell.settle(1, false, "a\"); alert(1); (\"");)");
  // Bytes that are not UTF-8 are replaced, not thrown.
  EXPECT_NO_THROW(settle_script(2, true, std::string("\xff\xfe")));
}

}  // namespace
}  // namespace tavrin
