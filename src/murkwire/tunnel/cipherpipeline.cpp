// The cipher pipeline of a bulk relay: pieces ciphered in place or handed to the cipher thread in
// order, each with a buffer of its own while the one before it leaves.
#include "murkwire/tunnel/cipherpipeline.hpp"

#include <utility>

namespace murkwire {

CipherPipeline::~CipherPipeline() = default;

Error CipherPipeline::here(std::span<uint8_t> piece) {
  if (stats_) stats_->cipheredInPlace.fetch_add(1, std::memory_order_relaxed);
  if (decipher_)
    if (Error e = decipher_->decrypt(piece, piece)) return e;
  if (encipher_) return encipher_->encrypt(piece, piece);
  return {};
}

void CipherPipeline::submit(PoolBuffer& buf, size_t n, const asio::any_io_executor& ex) {
  if (!apart_) apart_ = std::make_unique<Apart>(ex);
  if (stats_) stats_->cipheredApart.fetch_add(1, std::memory_order_relaxed);
  std::swap(buf, apart_->ciphering);
  apart_->cipheringN = n;
  apart_->job.start(apart_->ciphering.span().first(n), decipher_, encipher_);
}

std::span<uint8_t> CipherPipeline::taken() {
  std::swap(apart_->ciphering, apart_->writing);
  auto piece = apart_->writing.span().first(apart_->cipheringN);
  apart_->cipheringN = 0;
  return piece;
}

void CipherPipeline::release() {
  if (!apart_) return;
  apart_->ciphering.release();
  apart_->writing.release();
}

}  // namespace murkwire
