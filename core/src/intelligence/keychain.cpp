/*
 * Keeps endpoint keys in the Secret Service through libsecret, whose functions are looked up at
 * run time and kept in one table for the whole process. Reading, writing and searching start by
 * asking secret() for that table, and a null answer becomes status 0 without touching the store. A
 * GLib error that ends an operation goes through failed(), which frees it and picks the
 * KeychainError. Reading has one more step: when a lookup finds nothing, it checks whether a lock
 * is hiding the entry. Deleting everything alternates a search and a clear until the search comes
 * back empty.
 */
#include "intelligence/keychain.hpp"

#include <libsecret/secret.h>

#include <chrono>

#include "log/machine.hpp"
#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"
#include "text/utf8.hpp"

#if !defined(QUORVEL_SECRET_1_SONAME) || !defined(QUORVEL_GLIB_2_0_SONAME) || \
    !defined(QUORVEL_GOBJECT_2_0_SONAME) || !defined(QUORVEL_GIO_2_0_SONAME)
#error "the build names the SONAMEs of the secret store's libraries"
#endif

namespace core::intelligence::keychain {

namespace {

namespace so = platform::shared_library;

// libsecret and the few calls of the GLib stack under it that its answers
// need (errors, lists, objects).
struct Functions {
  // decltype takes only the type from the header, so naming a function here does not make the
  // program link against its library. Each pointer is null until the fill function of its library
  // binds it.
  decltype(&::g_error_free) g_error_free = nullptr;
  decltype(&::g_list_free_full) g_list_free_full = nullptr;
  decltype(&::g_object_unref) g_object_unref = nullptr;
  decltype(&::g_io_error_quark) g_io_error_quark = nullptr;
  decltype(&::g_dbus_error_quark) g_dbus_error_quark = nullptr;
  decltype(&::secret_collection_for_alias_sync) secret_collection_for_alias_sync = nullptr;
  decltype(&::secret_service_get_sync) secret_service_get_sync = nullptr;
  decltype(&::secret_collection_get_locked) secret_collection_get_locked = nullptr;
  decltype(&::secret_error_get_quark) secret_error_get_quark = nullptr;
  decltype(&::secret_password_clear_sync) secret_password_clear_sync = nullptr;
  decltype(&::secret_password_lookup_binary_sync) secret_password_lookup_binary_sync = nullptr;
  decltype(&::secret_password_search_sync) secret_password_search_sync = nullptr;
  decltype(&::secret_password_store_binary_sync) secret_password_store_binary_sync = nullptr;
  decltype(&::secret_value_get) secret_value_get = nullptr;
  decltype(&::secret_value_new) secret_value_new = nullptr;
  decltype(&::secret_value_unref) secret_value_unref = nullptr;
};

// The field and the symbol looked up come from the same token, so they cannot differ. The macro
// expects locals called bind and f, and is undefined after the last fill function.
#define BIND(name) bind(f.name, #name)
void fill_glib(const so::Binder& bind, Functions& f) {
  BIND(g_error_free);
  BIND(g_list_free_full);
}

void fill_gobject(const so::Binder& bind, Functions& f) { BIND(g_object_unref); }

// The error quarks of I/O and D-Bus are exported by GIO, not GLib. A function added to the table
// needs a field and a BIND in the fill function of the library that exports it.
void fill_gio(const so::Binder& bind, Functions& f) {
  BIND(g_io_error_quark);
  BIND(g_dbus_error_quark);
}

void fill_secret(const so::Binder& bind, Functions& f) {
  BIND(secret_collection_for_alias_sync);
  BIND(secret_service_get_sync);
  BIND(secret_collection_get_locked);
  BIND(secret_error_get_quark);
  BIND(secret_password_clear_sync);
  BIND(secret_password_lookup_binary_sync);
  BIND(secret_password_search_sync);
  BIND(secret_password_store_binary_sync);
  BIND(secret_value_get);
  BIND(secret_value_new);
  BIND(secret_value_unref);
}
#undef BIND

using Loaded = std::expected<so::Bound<Functions>, so::LoadError>;

// Opened on the first call, for every thread, and kept to the end of the
// process: GLib's own threads stay behind once it has run.
const Loaded& loaded() {
  // The static is initialised once, and threads that arrive meanwhile wait for it. A failed
  // opening is kept just like a good one, so it is not tried again in this process.
  static platform::Lasting<const Loaded> once(so::open_table<Functions>({
      {QUORVEL_GLIB_2_0_SONAME, fill_glib},
      {QUORVEL_GOBJECT_2_0_SONAME, fill_gobject},
      {QUORVEL_GIO_2_0_SONAME, fill_gio},
      {QUORVEL_SECRET_1_SONAME, fill_secret},
  }));
  return *once;
}

// The libraries' functions; nothing when they cannot be opened, which leaves
// the store as unusable here as when no Secret Service answers.
const Functions* secret() {
  const Loaded& l = loaded();
  if (l) return &l->table;
  // The initialiser of this static runs once, so a missing library is logged at the first failing
  // call and not again at each later one.
  static const bool logged = [&] {
    log::machine::debug("keychain", "library_missing", {{"library", log::Value::code(l.error().library)}});
    return true;
  }();
  (void)logged;
  return nullptr;
}

// The same status that failed() gives when the service cannot be reached, so callers need not tell
// the two cases apart.
KeychainError unusable() { return KeychainError(KeychainError::Failed{0}); }

const SecretSchema* schema() {
  // An item is identified by the pair of service and account, and the null entry ends the
  // attribute list. With SECRET_SCHEMA_NONE the schema's name takes part in matching, so changing
  // it would leave the items already stored unfound.
  static const SecretSchema s = {
      "org.quorvel.Key",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// A failure of the store as its status: 0 when no Secret Service could be
// reached (no session bus, nobody owning the name), else the store's code.
KeychainError failed(const Functions& f, GError* err) {
  // Stays -1 when the call failed without giving an error; 0 is reserved for a store that cannot
  // be reached.
  std::int32_t status = -1;
  // Error codes have a meaning only within their domain, so the domain is compared as well. This
  // function owns err and frees it on both paths; the caller must not use it afterwards.
  if (err && err->domain == f.secret_error_get_quark() && err->code == SECRET_ERROR_IS_LOCKED) {
    f.g_error_free(err);
    return KeychainError(KeychainError::Locked{});
  }
  if (err) {
    const bool unreachable = err->domain == f.g_io_error_quark() || err->domain == f.g_dbus_error_quark();
    // Any I/O or D-Bus error gives 0, whatever its code. An error of another domain keeps its
    // code, so 2 stays 2, but a code of 0 becomes -1 so that it is not read as unreachable.
    status = unreachable ? 0 : (err->code != 0 ? err->code : -1);
    f.g_error_free(err);
  }
  return KeychainError(KeychainError::Failed{status});
}

// Whether the collection keys are written to is locked. A collection loaded
// locked from disk shows only hashed attributes, so a search finds nothing in
// it: its lock is all that tells that a key may be behind it.
bool default_locked(const Functions& f) {
  GError* err = nullptr;
  SecretService* service = f.secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (err) f.g_error_free(err);
  // Without a service or a default collection the answer is "not locked", and read() then reports
  // a missing entry unless its own search found one.
  if (!service) return false;
  // GLib wants the error location to be null at the start of a call, and the pointer may have just
  // been freed.
  err = nullptr;
  SecretCollection* collection =
      f.secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  if (err) f.g_error_free(err);
  f.g_object_unref(service);
  if (!collection) return false;
  const bool locked = f.secret_collection_get_locked(collection) != FALSE;
  f.g_object_unref(collection);
  return locked;
}

// A null error means success. The entry's name is not passed in, so the log shows the operation,
// the cause and the time, but not which key was used. The steady clock keeps the time right when
// the system clock is set.
void log_call(std::string_view op, std::chrono::steady_clock::time_point began, const KeychainError* error) {
  log::Fields fields{{"op", log::Value::code(op)}};
  if (error)
    for (auto& f : error->cause().fields()) fields.push_back(std::move(f));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  fields.emplace_back("took_ms", log::Value::ms(static_cast<std::uint64_t>(took.count())));
  log::machine::debug("keychain", "call", fields);
}

}  // namespace

log::Cause KeychainError::cause() const {
  if (auto* f = std::get_if<Failed>(&v_)) return log::Cause::make("failed").within("keychain").with("os_status", log::Value::count(f->status));
  if (std::holds_alternative<Locked>(v_)) return log::Cause::make("locked").within("keychain");
  // NotText is the one alternative left here; a new one in Value needs its own branch above, in
  // message() as well.
  return log::Cause::make("not_text").within("keychain");
}

std::string KeychainError::message() const {
  if (auto* f = std::get_if<Failed>(&v_)) return "the credential store failed with status " + std::to_string(f->status);
  if (std::holds_alternative<Locked>(v_)) return "the keyring is locked";
  return "the stored key is not text";
}

std::expected<std::optional<std::string>, KeychainError> System::read(std::string_view name) const {
  const auto began = std::chrono::steady_clock::now();
  const Functions* f = secret();
  if (!f) {
    const KeychainError error = unusable();
    log_call("read", began, &error);
    return std::unexpected(error);
  }
  // The C call needs a terminated string, which a string_view does not promise. The service
  // constant can be passed through data() because it views a whole string literal.
  const std::string account(name);
  GError* err = nullptr;
  SecretValue* value = f->secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", service.data(),
                                                             "account", account.c_str(), nullptr);
  std::expected<std::optional<std::string>, KeychainError> out = std::optional<std::string>();
  if (err) {
    // failed() has freed err after this, so it is not touched again.
    out = std::unexpected(failed(*f, err));
  } else if (!value) {
    // A locked item is not looked up, but it is found: the entry is there, behind the lock.
    GList* found = f->secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &err, "service", service.data(),
                                                  "account", account.c_str(), nullptr);
    // An error of this second search is dropped: only what it found and the lock of the default
    // collection decide. If neither points to a lock, the result stays an empty optional, meaning
    // no such entry.
    if (err) f->g_error_free(err);
    if (found || default_locked(*f)) out = std::unexpected(KeychainError(KeychainError::Locked{}));
    // A null list is the empty list in GLib, so this also holds when nothing was found. Each item
    // carries a reference that is released with the list.
    f->g_list_free_full(found, f->g_object_unref);
  } else {
    gsize length = 0;
    const gchar* bytes = f->secret_value_get(value, &length);
    // Copied by length, so a zero byte in the secret does not cut it short, and copied before the
    // value that owns the bytes is released.
    std::string text(bytes, length);
    if (!text::utf8::valid(text)) out = std::unexpected(KeychainError(KeychainError::NotText{}));
    else out = std::optional<std::string>(std::move(text));
    f->secret_value_unref(value);
  }
  log_call("read", began, out ? nullptr : &out.error());
  return out;
}

std::expected<void, KeychainError> System::write(std::string_view name, std::span<const std::byte> key) const {
  const auto began = std::chrono::steady_clock::now();
  const Functions* f = secret();
  if (!f) {
    const KeychainError error = unusable();
    log_call("write", began, &error);
    return std::unexpected(error);
  }
  const std::string account(name);
  // The value holds its own copy of the key, so the caller's span is needed only during this call.
  // The length is given, so the key needs no terminator.
  SecretValue* value =
      f->secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()), "text/plain");
  GError* err = nullptr;
  // The same attributes replace an earlier item; the label is only shown in key managers.
  const gboolean stored = f->secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, service.data(),
                                                               value, nullptr, &err, "service", service.data(),
                                                               "account", account.c_str(), nullptr);
  // The store call is synchronous and does not take over our reference, so it is released here
  // whether or not storing worked.
  f->secret_value_unref(value);
  std::expected<void, KeychainError> out;
  // A refusal without an error passes null to failed() and comes out as status -1.
  if (!stored || err) out = std::unexpected(failed(*f, err));
  log_call("write", began, out ? nullptr : &out.error());
  return out;
}

std::expected<bool, KeychainError> System::any() {
  const Functions* f = secret();
  if (!f) return std::unexpected(unusable());
  GError* err = nullptr;
  // Only the service is given, so items of every account match.
  GList* found = f->secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &err, "service",
                                                service.data(), nullptr);
  if (err) return std::unexpected(failed(*f, err));
  const bool some = found != nullptr;
  f->g_list_free_full(found, f->g_object_unref);
  return some;
}

std::expected<void, KeychainError> System::delete_all() {
  // The search, not the result of the clear, decides when the work is done. The bound ends the
  // loop when clearing reports no error and yet an item is still found each time.
  for (int pass = 0; pass < 100; ++pass) {
    auto some = any();
    if (!some) return std::unexpected(some.error());
    if (!*some) return {};
    // any() has found the libraries.
    const Functions& f = *secret();
    GError* err = nullptr;
    (void)f.secret_password_clear_sync(schema(), nullptr, &err, "service", service.data(), nullptr);
    if (err) return std::unexpected(failed(f, err));
  }
  return std::unexpected(KeychainError(KeychainError::Failed{0}));
}

}  // namespace core::intelligence::keychain
