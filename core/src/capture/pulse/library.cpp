/*
 * Opens the sound client library at run time and binds its functions by name into one table for
 * the whole process. load_client() causes the open and turns a loader failure into text; lib()
 * hands out the same table with no check of its own, so a successful load_client() has to come
 * first.
 */
#include "capture/pulse/library.hpp"

#include <optional>

#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"

#ifndef QUORVEL_PULSE_SONAME
#error "the build names the sound client library's SONAME"
#endif

namespace core::capture::pulse {

namespace {

namespace so = platform::shared_library;

// The macro uses one name twice, as the field and as the symbol to look up, so the two cannot
// drift apart. A function added to Client needs a line here as well, or its pointer stays null.
void fill(const so::Binder& bind, Client& table) {
#define BIND(name) bind(table.name, #name)
  BIND(pa_context_connect);
  BIND(pa_context_disconnect);
  BIND(pa_context_errno);
  BIND(pa_context_get_server_info);
  BIND(pa_context_get_sink_info_by_name);
  BIND(pa_context_get_sink_info_list);
  BIND(pa_context_get_sink_input_info_list);
  BIND(pa_context_get_source_info_by_index);
  BIND(pa_context_get_source_info_by_name);
  BIND(pa_context_get_state);
  BIND(pa_context_load_module);
  BIND(pa_context_new_with_proplist);
  BIND(pa_context_set_state_callback);
  BIND(pa_context_set_subscribe_callback);
  BIND(pa_context_subscribe);
  BIND(pa_context_unload_module);
  BIND(pa_context_unref);
  BIND(pa_operation_cancel);
  BIND(pa_operation_get_state);
  BIND(pa_operation_unref);
  BIND(pa_proplist_free);
  BIND(pa_proplist_gets);
  BIND(pa_proplist_new);
  BIND(pa_proplist_sets);
  BIND(pa_stream_connect_playback);
  BIND(pa_stream_connect_record);
  BIND(pa_stream_disconnect);
  BIND(pa_stream_drain);
  BIND(pa_stream_drop);
  BIND(pa_stream_get_context);
  BIND(pa_stream_get_device_index);
  BIND(pa_stream_get_state);
  BIND(pa_stream_new);
  BIND(pa_stream_peek);
  BIND(pa_stream_readable_size);
  BIND(pa_stream_set_moved_callback);
  BIND(pa_stream_set_read_callback);
  BIND(pa_stream_set_state_callback);
  BIND(pa_stream_unref);
  BIND(pa_stream_write);
  BIND(pa_strerror);
  BIND(pa_threaded_mainloop_free);
  BIND(pa_threaded_mainloop_get_api);
  BIND(pa_threaded_mainloop_lock);
  BIND(pa_threaded_mainloop_new);
  BIND(pa_threaded_mainloop_start);
  BIND(pa_threaded_mainloop_stop);
  BIND(pa_threaded_mainloop_unlock);
#undef BIND
}

using Loaded = std::expected<so::Bound<Client>, so::LoadError>;

// Kept to the end of the process: the main loop's thread may still run while
// static objects are destroyed.
const Loaded& loaded() {
  // A local static is initialised once even when several threads arrive together. A failure is
  // kept too, so later calls return the same error without another attempt.
  static platform::Lasting<const Loaded> once(so::open_table<Client>({{QUORVEL_PULSE_SONAME, fill}}));
  return *once;
}

}  // namespace

std::expected<const Client*, std::string> load_client() {
  const Loaded& l = loaded();
  if (!l) return std::unexpected(l.error().message());
  return &l->table;
}

const Client& lib() { return loaded()->table; }

}  // namespace core::capture::pulse
