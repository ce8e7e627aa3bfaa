// The keyring store over libsecret, and the explicit check that a Secret Service runs.
#include "Keyring/LibsecretStore.hpp"

#include "Support/Log.hpp"

#include <gio/gio.h>
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <cstring>
#include <vector>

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

namespace {

// The calls below never unlock anything, create no collection and never show a prompt: a locked
// or missing keyring is one that cannot be used now, and the user is not asked about it.
// They run on the worker of the bounded store (makeSystemSecretStore), which stops waiting for
// them after a short time.
constexpr int serviceCallTimeoutMs = 10000;
constexpr const char* itemLabelProperty = "org.freedesktop.Secret.Item.Label";
constexpr const char* itemAttributesProperty = "org.freedesktop.Secret.Item.Attributes";

// The service with a session open (libsecret negotiates an encrypted one when the service offers
// it); null when it cannot be reached. The caller unrefs it.
SecretService* connectService() {
    if (!LibsecretStore::serviceAvailable()) return nullptr;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) logFailure("connect", error);
    else if (error) g_error_free(error);
    return service;
}

struct Matches {
    bool searched = false;
    std::vector<std::string> unlocked;
    bool anyLocked = false;
};

// The items of this service and account. A plain search: items in a locked keyring are counted,
// not unlocked.
Matches search(SecretService* service, const std::string& name, const std::string& account) {
    Matches out;
    GHashTable* attributes = secret_attributes_build(schema(), "service", name.c_str(), "account", account.c_str(), nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* error = nullptr;
    out.searched = secret_service_search_for_dbus_paths_sync(service, schema(), attributes, nullptr, &unlocked,
                                                              &locked, &error);
    g_hash_table_unref(attributes);
    if (!out.searched) logFailure("search", error);
    for (gchar** p = unlocked; p && *p; ++p) out.unlocked.emplace_back(*p);
    out.anyLocked = locked && locked[0];
    g_strfreev(unlocked);
    g_strfreev(locked);
    return out;
}

GDBusConnection* busOf(SecretService* service) { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service)); }

const char* nameOf(SecretService* service) { return g_dbus_proxy_get_name(G_DBUS_PROXY(service)); }

// The collection the default alias names, when there is one and it is unlocked.
std::optional<std::string> unlockedDefaultCollection(SecretService* service) {
    GError* error = nullptr;
    gchar* path = secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &error);
    if (!path) {
        if (error) logFailure("default keyring", error);
        else clog("Keyring: there is no default keyring");
        return std::nullopt;
    }
    std::string collection(path);
    g_free(path);
    GVariant* reply = g_dbus_connection_call_sync(
        busOf(service), nameOf(service), collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, serviceCallTimeoutMs, nullptr, &error);
    if (!reply) {
        logFailure("keyring state", error);
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool locked = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    if (locked) {
        clog("Keyring: the default keyring is locked");
        return std::nullopt;
    }
    return collection;
}

// A prompt the service asked for is dismissed, never shown.
void dismissPrompt(SecretService* service, const char* prompt) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(busOf(service), nameOf(service), prompt,
                                                  "org.freedesktop.Secret.Prompt", "Dismiss", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, serviceCallTimeoutMs, nullptr, &error);
    if (reply) g_variant_unref(reply);
    else logFailure("dismiss", error);
}

} // namespace

std::optional<std::string> LibsecretStore::read(const std::string& service, const std::string& account) {
    SecretService* secrets = connectService();
    if (!secrets) return std::nullopt;
    const Matches found = search(secrets, service, account);
    std::optional<std::string> out;
    for (const std::string& path : found.unlocked) {
        GError* error = nullptr;
        SecretValue* value = secret_service_get_secret_for_dbus_path_sync(secrets, path.c_str(), nullptr, &error);
        if (error) logFailure("lookup", error);
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        out = std::string(bytes, length);
        secret_value_unref(value);
        break;
    }
    if (!out && found.anyLocked) clog("Keyring: the item is in a locked keyring");
    g_object_unref(secrets);
    return out;
}

bool LibsecretStore::store(const std::string& service, const std::string& account, const std::string& label,
                           const std::string& secret) {
    SecretService* secrets = connectService();
    if (!secrets) return false;
    // An item in a locked keyring is left alone: a second one beside it would make the key depend
    // on which of the two a later search lists first.
    const Matches found = search(secrets, service, account);
    const std::optional<std::string> collection =
        found.searched && !found.anyLocked ? unlockedDefaultCollection(secrets) : std::nullopt;
    if (!collection) {
        g_object_unref(secrets);
        return false;
    }
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    // The schema's name as libsecret's own calls store it, so that every search finds the item.
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema()->name);
    g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", itemLabelProperty, g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", itemAttributesProperty, g_variant_builder_end(&attributes));
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    GVariant* encoded = secret_service_encode_dbus_secret(secrets, value);
    secret_value_unref(value);
    if (!encoded) {
        g_variant_builder_clear(&properties);
        g_object_unref(secrets);
        return false;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        busOf(secrets), nameOf(secrets), collection->c_str(), "org.freedesktop.Secret.Collection", "CreateItem",
        g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&properties), encoded, TRUE), G_VARIANT_TYPE("(oo)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, serviceCallTimeoutMs, nullptr, &error);
    bool stored = false;
    if (reply) {
        const gchar* item = nullptr;
        const gchar* prompt = nullptr;
        g_variant_get(reply, "(&o&o)", &item, &prompt);
        if (std::strcmp(prompt, "/") != 0) {
            // The keyring was locked meanwhile and wants to ask the user: it is not asked.
            clog("Keyring: the keyring asked for a prompt; not stored");
            dismissPrompt(secrets, prompt);
        } else {
            stored = std::strcmp(item, "/") != 0;
        }
        g_variant_unref(reply);
    } else {
        logFailure("store", error);
    }
    g_object_unref(secrets);
    return stored;
}

std::shared_ptr<SecretStore> makeSystemSecretStore(std::chrono::milliseconds budget) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        if (error) g_error_free(error);
        clog("Keyring: no session bus; the feedback key lasts for this run");
        return nullptr;
    }
    // GIO would otherwise start a bus through X11 autolaunch just to ask it.
    const bool autolaunch = g_str_has_prefix(address, "autolaunch:");
    g_free(address);
    if (autolaunch) {
        clog("Keyring: no session bus; the feedback key lasts for this run");
        return nullptr;
    }
    // Whether a Secret Service runs is asked on the worker too: starting one can take long.
    return std::make_shared<BoundedSecretStore>(std::make_shared<LibsecretStore>(), budget);
}

} // namespace corvel
