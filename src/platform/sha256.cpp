/*
 * Computes SHA-256 digests through OpenSSL's EVP functions: in one call, piece by piece, or piece
 * by piece on a worker thread. In the threaded form, update queues a copy of the piece and the
 * worker hashes the queue in order, handing the buffers back for reuse. One mutex guards the
 * queue, the byte count and the spare buffers; the inner hasher is used without it, by the worker
 * until it is joined and by finish afterwards.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace tavrin::Sha256 {

std::array<std::uint8_t, 32> digest(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

std::string to_hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high half comes first: byte 0xa7 becomes "a7".
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return text;
}

namespace {
EVP_MD_CTX* context(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Hasher::Hasher() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context(context_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context(context_));
    throw std::bad_alloc();
  }
}

Hasher::~Hasher() { EVP_MD_CTX_free(context(context_)); }

void Hasher::update(std::span<const std::uint8_t> piece) {
  EVP_DigestUpdate(context(context_), piece.data(), piece.size());
}

std::array<std::uint8_t, 32> Hasher::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context(context_), out.data(), &length);
  return out;
}

OverlappedHasher::OverlappedHasher() {
  // Room for every buffer there can be, so that the thread itself allocates
  // nothing (and gets no allocator arena of its own).
  spare_.reserve(kMaxWaiting / 4096 + 2);
  worker_ = std::thread([this] { run(); });
}

OverlappedHasher::~OverlappedHasher() { stop(); }

void OverlappedHasher::update(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  std::vector<std::uint8_t> copy;
  {
    std::unique_lock lock(mutex_);
    // A piece larger than kMaxWaiting is let through once nothing else waits; otherwise it would
    // wait for ever.
    room_.wait(lock, [&] { return waiting_bytes_ == 0 || waiting_bytes_ + piece.size() <= kMaxWaiting; });
    waiting_bytes_ += piece.size();  // counted now, so the buffers stay within the bound
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  copy.assign(piece.begin(), piece.end());
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(copy));
  }
  ready_.notify_one();
}

std::array<std::uint8_t, 32> OverlappedHasher::finish() {
  stop();
  return hasher_.finish();
}

void OverlappedHasher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return !waiting_.empty() || ending_; });
    // ending_ alone does not end the loop: queued pieces are hashed first.
    if (waiting_.empty()) return;
    std::vector<std::uint8_t> piece = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    hasher_.update(piece);
    lock.lock();
    waiting_bytes_ -= piece.size();
    spare_.push_back(std::move(piece));
    room_.notify_one();
  }
}

// Hashes what still waits, then ends the thread.
void OverlappedHasher::stop() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  ready_.notify_one();
  // finish and the destructor both come here; the second time there is no thread left to join.
  if (worker_.joinable()) worker_.join();
}

}  // namespace tavrin::Sha256
