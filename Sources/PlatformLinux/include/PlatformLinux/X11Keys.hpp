// Translation between the program's virtual key codes and modifier flags and X11 keysyms and
// modifier masks. Option is Alt (Mod1) and Command is Super (Mod4) when observed; a synthetic
// Command chord is sent as Control.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvel::x11keys {

// The keysym a virtual key types unshifted on a US layout (letters lower-case); nothing for codes
// with no X11 counterpart.
std::optional<uint32_t> keysymForVirtualKey(uint16_t keyCode);
// The virtual key whose unshifted keysym is `keysym` (upper-case letters map to their key).
std::optional<uint16_t> virtualKeyForKeysym(uint32_t keysym);

// X modifier masks (ShiftMask, LockMask, ControlMask, Mod1Mask, Mod4Mask) to flags, and back
// (Command becomes Control when `commandAsControl`).
uint64_t flagsForState(unsigned int state);
unsigned int stateForFlags(uint64_t flags, bool commandAsControl);

// The keysym that types a Unicode scalar when mapped to a key: Latin-1 keysyms below 0x100,
// 0x01000000 | scalar above.
uint32_t keysymForScalar(char32_t scalar);

// The text a keysym types (control characters for Tab, Return, BackSpace, Escape, Delete); empty
// when it types nothing.
std::string textForKeysym(uint32_t keysym);

} // namespace corvel::x11keys
