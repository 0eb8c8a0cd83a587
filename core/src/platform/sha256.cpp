/*
 * Computes SHA-256 digests by calling the crypto library through a table of function pointers,
 * filled when the first hasher starts. Hasher::start() comes first: it loads the table and makes a
 * context, which update() feeds and finish() reads out; of() runs the three in a row. The table is
 * shared by all hashers, while each hasher owns its context.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <optional>
#include <utility>

#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"

#ifndef QUORVEL_CRYPTO_SONAME
#error "the build names the crypto library's SONAME"
#endif

namespace core::platform::sha256 {

namespace {

namespace so = shared_library;

// decltype takes each signature from the OpenSSL header without evaluating the name, so the
// pointer types match and no link to the library is needed.
struct Functions {
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
  decltype(&::EVP_sha256) EVP_sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex = nullptr;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate = nullptr;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex = nullptr;
};

void fill(const so::Binder& bind, Functions& f) {
#define BIND(name) bind(f.name, #name)
  BIND(EVP_MD_CTX_new);
  BIND(EVP_MD_CTX_free);
  BIND(EVP_sha256);
  BIND(EVP_DigestInit_ex);
  BIND(EVP_DigestUpdate);
  BIND(EVP_DigestFinal_ex);
#undef BIND
}

using Loaded = std::expected<so::Bound<Functions>, so::LoadError>;

// Kept to the end of the process: a hash may be made while static objects are
// destroyed (the crash path names files).
const Loaded& loaded() {
  // A failed load is kept as well: every later start() returns that same error and does not try
  // again.
  static Lasting<const Loaded> once(so::open_table<Functions>({{QUORVEL_CRYPTO_SONAME, fill}}));
  return *once;
}

// Only once start() has found the library.
const Functions& lib() { return loaded()->table; }

EVP_MD_CTX* context(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

std::expected<Hasher, std::string> Hasher::start() {
  const Loaded& l = loaded();
  if (!l) return std::unexpected(l.error().message());
  const Functions& f = l->table;
  EVP_MD_CTX* ctx = f.EVP_MD_CTX_new();
  if (!ctx) return std::unexpected(std::string("SHA-256 is not available"));
  // The hasher owns the context from here on, so the early return below frees it through the
  // destructor.
  Hasher hasher(ctx);
  if (f.EVP_DigestInit_ex(ctx, f.EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("SHA-256 is not available"));
  return hasher;
}

// The source is left with null: its destructor then frees nothing, and its update() and finish()
// report failure.
Hasher::Hasher(Hasher&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this != &other) {
    if (context_) lib().EVP_MD_CTX_free(context(context_));
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Hasher::~Hasher() {
  if (context_) lib().EVP_MD_CTX_free(context(context_));
}

bool Hasher::update(std::span<const std::byte> bytes) {
  return context_ && lib().EVP_DigestUpdate(context(context_), bytes.data(), bytes.size()) == 1;
}

bool Hasher::update(std::string_view bytes) { return update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

std::expected<Digest, std::string> Hasher::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> raw{};
  unsigned int len = 0;
  // The buffer fits the library's largest digest, so the length must be exactly 32 before the
  // bytes are copied out.
  if (!context_ || lib().EVP_DigestFinal_ex(context(context_), raw.data(), &len) != 1 || len != Digest{}.size())
    return std::unexpected(std::string("SHA-256 failed"));
  Digest out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = raw[i];
  return out;
}

std::expected<Digest, std::string> of(std::string_view bytes) {
  auto hasher = Hasher::start();
  if (!hasher) return std::unexpected(hasher.error());
  if (!hasher->update(bytes)) return std::unexpected(std::string("SHA-256 failed"));
  return hasher->finish();
}

}  // namespace core::platform::sha256
