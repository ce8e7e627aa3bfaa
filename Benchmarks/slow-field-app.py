#!/usr/bin/python3
# A GTK 3 text view that takes 30-200 ms over every key press (a slow app), for
# Benchmarks/SlowAppHoldBench. Each press is written to the log file named first as
# "<X server time of the event> <key name> <monotonic clock at its receipt, ms> <the app's pause
# over it, ms>", before the pause.
#   slow-field-app.py LOG [SEED]
import random
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

log = open(sys.argv[1], "w", buffering=1)
pause = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 7)


def on_key(_widget, event):
    received = time.monotonic() * 1000
    wait = pause.uniform(0.03, 0.2)
    log.write(f"{event.time} {Gdk.keyval_name(event.keyval)} {received:.1f} {wait * 1000:.1f}\n")
    time.sleep(wait)
    return False


window = Gtk.Window(title="Velmarin slow field")
view = Gtk.TextView()
view.connect("key-press-event", on_key)
window.add(view)
window.set_default_size(700, 300)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
