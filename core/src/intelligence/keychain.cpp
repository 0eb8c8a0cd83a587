#include "intelligence/keychain.hpp"

#include <libsecret/secret.h>

#include <chrono>

#include "log/machine.hpp"
#include "text/utf8.hpp"

namespace core::intelligence::keychain {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.quorvel.Key",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// A failure of the store as its status: 0 when no Secret Service could be
// reached (no session bus, nobody owning the name), else the store's code.
KeychainError failed(GError* err) {
  std::int32_t status = -1;
  if (err) {
    const bool unreachable = err->domain == G_IO_ERROR || err->domain == G_DBUS_ERROR;
    status = unreachable ? 0 : (err->code != 0 ? err->code : -1);
    g_error_free(err);
  }
  return KeychainError(KeychainError::Failed{status});
}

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
  return log::Cause::make("not_text").within("keychain");
}

std::string KeychainError::message() const {
  if (auto* f = std::get_if<Failed>(&v_)) return "the credential store failed with status " + std::to_string(f->status);
  return "the stored key is not text";
}

std::expected<std::optional<std::string>, KeychainError> System::read(std::string_view name) const {
  const auto began = std::chrono::steady_clock::now();
  const std::string account(name);
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", service.data(),
                                                          "account", account.c_str(), nullptr);
  std::expected<std::optional<std::string>, KeychainError> out = std::optional<std::string>();
  if (err) {
    out = std::unexpected(failed(err));
  } else if (value) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes, length);
    if (!text::utf8::valid(text)) out = std::unexpected(KeychainError(KeychainError::NotText{}));
    else out = std::optional<std::string>(std::move(text));
    secret_value_unref(value);
  }
  log_call("read", began, out ? nullptr : &out.error());
  return out;
}

std::expected<void, KeychainError> System::write(std::string_view name, std::span<const std::byte> key) const {
  const auto began = std::chrono::steady_clock::now();
  const std::string account(name);
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()), "text/plain");
  GError* err = nullptr;
  // The same attributes replace an earlier item; the label is only shown in key managers.
  const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, service.data(), value,
                                                            nullptr, &err, "service", service.data(), "account",
                                                            account.c_str(), nullptr);
  secret_value_unref(value);
  std::expected<void, KeychainError> out;
  if (!stored || err) out = std::unexpected(failed(err));
  log_call("write", began, out ? nullptr : &out.error());
  return out;
}

std::expected<bool, KeychainError> System::any() {
  GError* err = nullptr;
  GList* found = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &err, "service", service.data(),
                                             nullptr);
  if (err) return std::unexpected(failed(err));
  const bool some = found != nullptr;
  g_list_free_full(found, g_object_unref);
  return some;
}

std::expected<void, KeychainError> System::delete_all() {
  for (int pass = 0; pass < 100; ++pass) {
    auto some = any();
    if (!some) return std::unexpected(some.error());
    if (!*some) return {};
    GError* err = nullptr;
    (void)secret_password_clear_sync(schema(), nullptr, &err, "service", service.data(), nullptr);
    if (err) return std::unexpected(failed(err));
  }
  return std::unexpected(KeychainError(KeychainError::Failed{0}));
}

}  // namespace core::intelligence::keychain
