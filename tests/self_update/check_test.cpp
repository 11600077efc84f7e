/*
 * Checks the updater's path from configured endpoints to an available release. Manifest texts are
 * built by small helpers, put on a test server under a path, and fetched through a fresh app and
 * SelfUpdater by CheckTest::check; expect_outcome then compares the result with a newer release,
 * no release or an error text. Other tests call the pieces directly, without a server: the
 * manifest reader, endpoint variables, the Accept header, platform keys, RFC 3339 times and the
 * opening of the updater. The server must hold the reply before check runs. Version cases are
 * judged against a running version of 1.2.0.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "platform/self_updater.hpp"

namespace tavrin::test {
namespace {

// The two entries differ in their URL, so the download URL of a found release tells which platform
// key was chosen.
constexpr const char* kNsisEntry = R"({"url":"https://dl.example/nsis.exe","signature":"sig-nsis"})";
constexpr const char* kPlainEntry = R"({"url":"https://dl.example/plain.exe","signature":"sig-plain"})";

// Pastes both arguments into the JSON unescaped: the version must be plain text and platforms a
// complete JSON object. By default only windows-x86_64-nsis is offered, whose URL is also the one
// newer() expects by default.
std::string manifest(const std::string& version, const std::string& platforms = std::string("{\"windows-x86_64-nsis\":") +
                                                                               kNsisEntry + "}") {
  return R"({"version":")" + version + R"(","notes":"n","pub_date":"2025-06-01T08:00:00Z","platforms":)" +
         platforms + "}";
}

// The JSON text grown to the size with trailing blanks.
std::string padded(std::string json, std::size_t size) {
  // Blanks after the closing brace are still valid JSON, so only the body's size changes. The size
  // must not be below the text's length, or resize would cut the manifest.
  json.resize(size, ' ');
  return json;
}

// One of three outcomes, read in this order by expect_outcome: an error if error is set, no newer
// release if version is empty too, otherwise a release. A set version needs a set url, since both
// are dereferenced.
struct Expected {
  std::optional<std::string> version;  // a newer release
  std::optional<std::string> url;      // its package
  std::optional<std::string> error;
  bool error_is_prefix = false;
};

Expected newer(std::string version, std::string url = "https://dl.example/nsis.exe") {
  return {std::move(version), std::move(url), std::nullopt};
}
Expected none() { return {}; }
// With prefix set, only the start of the message is compared, for cases that leave the rest of the
// text open.
Expected fails(std::string text, bool prefix = false) { return {std::nullopt, std::nullopt, std::move(text), prefix}; }

// An ASSERT here leaves only this function, not the calling test, so a table loop goes on to its
// next case after a failure.
void expect_outcome(const std::expected<std::optional<AvailableRelease>, std::string>& result,
                    const Expected& expected) {
  if (expected.error) {
    // Must stop here on a value: reading error() from a result that holds one is undefined.
    ASSERT_FALSE(result.has_value());
    if (expected.error_is_prefix) {
      EXPECT_TRUE(result.error().starts_with(*expected.error)) << result.error();
    } else {
      EXPECT_EQ(result.error(), *expected.error);
    }
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error();
  if (!expected.version) {
    // The message is evaluated only when the check fails, that is when a release is present, so
    // the dereference in it is valid.
    EXPECT_FALSE(result->has_value()) << (*result)->version();
    return;
  }
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->version(), *expected.version);
  EXPECT_EQ((*result)->download_url(), *expected.url);
  EXPECT_EQ((*result)->current_version(), "1.2.0");
}

// Each test gets its own server, so replies and recorded requests do not carry over between tests.
// Within one test they stay, while the app is replaced at every check.
class CheckTest : public ::testing::Test {
 protected:
  // Runs one whole check with the given endpoints, in their order. Entries that begin with
  // "https:" are used as they are; others are paths, turned into addresses on server_. A failed
  // open is returned with "open: " in front, so it cannot match an error text expected from the
  // check itself.
  std::expected<std::optional<AvailableRelease>, std::string> check(const std::vector<std::string>& paths) {
    std::vector<std::string> endpoints;
    for (const auto& path : paths) endpoints.push_back(path.starts_with("https:") ? path : server_.url(path));
    // Kept in the fixture and not in a local, so the app is still alive while the caller inspects
    // the returned release. The new app is built before the assignment destroys the previous one.
    app_ = updater_app(endpoints);
    auto updater = SelfUpdater::open(app_->handle());
    if (!updater) return std::unexpected("open: " + updater.error());
    return updater->check();
  }

  // Declared before app_ and therefore destroyed after it: the app never outlives the server it
  // talks to.
  ReleaseServer server_;
  std::unique_ptr<TestApp> app_;
};

// Each case puts its reply on the same path and runs a full check with that single endpoint, so no
// later endpoint can hide the error a reply causes.
TEST_F(CheckTest, OneEndpointManifests) {
  struct Case {
    const char* name;
    ReleaseServer::Reply reply;
    Expected expected;
  };
  // The plain key stands first in the text, so picking the installer's entry shows that the
  // updater's own key order decides, not the document's.
  const std::string both_keys = std::string("{\"windows-x86_64\":") + kPlainEntry + ",\"windows-x86_64-nsis\":" +
                                kNsisEntry + "}";
  // Each key misses in one part only, the system in the first and the architecture in the second,
  // so a looser match would find a package here.
  const std::string neither_key = std::string("{\"linux-x86_64\":") + kPlainEntry + ",\"windows-aarch64-nsis\":" +
                                  kNsisEntry + "}";
  // Members without the surrounding braces, to be spliced into an object. Its own URL, flat.exe,
  // shows whether the top-level form or a platform entry was used.
  const std::string flat = R"("url":"https://dl.example/flat.exe","signature":"sig-flat")";
  // Rules that are easy to break: 1.2.0+1 counts as newer than 1.2.0, although semantic version
  // precedence ignores build metadata. A manifest of 1.0.0 without a fitting key is an error, not
  // "no newer release", so the package lookup comes before the version decides. With platforms
  // present the top-level url is not used, yet must still parse. The name member fills the same
  // field as version, so having both is a duplicate. A body of exactly kManifestMaxBytes passes
  // and one byte more fails.
  const std::vector<Case> cases = {
      {"leading v removed", {200, manifest("v1.3.0")}, newer("1.3.0")},
      {"every leading v removed", {200, manifest("vv1.3.0")}, newer("1.3.0")},
      {"running version", {200, manifest("1.2.0")}, none()},
      {"older version", {200, manifest("1.1.9")}, none()},
      {"build metadata counts", {200, manifest("1.2.0+1")}, newer("1.2.0+1")},
      {"pre-release of the running version", {200, manifest("1.2.0-rc.1")}, none()},
      {"pre-release of a later version", {200, manifest("1.3.0-rc.1")}, newer("1.3.0-rc.1")},
      {"both keys: the installer kind's entry", {200, manifest("1.3.0", both_keys)}, newer("1.3.0")},
      {"only the plain key", {200, manifest("1.3.0", std::string("{\"windows-x86_64\":") + kPlainEntry + "}")},
       newer("1.3.0", "https://dl.example/plain.exe")},
      {"no key fits, even when not newer",
       {200, manifest("1.0.0", neither_key)},
       fails("None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
             "response `platforms` object")},
      {"empty platforms object", {200, manifest("1.3.0", "{}")},
       fails("None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
             "response `platforms` object")},
      {"flat form", {200, R"({"version":"1.3.0",)" + flat + "}"}, newer("1.3.0", "https://dl.example/flat.exe")},
      {"platforms null", {200, R"({"version":"1.3.0","platforms":null,)" + flat + "}"},
       newer("1.3.0", "https://dl.example/flat.exe")},
      {"flat url unused beside platforms", {200, R"({"version":"1.3.0",)" + flat + R"(,"platforms":{"windows-x86_64-nsis":)" + kNsisEntry + "}}"},
       newer("1.3.0")},
      {"flat form without url", {200, R"({"version":"1.3.0","signature":"s"})"},
       fails("the `url` field was not set on the updater response")},
      {"flat form without signature", {200, R"({"version":"1.3.0","url":"https://dl.example/flat.exe"})"},
       fails("the `signature` field was not set on the updater response")},
      {"flat form without either", {200, R"({"version":"1.3.0"})"},
       fails("the `url` field was not set on the updater response")},
      {"top-level url must still be a URL", {200, R"({"version":"1.3.0","url":"flat.exe","platforms":{}})"},
       fails("relative URL without a base")},
      {"pub_date without a time",
       {200, R"({"version":"1.3.0","pub_date":"2025-01-01","url":"https://dl.example/f.exe","signature":"s"})"},
       fails("invalid value for `pub_date`: ", true)},
      {"pub_date with an offset and fraction",
       {200, R"({"version":"1.3.0","pub_date":"2025-01-01T23:59:59.123+09:00","url":"https://dl.example/nsis.exe","signature":"s"})"},
       newer("1.3.0")},
      {"no notes, no pub_date", {200, R"({"version":"1.3.0","url":"https://dl.example/nsis.exe","signature":"s"})"},
       newer("1.3.0")},
      {"null notes and pub_date",
       {200, R"({"version":"1.3.0","notes":null,"pub_date":null,"url":"https://dl.example/nsis.exe","signature":"s"})"},
       newer("1.3.0")},
      {"name in place of version", {200, R"({"name":"v1.3.0","url":"https://dl.example/nsis.exe","signature":"s"})"},
       newer("1.3.0")},
      {"name with version", {200, R"({"name":"1.3.0","version":"1.3.0","url":"https://dl.example/nsis.exe","signature":"s"})"},
       fails("duplicate field `version`")},
      {"version twice", {200, R"({"version":"1.3.0","version":"1.4.0","url":"https://dl.example/nsis.exe","signature":"s"})"},
       fails("duplicate field `version`")},
      {"notes twice", {200, R"({"version":"1.3.0","notes":"a","notes":"b","url":"https://dl.example/nsis.exe","signature":"s"})"},
       fails("duplicate field `notes`")},
      {"duplicates inside an ignored member",
       {200, R"({"version":"1.3.0","extra":{"a":1,"a":[{"b":1,"b":2}]},"url":"https://dl.example/nsis.exe","signature":"s"})"},
       newer("1.3.0")},
      {"ignored member twice",
       {200, R"({"version":"1.3.0","extra":1,"extra":2,"url":"https://dl.example/nsis.exe","signature":"s"})"},
       newer("1.3.0")},
      {"ignored entry member twice",
       {200, manifest("1.3.0", R"({"windows-x86_64-nsis":{"url":"https://dl.example/nsis.exe","size":1,"size":2,"signature":"s"}})")},
       newer("1.3.0")},
      {"entry url twice",
       {200, manifest("1.3.0", R"({"windows-x86_64-nsis":{"url":"https://dl.example/a.exe","url":"https://dl.example/nsis.exe","signature":"s"}})")},
       fails("duplicate field `url`")},
      {"platform key twice",
       {200, manifest("1.3.0", std::string("{\"windows-x86_64-nsis\":") + kNsisEntry + ",\"windows-x86_64-nsis\":" + kNsisEntry + "}")},
       fails("duplicate field `windows-x86_64-nsis`")},
      {"platform key twice in the array form",
       {200, std::string(R"(["1.3.0",null,null,{"windows-x86_64":)") + kPlainEntry + ",\"windows-x86_64\":" + kPlainEntry + "},null,null]"},
       fails("duplicate field `windows-x86_64`")},
      {"flat form: a missing url before a wrong signature", {200, R"({"version":"1.3.0","signature":7})"},
       fails("the `url` field was not set on the updater response")},
      {"flat form: a signature of the wrong type", {200, R"({"version":"1.3.0","url":"https://dl.example/f.exe","signature":7})"},
       fails("invalid type: number", true)},
      {"array of six values",
       {200, R"(["1.3.0",null,"2025-06-01T08:00:00Z",{"windows-x86_64-nsis":)" + std::string(kNsisEntry) + "},null,null]"},
       newer("1.3.0")},
      {"flat array of six values", {200, R"(["v1.3.0","n",null,null,"https://dl.example/nsis.exe","s"])"}, newer("1.3.0")},
      {"array of five values", {200, R"(["1.3.0",null,null,null,"https://dl.example/nsis.exe"])"},
       fails("invalid length 5", true)},
      {"missing version", {200, R"({"url":"https://dl.example/nsis.exe","signature":"s"})"},
       fails("missing field `version`")},
      {"version of the wrong type", {200, R"({"version":13,"url":"https://dl.example/nsis.exe","signature":"s"})"},
       fails("invalid type: number", true)},
      {"version that is no semantic version", {200, manifest("1.3")}, fails(SemanticVersion::parse("1.3").error())},
      {"platform entry without signature",
       {200, manifest("1.3.0", R"({"windows-x86_64-nsis":{"url":"https://dl.example/nsis.exe"}})")},
       fails("missing field `signature`")},
      {"platform entry with a relative url",
       {200, manifest("1.3.0", R"({"windows-x86_64-nsis":{"url":"/nsis.exe","signature":"s"}})")},
       fails("relative URL without a base")},
      {"JSON that is no object", {200, "null"}, fails("invalid type: null", true)},
      {"204 ends the check, body unread", {204, "not json"}, none()},
      {"404 from the only endpoint", {404, "{}"}, fails("Could not fetch a valid release JSON from the remote")},
      {"500 from the only endpoint", {500, manifest("1.3.0")}, fails("Could not fetch a valid release JSON from the remote")},
      {"HTML page with 200", {200, "<!doctype html><html></html>", "text/html"},
       fails("error decoding response body", true)},
      {"empty body with 200", {200, ""}, fails("error decoding response body", true)},
      {"nested deeper than JSON reading allows",
       {200, R"({"version":"1.3.0","x":)" + std::string(200, '[') + std::string(200, ']') + "}"},
       fails("error decoding response body", true)},
      {"manifest of exactly 1 MiB", {200, padded(manifest("1.3.0"), kManifestMaxBytes)}, newer("1.3.0")},
      {"manifest over 1 MiB", {200, padded(manifest("1.3.0"), kManifestMaxBytes + 1)},
       fails("request or response body error", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's reply, so it has to happen before the check below sends its
    // request.
    server_.set("/latest.json", c.reply);
    expect_outcome(check({"/latest.json"}), c.expected);
  }
}

// The reader on its own: what it keeps, which duplicate and which entry error
// come first, and what is not JSON.
TEST(ManifestReaderTest, BodiesAndTheirOutcome) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> outcome;  // the error text; none: a manifest of 1.3.0
    // False when the body cannot be read as JSON at all; outcome is then not looked at. The reader
    // returns two layers: the outer one fails for such bodies, the inner one for JSON that is not
    // a valid manifest.
    bool json = true;
  };
  // Ends with the brace that closes the top object, so cases put it last. It supplies the flat url
  // and signature a manifest without platforms needs.
  const std::string tail = R"("url":"https://dl.example/f.exe","signature":"s"})";
  const std::string entry = R"({"url":"https://dl.example/e.exe","signature":"s"})";
  // Gives depth opening and depth closing brackets. The top object is a level as well: 127 arrays
  // inside it make 128 levels, which are still read, while 128 arrays make 129 and are refused.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Two different orders decide which error is reported. Failing platform entries go by key: with
  // z, b and a in the text, z and a both fail and a is named. Duplicates go by position in the
  // document: repeated notes before a repeated platform key give notes, and the other way round
  // the key. A wrong version is reported ahead of a wrong entry. Depth counts only real arrays and
  // objects, so 300 brackets inside a string pass.
  const std::vector<Case> cases = {
      {"127 arrays inside the top object: as deep as reading goes",
       R"({"version":"1.3.0","x":)" + nested(127) + "," + tail, std::nullopt},
      {"128 arrays inside it: too deep, as a body that is not JSON",
       R"({"version":"1.3.0","x":)" + nested(128) + "," + tail, std::nullopt, false},
      {"brackets inside a text do not nest", R"({"version":"1.3.0","notes":")" + std::string(300, '[') + "\"," + tail,
       std::nullopt},
      {"trailing content", R"({"version":"1.3.0",)" + tail + " x", std::nullopt, false},
      {"empty body", "", std::nullopt, false},
      {"byte-order mark before the object", "\xEF\xBB\xBF" R"({"version":"1.3.0",)" + tail, std::nullopt},
      {"the smallest failing platform key is the error",
       R"({"version":"1.3.0","platforms":{"z":1,"b":)" + entry + R"(,"a":[]}})",
       "invalid type: array, expected a platform entry object for `a`"},
      {"a failing entry after valid ones",
       R"({"version":"1.3.0","platforms":{"a":)" + entry + R"(,"b":{"url":"https://dl.example/b.exe"}}})",
       "missing field `signature`"},
      {"a version error comes before an entry error", R"({"version":1,"platforms":{"a":0}})",
       "invalid type: number, expected a string for `version`"},
      {"null version", R"({"version":null,)" + tail, "invalid type: null, expected a string for `version`"},
      {"name of the wrong type", R"({"name":[],)" + tail, "invalid type: array, expected a string for `name`"},
      {"the first duplicate in the document: a member",
       R"({"notes":"a","notes":"b","platforms":{"k":)" + entry + R"(,"k":)" + entry + "}," + R"("version":"1.3.0"})",
       "duplicate field `notes`"},
      {"the first duplicate in the document: a platform key",
       R"({"platforms":{"k":)" + entry + R"(,"k":)" + entry + R"(},"notes":"a","notes":"b","version":"1.3.0"})",
       "duplicate field `k`"},
      {"platform keys written with escapes are the same key",
       R"({"version":"1.3.0","platforms":{"ab":)" + entry + R"(,"ab":)" + entry + "}}",
       "duplicate field `ab`"},
      {"platforms twice", R"({"version":"1.3.0","platforms":{"k":)" + entry + R"(},"platforms":{"k":)" + entry + "}}",
       "duplicate field `platforms`"},
      {"entry members inside an ignored member are not read",
       R"({"version":"1.3.0","x":{"k":{"url":1,"url":2}},)" + tail, std::nullopt},
      {"members of an entry other than url and signature are not read",
       R"({"version":"1.3.0","platforms":{"k":{"url":"https://dl.example/e.exe","signature":"s","url2":[{"a":1,"a":2}]}}})",
       std::nullopt},
      {"an array of seven values", R"(["1.3.0",null,null,null,"https://dl.example/f.exe","s",7])",
       "invalid length 7, expected an update manifest array of six values"},
      {"a text is no manifest", R"("1.3.0")", "invalid type: string, expected an update manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = UpdateManifest::read(bytes_of(c.body));
    // Checks the outer layer first, because the inner one exists only if the body was JSON. A
    // mismatch ends the whole test here, so later cases do not run.
    ASSERT_EQ(read.has_value(), c.json);
    if (!read) continue;
    if (c.outcome) {
      ASSERT_FALSE(read->has_value());
      EXPECT_EQ(read->error(), *c.outcome);
    } else {
      ASSERT_TRUE(read->has_value()) << read->error();
      // Every accepted body in the table carries 1.3.0, whether as an object or otherwise, so one
      // comparison serves them all.
      EXPECT_EQ((*read)->version.to_string(), "1.3.0");
    }
  }
}

// Many duplicates, each recorded cheaply: still the first one in the document.
TEST(ManifestReaderTest, ManyDuplicatePlatformKeys) {
  std::string body = R"({"version":"1.3.0","platforms":{)";
  // Keys run from k0 to k999 and then start again, 50 rounds in all. The first repeat is at i =
  // 1000, which is k0, and 49000 members repeat an earlier key. The value 0 is no valid entry, so
  // the expected error also shows that a duplicate is reported ahead of a bad entry.
  for (int i = 0; i < 50000; ++i) body += "\"k" + std::to_string(i % 1000) + "\":0,";
  // Overwrites the comma left by the last round with the brace that closes platforms; the next
  // line closes the top object.
  body.back() = '}';
  body += "}";
  const auto read = UpdateManifest::read(bytes_of(body));
  // Repeated keys are still JSON, so the outer layer succeeds and the duplicate shows up as the
  // manifest's error.
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->has_value());
  EXPECT_EQ(read->error(), "duplicate field `k0`");
}

// Covers which replies end the check and which pass it on to the next endpoint, and which error
// remains when none gives a manifest.
TEST_F(CheckTest, EndpointsAskedInTurn) {
  server_.set("/good.json", {200, manifest("1.3.0")});
  server_.set("/html.json", {200, "<html></html>", "text/html"});
  server_.set("/no-version.json", {200, R"({"url":"https://dl.example/nsis.exe","signature":"s"})"});
  server_.set("/none.json", {204, ""});
  const ClosedPort closed;
  const std::string unreachable = closed.origin() + "/latest.json";

  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    Expected expected;
    // Whether the last endpoint in the list gets a request during this case, which shows where the
    // loop stopped.
    bool last_asked;
  };
  // A good manifest, a 204 and a body that is not JSON stop the loop. An unreachable host, a 404
  // and JSON that is no valid manifest go on to the next endpoint. A later success drops the
  // earlier error, but a later 404 does not replace it: after /no-version.json and then
  // /missing.json the result is still the missing version.
  const std::vector<Case> cases = {
      {"not JSON ends the check at once", {"/html.json", "/good.json"}, fails("error decoding response body", true),
       false},
      {"no manifest: the next endpoint", {"/no-version.json", "/good.json"}, newer("1.3.0"), true},
      {"remembered error outlives a later 404", {"/no-version.json", "/missing.json"},
       fails("missing field `version`"), true},
      {"404: the next endpoint", {"/missing.json", "/good.json"}, newer("1.3.0"), true},
      {"204: no newer release, later endpoints not asked", {"/none.json", "/good.json"}, none(), false},
      {"unreachable: the next endpoint, its error forgotten", {unreachable, "/good.json"}, newer("1.3.0"), true},
      {"unreachable and then 404: the client's error", {unreachable, "/missing.json"},
       fails("error sending request", true), true},
      {"a manifest ends the loop", {"/good.json", "/html.json"}, newer("1.3.0"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases end with /good.json, so its requests from earlier cases may already be on
    // record. Comparing the count from before and after isolates the current check.
    const std::size_t before = server_.requests(c.endpoints.back()).size();
    expect_outcome(check(c.endpoints), c.expected);
    EXPECT_EQ(server_.requests(c.endpoints.back()).size() > before, c.last_asked);
  }
}

// The reply sits only under the path with all variables filled in. A variable left unreplaced, in
// plain or percent-encoded braces, would ask for another path and the check would find no release.
TEST_F(CheckTest, RequestHeadersAndEndpointVariables) {
  server_.set("/1.2.0/windows/x86_64/nsis/latest.json", {200, manifest("1.3.0")});
  expect_outcome(check({"/{{current_version}}/%7B%7Btarget%7D%7D/{{arch}}/%7B%7Bbundle_type%7D%7D/latest.json"}),
                 newer("1.3.0"));
  const auto requests = server_.requests("/1.2.0/windows/x86_64/nsis/latest.json");
  // Guards the index below and also requires that one check sends exactly one request to its
  // endpoint.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].user_agent, "tavrin-updater/1.2.0");
}

TEST(EndpointUrlTest, VariablesReplaced) {
  const UpdaterTarget nsis{"windows", "x86_64", "nsis"};
  // Without a known bundle type the variable becomes "unknown", unlike platform_keys, which leaves
  // the part out.
  const UpdaterTarget unknown{"linux", "aarch64", ""};
  const UpdaterTarget deb{"linux", "x86_64", "deb"};
  struct Case {
    std::string endpoint;
    std::string version;
    UpdaterTarget target;
    std::string url;
  };
  // The version is percent-encoded where the URL needs it: the plus sign of 1.2.0+build.5 becomes
  // %2B, and the two UTF-8 bytes of an accented letter become %C3%A9. A variable may occur more
  // than once, in the path or in the query, and each place is filled.
  const std::vector<Case> cases = {
      {"https://h/latest.json", "1.2.0", nsis, "https://h/latest.json"},
      {"https://h/{{target}}-{{arch}}/{{bundle_type}}?v={{current_version}}&again={{current_version}}", "1.2.0",
       nsis, "https://h/windows-x86_64/nsis?v=1.2.0&again=1.2.0"},
      {"https://h/%7B%7Bbundle_type%7D%7D/{{bundle_type}}", "1.2.0", unknown, "https://h/unknown/unknown"},
      {"https://h/{{target}}/%7B%7Barch%7D%7D/{{bundle_type}}", "1.2.0", deb, "https://h/linux/x86_64/deb"},
      {"https://h/{{current_version}}", "1.2.0+build.5", nsis, "https://h/1.2.0%2Bbuild.5"},
      {"https://h/{{current_version}}", "1.2.0-\xc3\xa9", nsis, "https://h/1.2.0-%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto url = endpoint_url(c.endpoint, c.version, c.target);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(*url, c.url);
  }
  // Replaced text that breaks the address is the URL reader's error.
  const UpdaterTarget spaced{"win dows", "x86_64", "nsis"};
  EXPECT_EQ(endpoint_url("https://{{target}}/latest.json", "1.2.0", spaced).error(), "invalid domain character");
}

// The name is matched whole and without regard to case: "accept" and "ACCEPT" suppress the default
// and keep their configured value, while "Accept-Language" does not count as an Accept header.
TEST(RequestHeadersTest, AcceptAddedOnlyWithoutOne) {
  struct Case {
    HttpHeaders configured;
    HttpHeaders sent;
  };
  const std::vector<Case> cases = {
      {{}, {{"Accept", "application/json"}}},
      {{{"X-Channel", "beta"}}, {{"X-Channel", "beta"}, {"Accept", "application/json"}}},
      {{{"accept", "text/plain"}}, {{"accept", "text/plain"}}},
      {{{"ACCEPT", "*/*"}, {"X-Channel", "beta"}}, {{"ACCEPT", "*/*"}, {"X-Channel", "beta"}}},
      {{{"Accept-Language", "ja"}}, {{"Accept-Language", "ja"}, {"Accept", "application/json"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_default_accept(c.configured, "application/json"), c.sent);
  }
}

// The order is the order of preference: the key with the installer kind comes before the plain one
// that serves as fallback. With an empty kind only the plain key remains, without a trailing
// hyphen.
TEST(PlatformKeysTest, InstallerKindFirstWhenKnown) {
  EXPECT_EQ(platform_keys({"windows", "x86_64", "nsis"}),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_keys({"linux", "x86_64", ""}), (std::vector<std::string>{"linux-x86_64"}));
  EXPECT_EQ(platform_keys({"linux", "x86_64", "deb"}), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
}

TEST(Rfc3339Test, DatesAndTimes) {
  struct Case {
    const char* text;
    bool valid;
  };
  // A valid text needs date, T and time, and an offset that is Z or has a colon; lower-case t and
  // z are accepted. A fraction needs at least one digit. Days are checked against the calendar, so
  // 29 February passes for 2024 and fails for 2025, and second 60 is allowed for leap seconds.
  const std::vector<Case> cases = {
      {"2025-01-01T00:00:00Z", true},      {"2025-01-01t00:00:00z", true},
      {"2024-02-29T12:30:45.5-05:30", true}, {"2025-12-31T23:59:60Z", true},
      {"2025-01-01", false},               {"2025-01-01T00:00:00", false},
      {"2025-01-01 00:00:00Z", false},     {"2025-02-29T00:00:00Z", false},
      {"2025-13-01T00:00:00Z", false},     {"2025-01-01T24:00:00Z", false},
      {"2025-01-01T00:00:00.Z", false},    {"2025-01-01T00:00:00+0900", false},
      {"2025-01-01T00:00:00Zjunk", false}, {"25-01-01T00:00:00Z", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_rfc3339(c.text);
    EXPECT_EQ(read.has_value(), c.valid);
    if (!read) {
      // A refusal must explain itself, since a manifest's pub_date error is expected to start with
      // a fixed phrase ending in a colon, after which the reason belongs.
      EXPECT_FALSE(read.error().empty());
    }
  }
}

// These configurations are already refused by open, before check could send a request. One plain
// http endpoint among several is enough, also with its scheme in capitals.
TEST(OpenTest, ConfigurationRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    // The updater takes its extract path from the executable's folder, so a bare file name such as
    // "tavrin" leaves it without one. The other cases use a full path so that only their endpoints
    // can be at fault.
    std::filesystem::path executable;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no endpoint", {}, "/opt/tavrin/tavrin", "Updater does not have any endpoints set."},
      {"plain http", {"http://download.example/latest.json"}, "/opt/tavrin/tavrin",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"one of two plain http", {"https://a.example/l.json", "HTTP://b.example/l.json"}, "/opt/tavrin/tavrin",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"executable without a folder", {"https://a.example/l.json"}, "tavrin",
       "Failed to determine updater package extract path."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestAppOptions options;
    options.config.updater.endpoints = c.endpoints;
    options.executable = c.executable;
    TestApp app(options);
    const auto updater = SelfUpdater::open(app.handle());
    ASSERT_FALSE(updater.has_value());
    EXPECT_EQ(updater.error(), c.error);
  }
  // The program's own configuration opens.
  TestApp app;
  EXPECT_TRUE(SelfUpdater::open(app.handle()).has_value());
}

}  // namespace
}  // namespace tavrin::test
