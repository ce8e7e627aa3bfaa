#include "PlatformLinux/X11Keys.hpp"

#include "Platform/VirtualKeys.hpp"
#include "Support/Text.hpp"

#include <X11/X.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <utility>

namespace corvel::x11keys {
namespace {

struct Pair {
    uint16_t vk;
    uint32_t keysym;
};

constexpr std::array keyTable = {
    Pair{vk::a, XK_a},
    Pair{vk::b, XK_b},
    Pair{vk::c, XK_c},
    Pair{vk::d, XK_d},
    Pair{vk::e, XK_e},
    Pair{vk::f, XK_f},
    Pair{vk::g, XK_g},
    Pair{vk::h, XK_h},
    Pair{vk::i, XK_i},
    Pair{vk::j, XK_j},
    Pair{vk::k, XK_k},
    Pair{vk::l, XK_l},
    Pair{vk::m, XK_m},
    Pair{vk::n, XK_n},
    Pair{vk::o, XK_o},
    Pair{vk::p, XK_p},
    Pair{vk::q, XK_q},
    Pair{vk::r, XK_r},
    Pair{vk::s, XK_s},
    Pair{vk::t, XK_t},
    Pair{vk::u, XK_u},
    Pair{vk::v, XK_v},
    Pair{vk::w, XK_w},
    Pair{vk::x, XK_x},
    Pair{vk::y, XK_y},
    Pair{vk::z, XK_z},
    Pair{vk::digit0, XK_0},
    Pair{vk::digit1, XK_1},
    Pair{vk::digit2, XK_2},
    Pair{vk::digit3, XK_3},
    Pair{vk::digit4, XK_4},
    Pair{vk::digit5, XK_5},
    Pair{vk::digit6, XK_6},
    Pair{vk::digit7, XK_7},
    Pair{vk::digit8, XK_8},
    Pair{vk::digit9, XK_9},
    Pair{vk::equal, XK_equal},
    Pair{vk::minus, XK_minus},
    Pair{vk::rightBracket, XK_bracketright},
    Pair{vk::leftBracket, XK_bracketleft},
    Pair{vk::quote, XK_apostrophe},
    Pair{vk::semicolon, XK_semicolon},
    Pair{vk::backslash, XK_backslash},
    Pair{vk::comma, XK_comma},
    Pair{vk::slash, XK_slash},
    Pair{vk::period, XK_period},
    Pair{vk::grave, XK_grave},
    Pair{vk::returnKey, XK_Return},
    Pair{vk::tab, XK_Tab},
    Pair{vk::space, XK_space},
    Pair{vk::deleteBackward, XK_BackSpace},
    Pair{vk::escape, XK_Escape},
    Pair{vk::forwardDelete, XK_Delete},
    Pair{vk::command, XK_Super_L},
    Pair{vk::shift, XK_Shift_L},
    Pair{vk::capsLock, XK_Caps_Lock},
    Pair{vk::option, XK_Alt_L},
    Pair{vk::control, XK_Control_L},
    Pair{vk::rightShift, XK_Shift_R},
    Pair{vk::rightOption, XK_Alt_R},
    Pair{vk::rightControl, XK_Control_R},
    Pair{vk::keypadDecimal, XK_KP_Decimal},
    Pair{vk::keypadMultiply, XK_KP_Multiply},
    Pair{vk::keypadPlus, XK_KP_Add},
    Pair{vk::keypadClear, XK_Clear},
    Pair{vk::keypadDivide, XK_KP_Divide},
    Pair{vk::keypadEnter, XK_KP_Enter},
    Pair{vk::keypadMinus, XK_KP_Subtract},
    Pair{vk::keypadEquals, XK_KP_Equal},
    Pair{vk::keypad0, XK_KP_0},
    Pair{vk::keypad1, XK_KP_1},
    Pair{vk::keypad2, XK_KP_2},
    Pair{vk::keypad3, XK_KP_3},
    Pair{vk::keypad4, XK_KP_4},
    Pair{vk::keypad5, XK_KP_5},
    Pair{vk::keypad6, XK_KP_6},
    Pair{vk::keypad7, XK_KP_7},
    Pair{vk::keypad8, XK_KP_8},
    Pair{vk::keypad9, XK_KP_9},
    Pair{vk::f1, XK_F1},
    Pair{vk::f2, XK_F2},
    Pair{vk::f3, XK_F3},
    Pair{vk::f4, XK_F4},
    Pair{vk::f5, XK_F5},
    Pair{vk::f6, XK_F6},
    Pair{vk::f7, XK_F7},
    Pair{vk::f8, XK_F8},
    Pair{vk::f9, XK_F9},
    Pair{vk::f10, XK_F10},
    Pair{vk::f11, XK_F11},
    Pair{vk::f12, XK_F12},
    Pair{vk::f13, XK_F13},
    Pair{vk::f14, XK_F14},
    Pair{vk::f15, XK_F15},
    Pair{vk::f16, XK_F16},
    Pair{vk::help, XK_Help},
    Pair{vk::home, XK_Home},
    Pair{vk::pageUp, XK_Page_Up},
    Pair{vk::end, XK_End},
    Pair{vk::pageDown, XK_Page_Down},
    Pair{vk::leftArrow, XK_Left},
    Pair{vk::rightArrow, XK_Right},
    Pair{vk::downArrow, XK_Down},
    Pair{vk::upArrow, XK_Up},
};

} // namespace

std::optional<uint32_t> keysymForVirtualKey(uint16_t keyCode) {
    for (const auto& p : keyTable)
        if (p.vk == keyCode) return p.keysym;
    return std::nullopt;
}

std::optional<uint16_t> virtualKeyForKeysym(uint32_t keysym) {
    if (keysym >= XK_A && keysym <= XK_Z) keysym = keysym - XK_A + XK_a;
    // Shifted forms that share a key on a US layout, and the second Tab keysym.
    switch (keysym) {
    case XK_ISO_Left_Tab:
        keysym = XK_Tab;
        break;
    case XK_Meta_L:
        keysym = XK_Alt_L;
        break;
    case XK_Super_R:
        keysym = XK_Super_L;
        break;
    default:
        break;
    }
    for (const auto& p : keyTable)
        if (p.keysym == keysym) return p.vk;
    return std::nullopt;
}

uint64_t flagsForState(unsigned int state) {
    uint64_t flags = 0;
    if (state & ShiftMask) flags |= modifier::shift;
    if (state & LockMask) flags |= modifier::capsLock;
    if (state & ControlMask) flags |= modifier::control;
    if (state & Mod1Mask) flags |= modifier::option;
    if (state & Mod4Mask) flags |= modifier::command;
    return flags;
}

unsigned int stateForFlags(uint64_t flags, bool commandAsControl) {
    unsigned int state = 0;
    if (flags & modifier::shift) state |= ShiftMask;
    if (flags & modifier::capsLock) state |= LockMask;
    if (flags & modifier::control) state |= ControlMask;
    if (flags & modifier::option) state |= Mod1Mask;
    if (flags & modifier::command) state |= commandAsControl ? ControlMask : Mod4Mask;
    return state;
}

uint32_t keysymForScalar(char32_t scalar) {
    if ((scalar >= 0x20 && scalar <= 0x7e) || (scalar >= 0xa0 && scalar <= 0xff)) return scalar;
    return 0x01000000u | static_cast<uint32_t>(scalar);
}

std::string textForKeysym(uint32_t keysym) {
    switch (keysym) {
    case XK_Tab:
    case XK_ISO_Left_Tab:
        return "\t";
    case XK_Return:
    case XK_KP_Enter:
        return "\r";
    case XK_BackSpace:
        return "\x08";
    case XK_Escape:
        return "\x1b";
    case XK_Delete:
        return "\x7f";
    default:
        break;
    }
    const uint32_t scalar = xkb_keysym_to_utf32(keysym);
    if (scalar == 0 || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return {};
    return text::fromScalar(static_cast<char32_t>(scalar));
}

} // namespace corvel::x11keys
