/*
 * Builds a zip archive in a memory buffer through libzip functions looked up at run time. The
 * first call opens the library and fills one table of function pointers, which later calls on
 * every thread share; a failed opening is kept too and returned as an error each time. Entries are
 * then added to an archive laid over a growable buffer, closing the archive writes it, and the
 * finished bytes are read back out of that buffer.
 */
#include "io/zip.hpp"

#include <zip.h>

#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"

#ifndef QUORVEL_ZIP_SONAME
#error "the build names the zip library's SONAME"
#endif

namespace core::io::zip {

namespace {

namespace so = platform::shared_library;

// Each type is taken from the libzip header without calling the function, so the table follows the
// declared signatures and needs no link to the library. A new field needs its line in fill as
// well, or it stays null.
struct Functions {
  decltype(&::zip_close) zip_close = nullptr;
  decltype(&::zip_discard) zip_discard = nullptr;
  decltype(&::zip_error_code_system) zip_error_code_system = nullptr;
  decltype(&::zip_error_fini) zip_error_fini = nullptr;
  decltype(&::zip_error_init) zip_error_init = nullptr;
  decltype(&::zip_error_strerror) zip_error_strerror = nullptr;
  decltype(&::zip_file_add) zip_file_add = nullptr;
  decltype(&::zip_file_set_dostime) zip_file_set_dostime = nullptr;
  decltype(&::zip_get_error) zip_get_error = nullptr;
  decltype(&::zip_open_from_source) zip_open_from_source = nullptr;
  decltype(&::zip_set_file_compression) zip_set_file_compression = nullptr;
  decltype(&::zip_source_buffer) zip_source_buffer = nullptr;
  decltype(&::zip_source_buffer_create) zip_source_buffer_create = nullptr;
  decltype(&::zip_source_close) zip_source_close = nullptr;
  decltype(&::zip_source_error) zip_source_error = nullptr;
  decltype(&::zip_source_free) zip_source_free = nullptr;
  decltype(&::zip_source_keep) zip_source_keep = nullptr;
  decltype(&::zip_source_open) zip_source_open = nullptr;
  decltype(&::zip_source_read) zip_source_read = nullptr;
  decltype(&::zip_source_seek) zip_source_seek = nullptr;
  decltype(&::zip_source_tell) zip_source_tell = nullptr;
};

void fill(const so::Binder& bind, Functions& f) {
// One name serves as both the field and the symbol looked up, so the two cannot drift apart.
#define BIND(name) bind(f.name, #name)
  BIND(zip_close);
  BIND(zip_discard);
  BIND(zip_error_code_system);
  BIND(zip_error_fini);
  BIND(zip_error_init);
  BIND(zip_error_strerror);
  BIND(zip_file_add);
  BIND(zip_file_set_dostime);
  BIND(zip_get_error);
  BIND(zip_open_from_source);
  BIND(zip_set_file_compression);
  BIND(zip_source_buffer);
  BIND(zip_source_buffer_create);
  BIND(zip_source_close);
  BIND(zip_source_error);
  BIND(zip_source_free);
  BIND(zip_source_keep);
  BIND(zip_source_open);
  BIND(zip_source_read);
  BIND(zip_source_seek);
  BIND(zip_source_tell);
#undef BIND
}

using Loaded = std::expected<so::Bound<Functions>, so::LoadError>;

// Opened on the first archive, for every thread, and kept to the end of the
// process: an export may still run on another thread while static objects
// are destroyed.
const Loaded& loaded() {
  static platform::Lasting<const Loaded> once(so::open_table<Functions>({{QUORVEL_ZIP_SONAME, fill}}));
  return *once;
}

// 1980-01-01 00:00 in DOS form.
constexpr zip_uint16_t dos_time = 0;
// The year since 1980 sits above bit 9, the month in bits 5 to 8 and the day in the low five: 0, 1
// and 1 give 33.
constexpr zip_uint16_t dos_date = (0 << 9) | (1 << 5) | 1;

// The text belongs to the error object, so it is copied into the result here, before the caller
// finishes that object.
Error failure(const Functions& z, zip_error_t* error) {
  const char* text = z.zip_error_strerror(error);
  return Error::make(z.zip_error_code_system(error) == ENOMEM ? Kind::out_of_memory : Kind::other,
                     std::string("zip: ") + (text ? text : "unknown error"));
}

}  // namespace

std::expected<std::string, Error> in_memory(const std::vector<Entry>& entries) {
  const Loaded& l = loaded();
  if (!l) return std::unexpected(Error::make(Kind::other, "zip: " + l.error().message()));
  const Functions& z = l->table;
  zip_error_t error;
  z.zip_error_init(&error);
  zip_source_t* buffer = z.zip_source_buffer_create(nullptr, 0, 0, &error);
  // Success hands the buffer to the archive; on failure it is still ours, so the branch below
  // frees it.
  zip_t* archive = buffer ? z.zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
  if (!archive) {
    Error err = failure(z, &error);
    if (buffer) z.zip_source_free(buffer);
    z.zip_error_fini(&error);
    return std::unexpected(std::move(err));
  }
  // A second reference: closing or discarding the archive drops its own, and the buffer must
  // outlast that to be read.
  z.zip_source_keep(buffer);
  auto give_up = [&](zip_error_t* why) {
    // Worded first, as `why` may point into the archive that the next line destroys.
    Error err = failure(z, why);
    z.zip_discard(archive);
    z.zip_source_free(buffer);
    z.zip_error_fini(&error);
    return std::unexpected(std::move(err));
  };
  for (const auto& entry : entries) {
    // The 0 leaves the bytes with the caller: libzip neither copies nor frees them, and reads them
    // only when the archive is closed.
    zip_source_t* part = z.zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    const std::string name(entry.name);
    const zip_int64_t index = part ? z.zip_file_add(archive, name.c_str(), part, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      // Adding takes the part over only when it succeeds.
      if (part) z.zip_source_free(part);
      return give_up(z.zip_get_error(archive));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (z.zip_file_set_dostime(archive, at, dos_time, dos_date, 0) != 0 ||
        z.zip_set_file_compression(archive, at, entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0)
      return give_up(z.zip_get_error(archive));
  }
  // Compression and writing happen here. A failed close leaves the archive open, so give_up may
  // discard it; a successful one frees it, so nothing below may touch it.
  if (z.zip_close(archive) != 0) return give_up(z.zip_get_error(archive));
  std::string out;
  if (z.zip_source_open(buffer) == 0) {
    z.zip_source_seek(buffer, 0, SEEK_END);
    const zip_int64_t size = z.zip_source_tell(buffer);
    z.zip_source_seek(buffer, 0, SEEK_SET);
    if (size > 0) {
      out.resize(static_cast<std::size_t>(size));
      const zip_int64_t got = z.zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size));
      out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    z.zip_source_close(buffer);
  } else {
    // Not give_up, which would discard an archive already freed by the close.
    Error err = failure(z, z.zip_source_error(buffer));
    z.zip_source_free(buffer);
    z.zip_error_fini(&error);
    return std::unexpected(std::move(err));
  }
  z.zip_source_free(buffer);
  z.zip_error_fini(&error);
  return out;
}

}  // namespace core::io::zip
