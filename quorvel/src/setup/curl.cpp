#include "setup/curl.hpp"

#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"

#ifndef QUORVEL_CURL_SONAME
#error "the build names the HTTP client library's SONAME"
#endif

namespace quorvel::setup::curl {

namespace {

namespace so = core::platform::shared_library;

void fill(const so::Binder& bind, Functions& f) {
#define BIND(name) bind(f.name, "curl_" #name)
  BIND(global_init);
  BIND(easy_init);
  BIND(easy_cleanup);
  BIND(easy_setopt);
  BIND(easy_perform);
  BIND(easy_getinfo);
  BIND(easy_header);
  BIND(easy_pause);
  BIND(easy_strerror);
  BIND(slist_append);
  BIND(slist_free_all);
  BIND(multi_init);
  BIND(multi_cleanup);
  BIND(multi_add_handle);
  BIND(multi_remove_handle);
  BIND(multi_perform);
  BIND(multi_poll);
  BIND(multi_info_read);
#undef BIND
}

using Loaded = std::expected<so::Bound<Functions>, so::LoadError>;

[[nodiscard]]
Loaded opened() {
  auto bound = so::open_table<Functions>({{QUORVEL_CURL_SONAME, fill}});
  // Before any handle is made, and only once: curl's set-up is not safe
  // beside other threads' calls.
  if (bound) bound->table.global_init(CURL_GLOBAL_DEFAULT);
  return bound;
}

// Kept to the end of the process: a download's thread may still be in a
// transfer while static objects are destroyed.
const Loaded& loaded() {
  static core::platform::Lasting<const Loaded> once(opened());
  return *once;
}

}  // namespace

std::expected<const Functions*, std::string> load() {
  const Loaded& l = loaded();
  if (!l) return std::unexpected(l.error().message());
  return &l->table;
}

const Functions& lib() { return loaded()->table; }

}  // namespace quorvel::setup::curl
