#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {
namespace {

template <typename H>
std::string hash_in_pieces(const std::vector<std::uint8_t>& data, std::size_t piece) {
  H hasher;
  for (std::size_t at = 0; at < data.size(); at += piece)
    hasher.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
  hasher.update({});  // an empty piece changes nothing
  return Sha256::to_hex(hasher.finish());
}

// Pieces of any size, on the caller's thread or overlapped, give the digest of the whole.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  EXPECT_EQ(Sha256::to_hex(Sha256::digest(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::vector<std::uint8_t> large(9 << 20);  // more than may wait for the overlapped thread
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  const struct {
    const std::vector<std::uint8_t>* data;
    std::size_t piece;
  } cases[] = {{&abc, 1}, {&abc, 64}, {&large, 1000}, {&large, 256 << 10}, {&large, 5 << 20}};
  for (const auto& c : cases) {
    const std::string whole = Sha256::to_hex(Sha256::digest(*c.data));
    EXPECT_EQ(hash_in_pieces<Sha256::Hasher>(*c.data, c.piece), whole) << c.piece;
    EXPECT_EQ(hash_in_pieces<Sha256::OverlappedHasher>(*c.data, c.piece), whole) << c.piece;
  }
  Sha256::OverlappedHasher nothing;
  EXPECT_EQ(Sha256::to_hex(nothing.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Ended without finish, as when a transfer fails: the thread ends with it.
TEST(Sha256, OverlappedHasherEndsWithoutFinish) {
  std::vector<std::uint8_t> piece(1 << 20, 7);
  for (int i = 0; i < 3; ++i) {
    Sha256::OverlappedHasher hasher;
    for (int j = 0; j < 6; ++j) hasher.update(piece);
  }
}

}  // namespace
}  // namespace tavrin
