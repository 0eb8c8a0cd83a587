/*
 * Gives load and ready one shared rule for choosing between a file and its decoded copy. The
 * reading step is passed in as a callable, which may run twice: on the original, then on the copy.
 */
#include "audio/load.hpp"

#include "audio/decode.hpp"
#include "audio/wav.hpp"

namespace core::audio {

namespace {

// A .wav the reader takes as it is, else the decoded copy read the same way.
template <class Read>
auto through(const std::filesystem::path& path, const std::filesystem::path& scratch, const Read& read)
    -> decltype(read(path)) {
  if (has_wav_extension(path)) {
    // A failure here is dropped, whatever it was, and the decoder gets its turn; the caller sees
    // only the error of the decoding or of the second read.
    if (auto got = read(path)) return got;
  }
  auto decoded = decode::to_wav_16k_mono(path, scratch);
  if (!decoded) return std::unexpected(AudioError(AudioError::Decode{std::move(decoded.error())}));
  return read(*decoded);
}

}  // namespace

bool has_wav_extension(const std::filesystem::path& path) {
  // The extension includes its dot, hence the length of 4 and the letters at 1 to 3. Only ASCII
  // letters are folded, so the locale plays no part.
  const std::string ext = path.extension().string();
  if (ext.size() != 4) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(ext[1]) == 'w' && lower(ext[2]) == 'a' && lower(ext[3]) == 'v';
}

std::expected<Pcm, AudioError> load(const std::filesystem::path& path, const std::filesystem::path& scratch) {
  return through(path, scratch, [](const std::filesystem::path& p) { return read_wav(p); });
}

std::expected<Ready, AudioError> ready(const std::filesystem::path& path, const std::filesystem::path& scratch) {
  // 160,000 samples, ten seconds at 16 kHz, bound what is handed over at a time.
  constexpr std::size_t piece = 16'000 * 10;
  return through(path, scratch, [](const std::filesystem::path& p) -> std::expected<Ready, AudioError> {
    auto counted = read_wav_in_pieces(p, piece, [](std::span<const float>) {});
    if (!counted) return std::unexpected(std::move(counted.error()));
    // `p` is whichever file was read, so after a decoding this names the copy in `scratch`.
    return Ready{p, *counted};
  });
}

}  // namespace core::audio
