/*
 * Checks signature verification and its Base64 helpers with signatures from freshly made keys, and
 * then with copies damaged in one place. A key or signature is text wrapped in an outer Base64
 * layer, and some of its lines are Base64 again. with_line opens the outer layer, edits one line
 * and wraps the text again, while patch_bytes supplies edits for a line that is itself Base64. A
 * case can thus change one field and leave the rest well formed, which shows which check refused
 * it. The tests compare exact error constants where verify has one, and look for words in the
 * message otherwise.
 */
#include "platform/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "helpers.hpp"

namespace tavrin::test {
namespace {

class MinisignTest : public ::testing::Test {
 protected:
  // Both keys are made once and shared by the whole suite. The tests only ask them for public keys
  // and signatures, so no test depends on what another did.
  static void SetUpTestSuite() {
    key_ = new MinisignKey();
    other_key_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }
  static MinisignKey* key_;
  static MinisignKey* other_key_;
  const Bytes package_ = bytes_of("MZ release package bytes");
};
// Static members need a definition outside the class. They stay null until the suite's setup has
// run.
MinisignKey* MinisignTest::key_ = nullptr;
MinisignKey* MinisignTest::other_key_ = nullptr;

// Replaces one line of the text inside a Base64 layer.
std::string with_line(const std::string& base64, std::size_t index, const std::function<std::string(std::string)>& edit) {
  // The index counts from zero, and an index past the last line changes nothing.
  std::string text = unwrap(base64);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // The rest after the last newline counts as a line, even when empty. "a\nb\n" splits into "a",
  // "b" and "", so joining gives back the same text when the edit changes nothing.
  lines.push_back(text.substr(start));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += i == index ? edit(lines[i]) : lines[i];
  }
  return wrap(out);
}

// Replaces bytes inside a Base64 line.
std::function<std::string(std::string)> patch_bytes(std::size_t offset, std::string replacement) {
  // Captures by value, because the returned function is called after patch_bytes has ended.
  return [=](std::string line) {
    auto raw = minisign::base64_decode(line);
    EXPECT_TRUE(raw.has_value());
    // Overwrites in place and never lengthens the data, so the offset plus the replacement must
    // fit inside the decoded bytes.
    std::copy(replacement.begin(), replacement.end(), raw->begin() + static_cast<std::ptrdiff_t>(offset));
    return minisign::base64_encode(*raw);
  };
}

TEST_F(MinisignTest, AcceptsBothSignatureFormsOfTheTool) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    EXPECT_TRUE(minisign::verify(package_, key_->pubkey(), key_->sign(package_, legacy)).has_value());
  }
}

TEST_F(MinisignTest, TamperingFailsInBothForms) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    const std::string signature = key_->sign(package_, legacy);

    Bytes changed = package_;
    // Flips the lowest bit of one byte, turning the "l" of "release" into "m". The length stays
    // the same, so only the contents can give the change away.
    changed[5] ^= 0x01;
    EXPECT_EQ(minisign::verify(changed, key_->pubkey(), signature).error(), minisign::kVerificationFailed);

    const Bytes longer = [&] { Bytes b = package_; b.push_back(0); return b; }();
    EXPECT_EQ(minisign::verify(longer, key_->pubkey(), signature).error(), minisign::kVerificationFailed);

    // The text is added behind the prefix, so the line still parses. The failure comes from the
    // global signature, which covers the trusted comment.
    const auto edited_comment = with_line(signature, 2, [](std::string line) { return line + " edited"; });
    EXPECT_EQ(minisign::verify(package_, key_->pubkey(), edited_comment).error(), minisign::kVerificationFailed);

    // Damages only the global signature. The signature over the package itself is still good, so
    // verify must check both.
    const auto edited_global = with_line(signature, 3, patch_bytes(0, "\x01\x02"));
    EXPECT_EQ(minisign::verify(package_, key_->pubkey(), edited_global).error(), minisign::kVerificationFailed);

    // The other form's identifier over the same signature bytes.
    const auto other_form = with_line(signature, 1, patch_bytes(1, legacy ? "D" : "d"));
    // ED signs a hash of the package and Ed the package itself, so the swapped letter makes verify
    // check the signature against the wrong message.
    EXPECT_EQ(minisign::verify(package_, key_->pubkey(), other_form).error(), minisign::kVerificationFailed);
  }
}

TEST_F(MinisignTest, AnotherKeysSignatureIsNamedAsSuch) {
  // A signature carries the identifier of the key that made it, which lets verify tell a wrong key
  // from a changed package.
  EXPECT_EQ(minisign::verify(package_, key_->pubkey(), other_key_->sign(package_)).error(), minisign::kKeyMismatch);
}

TEST_F(MinisignTest, SameKeyIdentifierWithAnotherKeyFailsVerification) {
  // The other key's bytes under this key's identifier.
  const auto own = minisign::read_public_key(key_->pubkey());
  ASSERT_TRUE(own.has_value());
  // The decoded key line holds two algorithm bytes, eight identifier bytes and then the key, so
  // the identifier goes in at offset 2.
  const std::string forged = with_line(other_key_->pubkey(), 1,
                                       patch_bytes(2, std::string(own->key_id.begin(), own->key_id.end())));
  // With equal identifiers the mismatch check passes, and the signature check itself has to refuse
  // the key.
  EXPECT_EQ(minisign::verify(package_, forged, key_->sign(package_)).error(), minisign::kVerificationFailed);
}

TEST_F(MinisignTest, MalformedSignatureData) {
  const std::string good = key_->sign(package_);
  struct Case {
    const char* name;
    std::string signature;
    std::string_view error;
  };
  // The names count the signature's lines from one, with_line from zero. Dropping the first
  // character leaves a Base64 line whose length is no multiple of four, and 63 bytes are one short
  // of an Ed25519 signature. Unknown algorithm letters have an error of their own, apart from data
  // that cannot be read.
  const std::vector<Case> cases = {
      {"line 2 too short", with_line(good, 1, [](std::string) { return wrap("short"); }),
       minisign::kInvalidEncoding},
      {"line 2 not Base64", with_line(good, 1, [](std::string line) { return line.substr(1); }),
       minisign::kInvalidEncoding},
      {"line 3 without its prefix", with_line(good, 2, [](std::string line) { return line.substr(1); }),
       minisign::kInvalidEncoding},
      {"line 4 too short", with_line(good, 3, [](std::string) { return wrap(std::string(63, 'x')); }),
       minisign::kInvalidEncoding},
      {"only two lines", wrap(unwrap(good).substr(0, unwrap(good).find("\ntrusted"))), minisign::kInvalidEncoding},
      {"algorithm Xd", with_line(good, 1, patch_bytes(0, "X")), minisign::kUnsupportedAlgorithm},
      {"algorithm Ee", with_line(good, 1, patch_bytes(1, "e")), minisign::kUnsupportedAlgorithm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(minisign::verify(package_, key_->pubkey(), c.signature).error(), c.error);
  }
}

TEST_F(MinisignTest, MalformedPublicKey) {
  // A good signature, so that only the key can be the reason for a refusal.
  const std::string signature = key_->sign(package_);
  struct Case {
    const char* name;
    std::string pubkey;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"one line only", wrap("untrusted comment: minisign public key"), minisign::kInvalidEncoding},
      {"key of 41 bytes", with_line(key_->pubkey(), 1, [](std::string line) {
         auto raw = *minisign::base64_decode(line);
         // A whole key line decodes to 42 bytes: 2 for the algorithm, 8 for the identifier and 32
         // for the key.
         raw.pop_back();
         return minisign::base64_encode(raw);
       }),
       minisign::kInvalidEncoding},
      {"algorithm EX", with_line(key_->pubkey(), 1, patch_bytes(1, "X")), minisign::kUnsupportedAlgorithm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(minisign::verify(package_, c.pubkey, signature).error(), c.error);
  }
  // "ED" in the key is accepted as well as "Ed".
  EXPECT_TRUE(minisign::verify(package_, with_line(key_->pubkey(), 1, patch_bytes(1, "D")), signature).has_value());
}

TEST_F(MinisignTest, OuterTextThatIsNotBase64OfText) {
  const std::string signature = key_->sign(package_);
  // Not Base64 at all: the decoder's own text.
  const auto not_base64 = minisign::verify(package_, key_->pubkey(), "not base64!");
  ASSERT_FALSE(not_base64.has_value());
  EXPECT_NE(not_base64.error().find("Base64"), std::string::npos) << not_base64.error();

  // Unpadded Base64 is refused: the alphabet is the standard one, with padding.
  std::string unpadded = signature;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // A text whose length is a multiple of three encodes without padding. Then there is nothing to
  // strip and nothing to check.
  if (unpadded != signature) {
    EXPECT_FALSE(minisign::verify(package_, key_->pubkey(), unpadded).has_value());
  }

  // A byte outside the alphabet is refused, also one above 0x7f.
  for (const std::string text : {"YW\x81I", "\xffWFi", "YW I", "YWJj\n"}) {
    SCOPED_TRACE(text);
    // The space and the final newline are refused too, so the decoder does not skip white space
    // and callers must pass a line without its line end.
    EXPECT_FALSE(minisign::base64_decode(text).has_value());
  }
  EXPECT_EQ(minisign::base64_decode("YWJj").value(), bytes_of("abc"));

  // Base64 of bytes that are no UTF-8 text: named, with what it must be.
  const std::string binary = minisign::base64_encode(bytes_of("\xff\xfe\x80 not text"));
  const auto bad_signature = minisign::verify(package_, key_->pubkey(), binary);
  ASSERT_FALSE(bad_signature.has_value());
  EXPECT_NE(bad_signature.error().find("signature"), std::string::npos);
  // The message repeats the refused input in full.
  EXPECT_NE(bad_signature.error().find(binary), std::string::npos);
  EXPECT_NE(bad_signature.error().find("valid Base64"), std::string::npos);

  // The same input in the key's place: the message must name the public key instead, so a reader
  // knows which of the two is wrong.
  const auto bad_key = minisign::verify(package_, binary, signature);
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_NE(bad_key.error().find("public key"), std::string::npos);
  EXPECT_NE(bad_key.error().find(binary), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
