/*
 * Opens a zip held in memory with libzip and copies its entries out in index order; a zip that
 * cannot be opened gives an empty list.
 */
#pragma once
// The entries of a zip, in order, with their contents: what the tests look into.
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

namespace diagnose_test {

struct Member {
  std::string name;
  std::string bytes;
  bool stored = false;
};

inline std::vector<Member> members(const std::string& zip_bytes) {
  std::vector<Member> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
  zip_t* archive = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    // The source is freed only when the open failed; after a successful open the archive owns it
    // and zip_close releases it.
    if (src) zip_source_free(src);
    zip_error_fini(&error);
    return out;
  }
  const zip_int64_t n = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    Member m{st.name, std::string(st.size, '\0'), st.comp_method == ZIP_CM_STORE};
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      const zip_int64_t got = zip_fread(f, m.bytes.data(), st.size);
      // A failed read returns -1 and leaves the contents empty; a short one keeps just what was
      // read.
      m.bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      zip_fclose(f);
    }
    out.push_back(std::move(m));
  }
  zip_close(archive);
  zip_error_fini(&error);
  return out;
}

}  // namespace diagnose_test
