#include "audio/load.hpp"

#include "audio/decode.hpp"
#include "audio/wav.hpp"

namespace core::audio {

bool has_wav_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() != 4) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(ext[1]) == 'w' && lower(ext[2]) == 'a' && lower(ext[3]) == 'v';
}

std::expected<Pcm, AudioError> load(const std::filesystem::path& path, const std::filesystem::path& scratch) {
  if (has_wav_extension(path)) {
    if (auto pcm = read_wav(path)) return pcm;
  }
  auto decoded = decode::to_wav_16k_mono(path, scratch);
  if (!decoded) return std::unexpected(AudioError(AudioError::Decode{std::move(decoded.error())}));
  return read_wav(*decoded);
}

}  // namespace core::audio
