// libsecret calls for the keyring store, and the explicit check that a Secret Service runs.
#include "Keyring/LibsecretStore.hpp"

#include "Support/Log.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstring>

namespace corvel {
namespace {

// How long the availability check waits for the bus to answer.
constexpr int busCallTimeoutMs = 2000;
constexpr const char* secretsBusName = "org.freedesktop.secrets";

const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.corvel.app.Secret",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

// Logs the failure's domain and code only: messages from the bus may quote attribute values.
void logFailure(const char* what, GError* error) {
    if (!error) return;
    clog(std::string("Keyring: ") + what + " failed (" + g_quark_to_string(error->domain) + " " +
         std::to_string(error->code) + ")");
    g_error_free(error);
}

bool busListContains(GDBusConnection* bus, const char* method, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, busCallTimeoutMs, nullptr, &error);
    if (!reply) {
        logFailure(method, error);
        return false;
    }
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    bool found = false;
    const gchar* entry = nullptr;
    while (g_variant_iter_loop(names, "&s", &entry))
        if (std::strcmp(entry, name) == 0) found = true;
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return found;
}

} // namespace

bool LibsecretStore::serviceAvailable() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        logFailure("session bus address", error);
        return false;
    }
    // GIO would otherwise start a bus through X11 autolaunch just to answer this question.
    const bool autolaunch = g_str_has_prefix(address, "autolaunch:");
    g_free(address);
    if (autolaunch) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        logFailure("session bus", error);
        return false;
    }
    bool available = false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", secretsBusName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, busCallTimeoutMs, nullptr, &error);
    if (reply) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        available = owned;
    } else {
        logFailure("NameHasOwner", error);
    }
    if (!available) available = busListContains(bus, "ListActivatableNames", secretsBusName);
    g_object_unref(bus);
    return available;
}

std::optional<std::string> LibsecretStore::read(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
    if (error) {
        logFailure("lookup", error);
        if (value) secret_value_unref(value);
        return std::nullopt;
    }
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string out(bytes, length);
    secret_value_unref(value);
    return out;
}

bool LibsecretStore::store(const std::string& service, const std::string& account, const std::string& label,
                           const std::string& secret) {
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                              nullptr, &error, "service", service.c_str(), "account",
                                                              account.c_str(), nullptr);
    secret_value_unref(value);
    if (error) {
        logFailure("store", error);
        return false;
    }
    return stored;
}

std::shared_ptr<SecretStore> makeSystemSecretStore() {
    if (!LibsecretStore::serviceAvailable()) {
        clog("Keyring: no Secret Service on the session bus; the feedback key lasts for this run");
        return nullptr;
    }
    return std::make_shared<LibsecretStore>();
}

} // namespace corvel
