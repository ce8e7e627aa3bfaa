#include "InputKit/KeyMonitor.hpp"

#include "Platform/VirtualKeys.hpp"
#include "Support/Text.hpp"

#include <algorithm>

namespace corvel {

namespace {
constexpr size_t maxTextUtf16 = 8;
} // namespace

KeyMonitor::KeyMonitor(KeyEventTap& tap, MainQueue& queue) : tap_(tap), queue_(queue) {}

KeyMonitor::~KeyMonitor() {
    *alive_ = false;
    stop();
}

std::vector<SwallowableKey> KeyMonitor::defaultSwallowableKeys() {
    const uint64_t controlOption = modifier::control | modifier::option;
    return {{KeyCode::tab, 0},
            {KeyCode::escape, 0},
            {KeyCode::leftArrow, controlOption},
            {KeyCode::rightArrow, controlOption},
            {KeyCode::downArrow, controlOption},
            {KeyCode::upArrow, controlOption}};
}

void KeyMonitor::setSwallowableKeys(std::vector<SwallowableKey> keys) {
    swallowable_ = std::move(keys);
    if (started_) tap_.setSwallowableKeys(swallowable_);
}

void KeyMonitor::setSwallowableKeysWith(const std::vector<SwallowableKey>& extra) {
    std::vector<SwallowableKey> keys = defaultSwallowableKeys();
    keys.insert(keys.end(), extra.begin(), extra.end());
    if (keys != swallowable_) setSwallowableKeys(std::move(keys));
}

void KeyMonitor::holdUserKeys(bool hold) {
    tap_.setHoldingUserKeys(hold);
}

bool KeyMonitor::start() {
    if (started_ && tap_.isRunning()) return true;
    KeyEventTap::Handlers handlers;
    handlers.keyDown = [this](const KeyEvent& e) { return handleKey(e); };
    handlers.rightMouseDown = [this](Point p) { return handleRightClick(p); };
    // The only recovery: a tap the desktop switched off is switched on again at once.
    handlers.disabled = [this] { tap_.enable(); };
    tap_.setKeysNotDelivered([this](size_t count, const std::string& app) {
        std::weak_ptr<bool> alive = alive_;
        queue_.post([this, alive, count, app] {
            auto a = alive.lock();
            if (a && *a && onKeysNotDelivered) onKeysNotDelivered(count, app);
        });
    });
    tap_.setHandlers(std::move(handlers));
    tap_.setSwallowableKeys(swallowable_);
    if (!tap_.start()) {
        tap_.setHandlers({});
        tap_.setKeysNotDelivered({});
        return false;
    }
    started_ = true;
    return true;
}

void KeyMonitor::stop() {
    if (!started_) return;
    tap_.stop();
    tap_.setHandlers({});
    tap_.setKeysNotDelivered({});
    started_ = false;
}

TapDecision KeyMonitor::handleKey(const KeyEvent& event) {
    if (event.injected) return TapDecision::pass;
    const uint16_t code = event.keyCode;
    const uint64_t flags = event.flags;
    // A key outside the swallowable set reaches the app whatever the answer, so it is reported as
    // passed, with its text.
    // A key that cannot be swallowed now reaches the app whatever the answer. The decision is
    // final, and the report says which way it went, so the owner acts on that same decision.
    const bool canSwallow =
        event.canSwallow && std::any_of(swallowable_.begin(), swallowable_.end(),
                                        [&](const SwallowableKey& k) { return k.matches(code, flags); });
    const bool answer = shouldConsumeKeyDown && shouldConsumeKeyDown(code, flags);
    const bool consume = canSwallow && answer;
    if (onKeyDown) {
        // A swallowed key never pays for its text.
        std::string typed = consume ? std::string() : insertedText(event.characters, flags);
        std::weak_ptr<bool> alive = alive_;
        queue_.post([this, alive, code, flags, consume, typed = std::move(typed)] {
            auto a = alive.lock();
            if (a && *a && onKeyDown) onKeyDown(KeyReport{code, flags, typed, consume});
        });
    }
    return consume ? TapDecision::swallow : TapDecision::pass;
}

KeyMonitor::Notice KeyMonitor::keysNotDeliveredNotice(size_t count, const std::string& app) {
    const std::string keys = count == 1 ? "1 key" : std::to_string(count) + " keys";
    const std::string where = app.empty() ? "the window you were typing in" : app;
    return {keys + " not typed",
            keys + " you typed for " + where + (count == 1 ? " was" : " were") +
                " not typed: they waited behind a suggestion Velmarin was typing, and the focus moved to another "
                "window before they could follow it. Velmarin never types keys into another window than the "
                "one they were typed for. Type them again there."};
}

KeyMonitor::Notice KeyMonitor::NotDeliveredTally::add(size_t count, const std::string& app) {
    count_ += count;
    if (app.empty())
        unnamed_ = true;
    else if (std::find(apps_.begin(), apps_.end(), app) == apps_.end())
        apps_.push_back(app);
    // Keys for more than one program, or for one nobody could name among them: no name is right.
    const bool oneName = apps_.size() == 1 && !unnamed_;
    return keysNotDeliveredNotice(count_, oneName ? apps_.front() : std::string());
}

TapDecision KeyMonitor::handleRightClick(Point location) {
    if (!shouldConsumeRightMouseDown) return TapDecision::pass;
    return shouldConsumeRightMouseDown(location) ? TapDecision::swallow : TapDecision::pass;
}

bool KeyMonitor::isTypedCharacter(char32_t c) {
    return c >= 0x20 && c != 0x7F && !(c >= 0xF700 && c <= 0xF8FF);
}

std::string KeyMonitor::insertedText(std::string_view characters, uint64_t flags) {
    if (flags & (modifier::command | modifier::control)) return {};
    std::u32string kept;
    size_t units = 0;
    size_t i = 0;
    while (i < characters.size()) {
        char32_t c = text::nextScalar(characters, i);
        size_t width = c > 0xFFFF ? 2 : 1;
        // A scalar whose second half falls past the limit is left out rather than cut in two.
        if (units + width > maxTextUtf16) break;
        units += width;
        if (!isTypedCharacter(c)) return {};
        kept.push_back(c);
    }
    return text::fromScalars(kept);
}

} // namespace corvel
