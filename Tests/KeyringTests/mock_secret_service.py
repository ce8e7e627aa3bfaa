#!/usr/bin/python3
# A small Secret Service for the keyring tests: one "login" collection, also reachable as the
# "default" alias, plain sessions only, items kept in memory. Runs on the bus named by
# DBUS_SESSION_BUS_ADDRESS until it is terminated.
#
# Options make it a keyring that would ask the user: --locked (the collection is locked; unlocking
# it, or adding to it, needs a prompt), --no-default (no default collection; making one needs a
# prompt), --seed (our item is there already), --hang (no method ever answers). A prompt that is
# shown never completes, as one the user leaves open. --log FILE gets the name of every method
# called, one a line.
import argparse
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
SESSION = "org.freedesktop.Secret.Session"
PROPS = "org.freedesktop.DBus.Properties"
ROOT = "/org/freedesktop/secrets"
LOGIN = ROOT + "/collection/login"


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class NoSuchObject(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.NoSuchObject"


class IsLocked(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.IsLocked"


options = argparse.ArgumentParser()
options.add_argument("--locked", action="store_true")
options.add_argument("--no-default", action="store_true")
options.add_argument("--seed", action="store_true")
options.add_argument("--hang", action="store_true")
options.add_argument("--log")
options = options.parse_args()


def called(name):
    if options.log:
        with open(options.log, "a") as log:
            log.write(name + "\n")


def hang(name):
    """A method that never answers under --hang: returns True when it must not reply."""
    called(name)
    return options.hang


class Prompt(dbus.service.Object):
    PROMPT = "org.freedesktop.Secret.Prompt"

    @dbus.service.method(PROMPT, in_signature="s")
    def Prompt(self, window_id):
        called("Prompt")  # shown to the user, who never answers

    @dbus.service.method(PROMPT)
    def Dismiss(self):
        called("Dismiss")
        self.Completed(True, dbus.String("", variant_level=1))

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


def new_prompt(bus):
    store.prompts += 1
    path = ROOT + "/prompt/" + str(store.prompts)
    Prompt(bus, path)
    return dbus.ObjectPath(path)


class PropertiesObject(dbus.service.Object):
    interface = ""

    def properties(self):
        return {}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v", async_callbacks=("ok", "fail"))
    def Get(self, interface, name, ok, fail):
        if not hang("Get " + name):
            ok(self.properties()[name])

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties() if interface in ("", self.interface) else {}

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, interface, name, value):
        pass


class Session(dbus.service.Object):
    @dbus.service.method(SESSION)
    def Close(self):
        self.remove_from_connection()


class Item(PropertiesObject):
    interface = ITEM

    def __init__(self, bus, path, label, attributes, value, content_type):
        super().__init__(bus, path)
        self.path, self.label, self.attributes = path, label, dict(attributes)
        self.value, self.content_type = bytes(value), str(content_type)

    def properties(self):
        return {"Locked": dbus.Boolean(options.locked), "Label": dbus.String(self.label),
                "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
                "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}

    def secret(self, session):
        return (dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(self.value),
                dbus.String(self.content_type))

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        called("GetSecret")
        if options.locked:
            raise IsLocked("locked")
        return self.secret(session)

    @dbus.service.method(ITEM, in_signature="", out_signature="o")
    def Delete(self):
        store.items.pop(self.path, None)
        self.remove_from_connection()
        return dbus.ObjectPath("/")


class Collection(PropertiesObject):
    interface = COLLECTION

    def __init__(self, bus, path):
        super().__init__(bus, path)

    def properties(self):
        return {"Items": dbus.Array([dbus.ObjectPath(p) for p in store.items], signature="o"),
                "Label": dbus.String("Login"), "Locked": dbus.Boolean(options.locked),
                "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        called("CreateItem")
        if options.locked:
            return (dbus.ObjectPath("/"), new_prompt(self.connection))
        attributes = dict(properties.get("org.freedesktop.Secret.Item.Attributes", {}))
        label = str(properties.get("org.freedesktop.Secret.Item.Label", ""))
        if replace:
            for path, item in list(store.items.items()):
                if item.attributes == attributes:
                    item.label, item.value, item.content_type = label, bytes(secret[2]), str(secret[3])
                    return (dbus.ObjectPath(path), dbus.ObjectPath("/"))
        store.counter += 1
        path = LOGIN + "/" + str(store.counter)
        store.items[path] = Item(self.connection, path, label, attributes, secret[2], secret[3])
        return (dbus.ObjectPath(path), dbus.ObjectPath("/"))

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return dbus.Array(store.matching(attributes), signature="o")


class Service(PropertiesObject):
    interface = SERVICE

    def __init__(self, bus):
        super().__init__(bus, ROOT)
        self.items, self.counter, self.sessions, self.prompts = {}, 0, 0, 0

    def properties(self):
        return {"Collections": dbus.Array([dbus.ObjectPath(LOGIN)], signature="o")}

    def matching(self, attributes):
        wanted = dict(attributes)
        return [dbus.ObjectPath(p) for p, item in self.items.items()
                if all(item.attributes.get(k) == v for k, v in wanted.items())]

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo", async_callbacks=("ok", "fail"))
    def OpenSession(self, algorithm, value, ok, fail):
        if hang("OpenSession"):
            return
        if algorithm != "plain":
            fail(NotSupported("only plain sessions"))
            return
        self.sessions += 1
        path = ROOT + "/session/" + str(self.sessions)
        Session(self.connection, path)
        ok(dbus.String("", variant_level=1), dbus.ObjectPath(path))

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao", async_callbacks=("ok", "fail"))
    def SearchItems(self, attributes, ok, fail):
        if hang("SearchItems"):
            return
        found = dbus.Array(self.matching(attributes), signature="o")
        none = dbus.Array([], signature="o")
        ok(none, found) if options.locked else ok(found, none)

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        called("Unlock")
        if options.locked:
            return (dbus.Array([], signature="o"), new_prompt(self.connection))
        return (dbus.Array(objects, signature="o"), dbus.ObjectPath("/"))

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        called("GetSecrets")
        out = {}
        if options.locked:
            return dbus.Dictionary(out, signature="o(oayays)")
        for path in items:
            if str(path) in self.items:
                out[dbus.ObjectPath(path)] = self.items[str(path)].secret(session)
        return dbus.Dictionary(out, signature="o(oayays)")

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, properties, alias):
        called("CreateCollection")
        if options.no_default:
            return (dbus.ObjectPath("/"), new_prompt(self.connection))
        return (dbus.ObjectPath(LOGIN), dbus.ObjectPath("/"))

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        called("ReadAlias")
        return dbus.ObjectPath(LOGIN if name == "default" and not options.no_default else "/")


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
store = Service(bus)
# libsecret addresses the default collection by its alias path.
collections = [Collection(bus, LOGIN)]
if not options.no_default:
    collections.append(Collection(bus, ROOT + "/aliases/default"))
if options.seed:
    seeded = LOGIN + "/seeded"
    store.items[seeded] = Item(bus, seeded, "Velmarin personalization key",
                               {"xdg:schema": "com.corvel.app.Secret", "service": "com.corvel.app.personalization",
                                "account": "ywuoynee-znjz-d6"}, b"k" * 32, "application/octet-stream")
name = dbus.service.BusName("org.freedesktop.secrets", bus)
sys.stdout.write("ready\n")
sys.stdout.flush()
GLib.MainLoop().run()
