#include "PlatformLinux/SessionChecks.hpp"

#include "X11Util.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>

namespace corvel::session {
namespace {

bool nonEmpty(const char* s) {
    return s && *s;
}

GDBusConnection* sessionBus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);
    return bus;
}

} // namespace

DisplayCheck judgeDisplay(const char* display, const char* waylandDisplay, const char* sessionType,
                          bool displayOpened) {
    DisplayCheck out;
    out.wayland = nonEmpty(waylandDisplay) || (sessionType && std::strcmp(sessionType, "wayland") == 0);
    out.usable = nonEmpty(display) && displayOpened;
    if (!out.usable && out.wayland) {
        out.problem =
            "Velmarin needs an X11 session. This is a Wayland session without X11 access, and Wayland "
            "gives an application no way to watch keys, hold back Tab or type into other apps. Log out "
            "and choose an X11 (Xorg) session at the login screen, then start Velmarin again.";
    } else if (!out.usable) {
        out.problem =
            nonEmpty(display)
                ? "Velmarin cannot open the X11 display named in DISPLAY. Start it from inside your "
                  "desktop session."
                : "Velmarin needs an X11 desktop session, and DISPLAY is not set. Start it from inside "
                  "your desktop session.";
    } else if (out.wayland) {
        out.problem = "This is a Wayland session: Velmarin works only in apps that run through XWayland. For "
                      "every app, log in with an X11 (Xorg) session instead.";
    }
    return out;
}

DisplayCheck checkDisplay() {
    const char* display = std::getenv("DISPLAY");
    bool opened = false;
    if (nonEmpty(display)) {
        if (Display* d = x11::openDisplay()) {
            opened = true;
            XCloseDisplay(d);
        }
    }
    return judgeDisplay(display, std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"), opened);
}

AccessibilityBusStatus probeAccessibilityBus(int timeoutMs) {
    AccessibilityBusStatus status;
    GDBusConnection* bus = sessionBus();
    if (!bus) return status;
    status.sessionBus = true;
    GError* error = nullptr;
    GVariant* address = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                    "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    if (address) {
        const gchar* a = nullptr;
        g_variant_get(address, "(&s)", &a);
        status.reachable = a && *a;
        g_variant_unref(address);
    }
    if (error) g_clear_error(&error);
    GVariant* enabled = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        timeoutMs, nullptr, &error);
    if (enabled) {
        GVariant* inner = nullptr;
        g_variant_get(enabled, "(v)", &inner);
        if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN))
            status.enabled = g_variant_get_boolean(inner);
        if (inner) g_variant_unref(inner);
        g_variant_unref(enabled);
    }
    if (error) g_clear_error(&error);
    g_object_unref(bus);
    return status;
}

bool enableAccessibilityBus(int timeoutMs) {
    GDBusConnection* bus = sessionBus();
    if (!bus) return false;
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    bool ok = r != nullptr;
    if (r) g_variant_unref(r);
    if (error) g_clear_error(&error);
    g_object_unref(bus);
    return ok;
}

std::string accessibilityHelp(const AccessibilityBusStatus& status) {
    if (status.granted()) return {};
    if (!status.sessionBus)
        return "Velmarin reads text fields through the accessibility bus, and no session D-Bus is running. "
               "Start "
               "Velmarin from inside your desktop session.";
    if (!status.reachable)
        return "Velmarin reads text fields through the accessibility bus (AT-SPI), and it is not available. "
               "Install the at-spi2-core package, then log out and back in.";
    return "Velmarin reads text fields through the accessibility bus, and accessibility is switched off. "
           "Turn on "
           "assistive technologies (for example: gsettings set org.gnome.desktop.interface "
           "toolkit-accessibility true, or busctl --user set-property org.a11y.Bus /org/a11y/bus "
           "org.a11y.Status IsEnabled b true), then restart the apps you want to write in: they check the "
           "setting when they start.";
}

} // namespace corvel::session
