#include "Platform/SimulatedKeyTap.hpp"

#include "Platform/VirtualKeys.hpp"
#include "Support/Text.hpp"

#include <algorithm>

namespace corvel {
namespace {

// ANSI key codes of the letters a..z, for simulated typing.
constexpr uint16_t letterKeys[26] = {vk::a, vk::b, vk::c, vk::d, vk::e, vk::f, vk::g, vk::h, vk::i,
                                     vk::j, vk::k, vk::l, vk::m, vk::n, vk::o, vk::p, vk::q, vk::r,
                                     vk::s, vk::t, vk::u, vk::v, vk::w, vk::x, vk::y, vk::z};

bool isTypedScalar(char32_t c) {
    return c >= 0x20 && c != 0x7F && !(c >= 0xF700 && c <= 0xF8FF);
}

// UTF-16 offset of the grapheme boundary before / after a UTF-16 offset.
int64_t previousBoundary(const std::string& s, int64_t utf16) {
    size_t byte = text::byteOffsetForUtf16(s, utf16);
    if (byte == 0) return 0;
    size_t prev = text::graphemeBoundaryAtOrBefore(s, byte - 1);
    return static_cast<int64_t>(text::utf16OffsetForByte(s, prev));
}

int64_t nextBoundary(const std::string& s, int64_t utf16) {
    size_t byte = text::byteOffsetForUtf16(s, utf16);
    for (size_t b : text::graphemeBoundaries(s))
        if (b > byte) return static_cast<int64_t>(text::utf16OffsetForByte(s, b));
    return static_cast<int64_t>(text::utf16Length(s));
}

} // namespace

SimulatedKeyTap::SimulatedKeyTap(SimulatedDesktop* desktop) : desktop_(desktop) {}

void SimulatedKeyTap::setHandlers(Handlers handlers) {
    handlers_ = std::move(handlers);
}

void SimulatedKeyTap::setSwallowableKeys(std::vector<SwallowableKey> keys) {
    swallowable_ = std::move(keys);
}

bool SimulatedKeyTap::start() {
    if (running_) return true;
    if (refusesStart_) return false;
    running_ = true;
    enabled_ = true;
    ++startsAccepted_;
    return true;
}

void SimulatedKeyTap::stop() {
    running_ = false;
}

void SimulatedKeyTap::enable() {
    if (running_) enabled_ = true;
}

void SimulatedKeyTap::disableByDesktop() {
    if (!running_ || !enabled_) return;
    enabled_ = false;
    if (handlers_.disabled) handlers_.disabled();
}

bool SimulatedKeyTap::press(uint16_t keyCode, uint64_t flags, std::string characters) {
    return deliver(KeyEvent{keyCode, flags, std::move(characters), false});
}

int SimulatedKeyTap::typeText(std::string_view typed) {
    int reached = 0;
    size_t i = 0;
    while (i < typed.size()) {
        char32_t c = text::nextScalar(typed, i);
        uint16_t code = 0;
        uint64_t flags = 0;
        if (c >= U'a' && c <= U'z')
            code = letterKeys[c - U'a'];
        else if (c >= U'A' && c <= U'Z')
            code = letterKeys[c - U'A'], flags = modifier::shift;
        else if (c == U' ')
            code = vk::space;
        else if (c == U'\n')
            code = vk::returnKey;
        reached += press(code, flags, text::fromScalar(c)) ? 1 : 0;
    }
    return reached;
}

bool SimulatedKeyTap::rightClick(Point point) {
    if (isEnabled() && handlers_.rightMouseDown && handlers_.rightMouseDown(point) == TapDecision::swallow)
        return false;
    deliveredClicks_.push_back(point);
    return true;
}

bool SimulatedKeyTap::deliverInjected(KeyEvent event) {
    event.injected = true;
    return deliver(event);
}

void SimulatedKeyTap::setHoldingUserKeys(bool hold) {
    if (hold == holding_) return;
    holding_ = hold;
    const bool focusMoved = focusMoved_;
    focusMoved_ = false;
    if (hold) return;
    // Keys kept for a window that lost the focus are dropped, and the handlers told how many.
    if (focusMoved && !kept_.empty()) {
        const size_t dropped = kept_.size();
        kept_.clear();
        if (keysNotDelivered_) keysNotDelivered_(dropped, {});
    }
    // In the order pressed; a handler that starts a new hold keeps the rest back again.
    while (!kept_.empty() && !holding_) {
        KeyEvent next = kept_.front();
        kept_.erase(kept_.begin());
        deliver(next);
    }
}

void SimulatedKeyTap::lapseHold() {
    if (!holding_) return;
    ++lapsed_;
    setHoldingUserKeys(false);
}

bool SimulatedKeyTap::deliver(const KeyEvent& event) {
    if (holding_ && !event.injected) {
        kept_.push_back(event);
        return false;
    }
    if (isEnabled() && handlers_.keyDown) {
        ++keyCalls_;
        if (handlers_.keyDown(event) == TapDecision::swallow) {
            bool honoured =
                std::any_of(swallowable_.begin(), swallowable_.end(),
                            [&](const SwallowableKey& k) { return k.matches(event.keyCode, event.flags); });
            if (honoured) return false;
            ++unhonoured_;
        }
    }
    delivered_.push_back(event);
    if (desktop_) applyToFocusedField(*desktop_, event);
    return true;
}

void SimulatedKeyTap::applyToFocusedField(SimulatedDesktop& desktop, const KeyEvent& event) {
    auto field = desktop.focusedNode();
    if (!field) return;
    if (event.flags & (modifier::command | modifier::control)) return;
    if (!desktop.takesKey(field, event.keyCode, event.injected)) return;
    std::string value = desktop.text(field);
    TextRange sel = desktop.selection(field);
    switch (event.keyCode) {
    case vk::deleteBackward:
        if (sel.length > 0)
            desktop.editAsTyping(field, sel, "");
        else if (sel.location > 0) {
            int64_t from = previousBoundary(value, sel.location);
            desktop.editAsTyping(field, {from, sel.location - from}, "");
        }
        return;
    case vk::forwardDelete:
        if (sel.length > 0)
            desktop.editAsTyping(field, sel, "");
        else {
            int64_t to = nextBoundary(value, sel.location);
            if (to > sel.location) desktop.editAsTyping(field, {sel.location, to - sel.location}, "");
        }
        return;
    case vk::leftArrow:
        desktop.setSelection(field,
                             {sel.length > 0 ? sel.location : previousBoundary(value, sel.location), 0});
        return;
    case vk::rightArrow:
        desktop.setSelection(field, {sel.length > 0 ? sel.end() : nextBoundary(value, sel.location), 0});
        return;
    case vk::returnKey:
        desktop.typeText(field, "\n");
        return;
    case vk::tab:
    case vk::escape:
        return;
    default:
        break;
    }
    if (event.characters.empty()) return;
    // Our own characters are typed whatever they are (a line feed in accepted text, say).
    if (event.injected && event.keyCode == 0) {
        desktop.typeText(field, event.characters);
        return;
    }
    std::u32string scalars = text::toScalars(event.characters);
    if (!std::all_of(scalars.begin(), scalars.end(), isTypedScalar)) return;
    desktop.typeText(field, event.characters);
}

} // namespace corvel
