// A second XInput master keyboard and pointer standing in for the user's own, typing through its
// own XTest device (the program takes the core XTest device's keys as its own injector's).
#pragma once

#include "CoreModel/Geometry.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace corvel::testsupport {

class UserKeyboard {
  public:
    UserKeyboard() {
        d_ = XOpenDisplay(nullptr);
        if (!d_) return;
        XIAddMasterInfo add{};
        add.type = XIAddMaster;
        add.name = const_cast<char*>("velmarin-e2e");
        add.send_core = True;
        add.enable = True;
        XIChangeHierarchy(d_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
        XSync(d_, False);
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(d_, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            std::string name = devices[i].name;
            if (name == "velmarin-e2e pointer") pointer_ = devices[i].deviceid;
            if (name == "velmarin-e2e keyboard") keyboard_ = devices[i].deviceid;
        }
        XIFreeDeviceInfo(devices);
        if (pointer_ > 0) XISetClientPointer(d_, None, pointer_);
        XSync(d_, False);
    }
    ~UserKeyboard() {
        if (!d_) return;
        if (keyboard_ > 0) {
            XIRemoveMasterInfo remove{};
            remove.type = XIRemoveMaster;
            remove.deviceid = keyboard_;
            remove.return_mode = XIFloating;
            XIChangeHierarchy(d_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
            XSync(d_, False);
        }
        XCloseDisplay(d_);
    }
    bool ready() const { return d_ && pointer_ > 0 && keyboard_ > 0; }

    void focus(Window w, const Rect& frame) {
        XTestFakeMotionEvent(d_, -1, static_cast<int>(frame.x + frame.width / 2), static_cast<int>(frame.y + frame.height / 2),
                             CurrentTime);
        XISetFocus(d_, keyboard_, w, CurrentTime);
        XSync(d_, False);
    }

    void key(KeySym sym, bool shift = false) {
        const KeyCode code = XKeysymToKeycode(d_, sym);
        const KeyCode shiftCode = XKeysymToKeycode(d_, XK_Shift_L);
        if (shift) XTestFakeKeyEvent(d_, shiftCode, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        if (shift) XTestFakeKeyEvent(d_, shiftCode, False, CurrentTime);
        XSync(d_, False);
    }

    void click(Point at, unsigned int button = 1) {
        XTestFakeMotionEvent(d_, -1, static_cast<int>(at.x), static_cast<int>(at.y), CurrentTime);
        XTestFakeButtonEvent(d_, button, True, CurrentTime);
        XTestFakeButtonEvent(d_, button, False, CurrentTime);
        XSync(d_, False);
    }

    void type(std::string_view text) {
        for (char c : text) {
            if (c == ' ') key(XK_space);
            else key(XStringToKeysym(std::string(1, static_cast<char>(std::tolower(c))).c_str()), std::isupper(c));
            std::this_thread::sleep_for(std::chrono::milliseconds(90));
        }
    }

  private:
    Display* d_ = nullptr;
    int pointer_ = -1, keyboard_ = -1;
};

} // namespace corvel::testsupport
