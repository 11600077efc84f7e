/*
 * Checks the table of page files compiled into the program, and the rules that turn a request path
 * into a body and a content type. Tests on the built table compare what it decodes with the page
 * build on disk, and the two sides meet in keys made of a slash and the path relative to kDist.
 * Other tests build small tables from streams compressed on the spot, so that damaged, empty and
 * large entries can be tried. Lookup by key gives an optional, while serving gives a result in
 * each case here and falls back to the entry document.
 */
#include "platform/page_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tavrin::PageAssets;
using tavrin::serve_page_file;

namespace {

// The page build that this build folder compiled in.
const fs::path kDist = fs::path(TAVRIN_BINARY_DIR) / "page" / "dist";

// A path that cannot be opened reads as an empty vector, so a missing file shows up later as a
// mismatch and not as an error here.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Makes one complete brotli stream. The encoder takes the capacity of the buffer in size and
// writes the length of the stream back into it, so the resize has to follow the call.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

std::string base64_sha256(const std::vector<std::uint8_t>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  // For the 32 bytes of a SHA-256 digest this is 4 * ((32 + 2) / 3) + 1 = 45: 44 characters of
  // base64 and the zero byte that EVP_EncodeBlock writes after them.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  // The returned length leaves out the closing zero byte, so this resize cuts it off again; left
  // in, it would make every comparison of the text fail.
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size))));
  return out;
}

// A file at kDist/assets/a.js gets the key "/assets/a.js". The generic form keeps forward slashes
// on any platform.
std::string key_of(const fs::path& file) { return "/" + fs::relative(file, kDist).generic_string(); }

std::vector<fs::path> dist_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting gives script_key the same first match on each
  // run.
  std::sort(files.begin(), files.end());
  return files;
}

// Returns the key of the first .js file in sorted order, or an empty string if the build has none,
// which callers have to check for themselves.
std::string script_key() {
  for (const auto& file : dist_files()) {
    if (file.extension() == ".js") return key_of(file);
  }
  return {};
}

// The built table against the page build it was made from.
TEST(PageAssetsBuilt, HoldsEveryBuiltFileByteForByte) {
  const auto& assets = tavrin::embedded_page_assets();
  std::set<std::string> keys;
  for (const auto& entry : assets.entries()) keys.emplace(entry.path);

  // The loop finds files that the table lacks or holds with other bytes. Comparing the two sets at
  // the end finds the opposite, a table entry with no file behind it.
  std::set<std::string> expected;
  for (const auto& file : dist_files()) {
    const auto key = key_of(file);
    expected.insert(key);
    const auto decoded = assets.get(key);
    ASSERT_TRUE(decoded.has_value()) << key;
    // Compared inside EXPECT_TRUE, so a mismatch prints the key and not the bytes.
    EXPECT_TRUE(*decoded == read_file(file)) << key;
  }
  EXPECT_EQ(keys, expected);
}

TEST(PageAssetsBuilt, HasTheFilesThePageNeeds) {
  const auto& assets = tavrin::embedded_page_assets();
  std::size_t scripts = 0, sheets = 0, fonts = 0;
  for (const auto& entry : assets.entries()) {
    const fs::path path(entry.path);
    if (entry.path.starts_with("/assets/")) {
      // A comparison adds 0 or 1, so each counter ends as the number of entries under /assets/
      // with that extension.
      scripts += path.extension() == ".js";
      sheets += path.extension() == ".css";
      fonts += path.extension() == ".woff2";
    }
  }
  EXPECT_EQ(scripts, 1u);
  EXPECT_EQ(sheets, 1u);
  EXPECT_EQ(fonts, 11u);
  EXPECT_TRUE(assets.get("/index.html").has_value());
  EXPECT_TRUE(assets.get("/icon-black.svg").has_value());
  // One script, one sheet and 11 fonts, with the entry document and the icon, make 15. A file
  // added to the page build therefore fails here until the counts are changed.
  EXPECT_EQ(assets.entries().size(), 15u);
}

TEST(PageAssetsBuilt, ScriptHashSourceIsTheScriptsSha256) {
  const auto& assets = tavrin::embedded_page_assets();
  const auto key = script_key();
  ASSERT_FALSE(key.empty());
  const auto script = assets.get(key);
  ASSERT_TRUE(script.has_value());

  ASSERT_EQ(assets.script_hashes().size(), 1u);
  const std::string hash(assets.script_hashes()[0]);
  // The length is 8 for the opening quote and "sha256-", 44 for the base64 text and 1 for the
  // closing quote. The quotes belong to the value, as a hash source in a Content-Security-Policy
  // is written with them.
  EXPECT_EQ(hash.size(), 53u);
  // The hash is taken over the decoded script, the bytes a browser runs, and not over the stored
  // brotli stream.
  EXPECT_EQ(hash, "'sha256-" + base64_sha256(*script) + "'");
}

TEST(PageAssetsBuilt, EntryDocumentNamesTheBuiltScriptAndSheet) {
  const auto& assets = tavrin::embedded_page_assets();
  const auto document = assets.get("/index.html");
  ASSERT_TRUE(document.has_value());
  const std::string text(document->begin(), document->end());
  for (const auto& entry : assets.entries()) {
    const fs::path path(entry.path);
    if (path.extension() == ".js" || path.extension() == ".css") {
      EXPECT_NE(text.find(std::string(entry.path)), std::string::npos) << entry.path;
    }
  }
  // This finds a tag without attributes; a tag that has some, such as src, does not match.
  EXPECT_EQ(text.find("<script>"), std::string::npos) << "the entry document has no inline script";
}

// The serving rules, on the built table.
TEST(PageServing, ServesEachFileWithItsContentType) {
  const auto& assets = tavrin::embedded_page_assets();
  for (const auto& file : dist_files()) {
    const auto key = key_of(file);
    const auto served = serve_page_file(assets, key);
    EXPECT_TRUE(served.body == read_file(file)) << key;
    const auto extension = file.extension().string();
    // The last branch is no real content type, so a new kind of file in the build fails here until
    // it gets a row of its own.
    const std::string expected = extension == ".html"    ? "text/html"
                                 : extension == ".svg"   ? "image/svg+xml"
                                 : extension == ".js"    ? "text/javascript"
                                 : extension == ".css"   ? "text/css"
                                 : extension == ".woff2" ? "application/font-woff"
                                                         : "unexpected file";
    EXPECT_EQ(served.content_type, expected) << key;
  }
}

TEST(PageServing, RequestsResolveToTheRightFile) {
  const auto& assets = tavrin::embedded_page_assets();
  const auto document = read_file(kDist / "index.html");
  const auto icon = read_file(kDist / "icon-black.svg");
  const auto script = script_key();

  struct Case {
    std::string request;
    // Points at the vectors declared above, which have to outlive the list of cases.
    const std::vector<std::uint8_t>* body;
    std::string content_type;
  };
  // The query and the fragment play no part in the lookup, and a missing leading slash is made up
  // for. A path that matches no key gets the entry document with its own type, even under
  // /assets/.
  const std::vector<Case> cases = {
      {"/", &document, "text/html"},
      {"", &document, "text/html"},
      {"/?lang=ja", &document, "text/html"},
      {"/#top", &document, "text/html"},
      {"/index.html", &document, "text/html"},
      {"/installer", &document, "text/html"},
      {"/assets/missing.js", &document, "text/html"},
      {"/ICON-BLACK.SVG", &document, "text/html"},  // keys are exact, case included
      {"/icon-black.svg?v=2", &icon, "image/svg+xml"},
      {"/icon-black.svg#mark", &icon, "image/svg+xml"},
      {"/icon-black.svg?a=1#b", &icon, "image/svg+xml"},
      {"icon-black.svg", &icon, "image/svg+xml"},
  };
  for (const auto& c : cases) {
    const auto served = serve_page_file(assets, c.request);
    EXPECT_TRUE(served.body == *c.body) << c.request;
    EXPECT_EQ(served.content_type, c.content_type) << c.request;
  }
  const auto with_query = serve_page_file(assets, script + "?t=1");
  EXPECT_EQ(with_query.content_type, "text/javascript");
  EXPECT_TRUE(with_query.body == *assets.get(script));
}

// A table made here, for what the built one cannot show.
TEST(PageAssetsTable, AbsentKeysAndBrokenStreamsGiveNone) {
  const auto document = compress("<!doctype html>");
  const auto sheet = compress("body{}");
  auto truncated = compress("a longer text that needs more than a few bytes of brotli stream to hold it");
  // Half of the stream is gone, so the decoder runs out of input before the end.
  truncated.resize(truncated.size() / 2);
  auto trailing = compress("text");
  // The stream itself is whole here, but one byte is left over behind it, and that must be refused
  // as well.
  trailing.push_back(0x42);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  // Compressing nothing still gives a stream. It has to decode to an empty vector, which is a
  // different answer from none.
  const std::vector<std::uint8_t> empty_stream = compress("");

  // The streams and this array are declared before the table and so outlive it; keep that order.
  const PageAssets::Entry entries[] = {
      {"/index.html", document}, {"/a.css", sheet},           {"/cut.js", truncated},
      {"/tail.js", trailing},    {"/garbage.svg", garbage}, {"/empty.txt", empty_stream},
  };
  const PageAssets assets(entries, {});

  struct Case {
    std::string_view key;
    std::optional<std::vector<std::uint8_t>> expected;
  };
  // The table itself compares keys exactly: "index.html" without its slash gives none here,
  // although serving accepts a request written that way.
  const Case cases[] = {
      {"/index.html", bytes("<!doctype html>")},
      {"/a.css", bytes("body{}")},
      {"/empty.txt", std::vector<std::uint8_t>{}},
      {"/cut.js", std::nullopt},
      {"/tail.js", std::nullopt},
      {"/garbage.svg", std::nullopt},
      {"/missing", std::nullopt},
      {"index.html", std::nullopt},
      {"/A.css", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(assets.get(c.key), c.expected) << c.key;
}

TEST(PageAssetsTable, DecodesFilesLargerThanTheFirstBuffer) {
  std::string large;
  // Since 7919 % 26 is 15, the text runs a, p, e and so on and repeats after 26 letters. It
  // shrinks to a small stream, so the decoded size is far beyond the stored one and the output has
  // to grow while decoding. The largest product, 199999 * 7919, still fits in a 32-bit int.
  for (int i = 0; i < 200000; ++i) large += static_cast<char>('a' + (i * 7919) % 26);
  const auto stored = compress(large);
  const PageAssets::Entry entries[] = {{"/big.js", stored}};
  const PageAssets assets(entries, {});
  EXPECT_EQ(assets.get("/big.js"), bytes(large));
}

// The key is found but its stream does not decode. The answer then has to take both body and type
// from the entry document; "text/css" with that body would be wrong.
TEST(PageServing, UndecodableFileFallsBackToTheEntryDocument) {
  const auto document = compress("<p>entry</p>");
  const std::vector<std::uint8_t> garbage = {0x1b, 0xff, 0x00};
  const PageAssets::Entry entries[] = {{"/index.html", document}, {"/broken.css", garbage}};
  const PageAssets assets(entries, {});

  const auto served = serve_page_file(assets, "/broken.css");
  EXPECT_EQ(served.body, bytes("<p>entry</p>"));
  EXPECT_EQ(served.content_type, "text/html");
}

}  // namespace
