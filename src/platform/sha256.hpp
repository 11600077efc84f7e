#pragma once
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::Sha256 {

std::array<std::uint8_t, 32> digest(std::span<const std::uint8_t> data);
// 64 lower-case hexadecimal characters.
std::string to_hex(const std::array<std::uint8_t, 32>& digest);

// The digest of data given in pieces, so that a body can be hashed while it
// is received.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::span<const std::uint8_t> piece);
  // The digest of every piece given; called once, at the end.
  std::array<std::uint8_t, 32> finish();

 private:
  void* context_;  // EVP_MD_CTX
};

// A Hasher on a thread of its own: update (called from one thread) copies the
// piece and returns, so hashing a body overlaps with receiving it. At most
// kMaxWaiting bytes wait to be hashed; past that, update waits for the thread.
class OverlappedHasher {
 public:
  static constexpr std::size_t kMaxWaiting = std::size_t(1) << 20;

  OverlappedHasher();
  ~OverlappedHasher();
  OverlappedHasher(const OverlappedHasher&) = delete;
  OverlappedHasher& operator=(const OverlappedHasher&) = delete;

  void update(std::span<const std::uint8_t> piece);
  // The digest of every piece given; called once, at the end.
  std::array<std::uint8_t, 32> finish();

 private:
  void run();
  void stop();

  Hasher hasher_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<std::uint8_t>> waiting_;
  std::vector<std::vector<std::uint8_t>> spare_;  // hashed pieces' buffers, used again
  std::size_t waiting_bytes_ = 0;
  bool ending_ = false;
  std::thread worker_;  // last: starts after, and is joined before, what it uses
};

}  // namespace tavrin::Sha256
