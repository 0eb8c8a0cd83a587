/*
 * Declares a table of pointers to the sound client's functions, which callers reach through lib()
 * once load_client() has filled it. Taking each field's type from the real declaration keeps calls
 * checked by the compiler, while nothing here needs the library at link time. Calls on contexts,
 * streams and operations from outside a callback need the main loop's lock once its thread runs.
 */
#pragma once
// The sound server's client library, opened when capture first connects
// rather than at every start of the program. The table holds the library's
// functions under their own names, typed from its own headers.
#include <pulse/pulseaudio.h>

#include <expected>
#include <string>

namespace core::capture::pulse {

// decltype does not evaluate its operand, so &::name yields the type without creating a reference
// for the linker. The leading :: selects the library's function rather than the field of the same
// name. Every pointer starts null and must not be called before the table is filled.
struct Client {
  decltype(&::pa_context_connect) pa_context_connect = nullptr;
  decltype(&::pa_context_disconnect) pa_context_disconnect = nullptr;
  // Tells the context's latest error, so it has to be read before another failing call on that
  // context replaces it.
  decltype(&::pa_context_errno) pa_context_errno = nullptr;
  decltype(&::pa_context_get_server_info) pa_context_get_server_info = nullptr;
  decltype(&::pa_context_get_sink_info_by_name) pa_context_get_sink_info_by_name = nullptr;
  decltype(&::pa_context_get_sink_info_list) pa_context_get_sink_info_list = nullptr;
  decltype(&::pa_context_get_sink_input_info_list) pa_context_get_sink_input_info_list = nullptr;
  decltype(&::pa_context_get_source_info_by_index) pa_context_get_source_info_by_index = nullptr;
  decltype(&::pa_context_get_source_info_by_name) pa_context_get_source_info_by_name = nullptr;
  decltype(&::pa_context_get_state) pa_context_get_state = nullptr;
  decltype(&::pa_context_load_module) pa_context_load_module = nullptr;
  decltype(&::pa_context_new_with_proplist) pa_context_new_with_proplist = nullptr;
  decltype(&::pa_context_set_state_callback) pa_context_set_state_callback = nullptr;
  decltype(&::pa_context_set_subscribe_callback) pa_context_set_subscribe_callback = nullptr;
  decltype(&::pa_context_subscribe) pa_context_subscribe = nullptr;
  decltype(&::pa_context_unload_module) pa_context_unload_module = nullptr;
  decltype(&::pa_context_unref) pa_context_unref = nullptr;
  decltype(&::pa_operation_cancel) pa_operation_cancel = nullptr;
  decltype(&::pa_operation_get_state) pa_operation_get_state = nullptr;
  // Gives up only the caller's reference: an operation still running goes on and its callback
  // still comes, unless pa_operation_cancel is called first.
  decltype(&::pa_operation_unref) pa_operation_unref = nullptr;
  decltype(&::pa_proplist_free) pa_proplist_free = nullptr;
  decltype(&::pa_proplist_gets) pa_proplist_gets = nullptr;
  decltype(&::pa_proplist_new) pa_proplist_new = nullptr;
  decltype(&::pa_proplist_sets) pa_proplist_sets = nullptr;
  decltype(&::pa_stream_connect_playback) pa_stream_connect_playback = nullptr;
  decltype(&::pa_stream_connect_record) pa_stream_connect_record = nullptr;
  decltype(&::pa_stream_disconnect) pa_stream_disconnect = nullptr;
  decltype(&::pa_stream_drain) pa_stream_drain = nullptr;
  decltype(&::pa_stream_drop) pa_stream_drop = nullptr;
  decltype(&::pa_stream_get_context) pa_stream_get_context = nullptr;
  decltype(&::pa_stream_get_device_index) pa_stream_get_device_index = nullptr;
  decltype(&::pa_stream_get_state) pa_stream_get_state = nullptr;
  decltype(&::pa_stream_new) pa_stream_new = nullptr;
  // Data stays at the head of the buffer until pa_stream_drop removes it, so each fragment taken
  // needs its own drop.
  decltype(&::pa_stream_peek) pa_stream_peek = nullptr;
  decltype(&::pa_stream_readable_size) pa_stream_readable_size = nullptr;
  decltype(&::pa_stream_set_moved_callback) pa_stream_set_moved_callback = nullptr;
  decltype(&::pa_stream_set_read_callback) pa_stream_set_read_callback = nullptr;
  decltype(&::pa_stream_set_state_callback) pa_stream_set_state_callback = nullptr;
  decltype(&::pa_stream_unref) pa_stream_unref = nullptr;
  decltype(&::pa_stream_write) pa_stream_write = nullptr;
  decltype(&::pa_strerror) pa_strerror = nullptr;
  decltype(&::pa_threaded_mainloop_free) pa_threaded_mainloop_free = nullptr;
  decltype(&::pa_threaded_mainloop_get_api) pa_threaded_mainloop_get_api = nullptr;
  decltype(&::pa_threaded_mainloop_lock) pa_threaded_mainloop_lock = nullptr;
  decltype(&::pa_threaded_mainloop_new) pa_threaded_mainloop_new = nullptr;
  decltype(&::pa_threaded_mainloop_start) pa_threaded_mainloop_start = nullptr;
  // Waits for the loop's thread to end, so it must be called without the lock held, or the thread
  // could never finish.
  decltype(&::pa_threaded_mainloop_stop) pa_threaded_mainloop_stop = nullptr;
  decltype(&::pa_threaded_mainloop_unlock) pa_threaded_mainloop_unlock = nullptr;
};

// Opens the library and fills the table once, for every thread; the
// loader's reason when the library cannot be had.
[[nodiscard]] std::expected<const Client*, std::string> load_client();
// The table, once load_client() has succeeded (every connection is made
// through it).
const Client& lib();

}  // namespace core::capture::pulse
