#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "support/util.hpp"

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

// Threads of this process, as the kernel lists them.
std::size_t thread_count() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Dropped without finish, as when a transfer fails, with pieces still waiting:
// its thread ends with it, each time. (The kernel drops a thread from its list
// a moment after the join returns, hence the wait.)
TEST(Sha256, OverlappedHasherEndsItsThreadWithoutFinish) {
  const std::size_t before = thread_count();
  const std::vector<std::uint8_t> piece(1 << 20, 7);
  for (int i = 0; i < 3; ++i) {
    {
      Sha256::OverlappedHasher hasher;
      EXPECT_EQ(thread_count(), before + 1);
      for (int j = 0; j < 6; ++j) hasher.update(piece);
    }
    EXPECT_TRUE(test::eventually([&] { return thread_count() == before; })) << thread_count() - before << " left";
  }
}

}  // namespace
}  // namespace tavrin
