#pragma once
// The HTTP client library, opened on the first call rather than at every
// start of the program (it brings its TLS and directory stack along), for
// every HTTP user of the program. The table holds curl's functions by their
// names without the "curl_" prefix: curl.h makes the checked forms of
// curl_easy_setopt and curl_easy_getinfo macros of those names.
#include <curl/curl.h>

#include <expected>
#include <string>

namespace quorvel::setup::curl {

struct Functions {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_header) easy_header = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
};

// Opens the library, fills the table and runs curl's global set-up, once for
// every thread; the loader's reason when the library cannot be had.
[[nodiscard]] std::expected<const Functions*, std::string> load();
// The table, once load() has succeeded.
const Functions& lib();

}  // namespace quorvel::setup::curl
