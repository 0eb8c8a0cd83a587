#include "io/zip.hpp"

#include <zip.h>

namespace core::io::zip {

namespace {

// 1980-01-01 00:00 in DOS form.
constexpr zip_uint16_t dos_time = 0;
constexpr zip_uint16_t dos_date = (0 << 9) | (1 << 5) | 1;

Error failure(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return Error::make(zip_error_code_system(error) == ENOMEM ? Kind::out_of_memory : Kind::other,
                     std::string("zip: ") + (text ? text : "unknown error"));
}

}  // namespace

std::expected<std::string, Error> in_memory(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
  if (!archive) {
    Error err = failure(&error);
    if (buffer) zip_source_free(buffer);
    zip_error_fini(&error);
    return std::unexpected(std::move(err));
  }
  zip_source_keep(buffer);
  auto give_up = [&](zip_error_t* why) {
    Error err = failure(why);
    zip_discard(archive);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return std::unexpected(std::move(err));
  };
  for (const auto& entry : entries) {
    zip_source_t* part = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    const std::string name(entry.name);
    const zip_int64_t index = part ? zip_file_add(archive, name.c_str(), part, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (part) zip_source_free(part);
      return give_up(zip_get_error(archive));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_file_set_dostime(archive, at, dos_time, dos_date, 0) != 0 ||
        zip_set_file_compression(archive, at, entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0)
      return give_up(zip_get_error(archive));
  }
  if (zip_close(archive) != 0) return give_up(zip_get_error(archive));
  std::string out;
  if (zip_source_open(buffer) == 0) {
    zip_source_seek(buffer, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    if (size > 0) {
      out.resize(static_cast<std::size_t>(size));
      const zip_int64_t got = zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size));
      out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    zip_source_close(buffer);
  } else {
    Error err = failure(zip_source_error(buffer));
    zip_source_free(buffer);
    zip_error_fini(&error);
    return std::unexpected(std::move(err));
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

}  // namespace core::io::zip
