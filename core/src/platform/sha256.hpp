#pragma once
// SHA-256 through the system's crypto library, opened on first use rather
// than linked: loading and binding that library costs every start of the
// program milliseconds, and only model checks, recorded audio and the
// recorder's socket names hash anything.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace core::platform::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// A digest being made, piece by piece.
class Hasher {
 public:
  // Fails, in the loader's words, when the crypto library cannot be had.
  [[nodiscard]] static std::expected<Hasher, std::string> start();

  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher();

  // False when the library refused the bytes.
  bool update(std::span<const std::byte> bytes);
  bool update(std::string_view bytes);
  // The digest of everything given; nothing when the library failed.
  [[nodiscard]] std::expected<Digest, std::string> finish();

 private:
  explicit Hasher(void* context) : context_(context) {}
  void* context_ = nullptr;  // the library's EVP_MD_CTX
};

// The digest of `bytes` in one step.
[[nodiscard]] std::expected<Digest, std::string> of(std::string_view bytes);

}  // namespace core::platform::sha256
