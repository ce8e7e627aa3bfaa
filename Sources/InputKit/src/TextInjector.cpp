#include "InputKit/TextInjector.hpp"

#include "Platform/ScreenCoordinates.hpp"
#include "Platform/VirtualKeys.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvel {
namespace {

// How many graphemes of the deleted text, from its start, stand between `head` and `tail` in
// `got`; nothing when `got` is not made that way.
std::optional<size_t> graphemesLeft(const std::string& got, const std::string& head,
                                    const std::vector<std::string>& deleted, const std::string& tail) {
    if (got.size() < head.size() + tail.size() || !text::startsWith(got, head) || !text::endsWith(got, tail))
        return std::nullopt;
    const std::string_view middle = std::string_view(got).substr(head.size(), got.size() - head.size() - tail.size());
    std::string start;
    for (size_t k = 0; k <= deleted.size() && start.size() <= middle.size(); ++k) {
        if (middle == start) return k;
        if (k < deleted.size()) start += deleted[k];
    }
    return std::nullopt;
}

// How many graphemes at the end of `head` are missing in `got` (`head` less them, then `tail`),
// up to `limit`; nothing when `got` is not made that way.
std::optional<size_t> graphemesTakenFromHead(const std::string& got, const std::string& head, const std::string& tail,
                                             size_t limit) {
    if (limit == 0 || got.size() < tail.size() || !text::endsWith(got, tail)) return std::nullopt;
    const std::string kept = got.substr(0, got.size() - tail.size());
    if (kept.size() >= head.size() || !text::startsWith(head, kept)) return std::nullopt;
    const size_t taken = text::graphemeCount(std::string_view(head).substr(kept.size()));
    if (taken > limit || !text::isGraphemeBoundary(head, kept.size())) return std::nullopt;
    return taken;
}

} // namespace

std::optional<TextInjector::CommandKey> TextInjector::commandKey(uint16_t raw) {
    if (raw == static_cast<uint16_t>(CommandKey::undo)) return CommandKey::undo;
    return std::nullopt;
}

void TextInjector::insertUnicode(std::string_view value) {
    if (value.empty()) return;
    poster_.postCharacters(text::toScalars(value));
}

void TextInjector::replaceText(int64_t deleting, std::string_view value) {
    if (deleting > 0) {
        for (int64_t i = 0; i < deleting; ++i) {
            press(vk::deleteBackward);
            poster_.pause(pauseAfterDelete);
        }
        poster_.pause(pauseAfterLastDelete);
    }
    insertUnicode(value);
}

CheckedDeletion TextInjector::deleteChecked(const std::string& head, const std::string& deletedText,
                                            const std::string& tail,
                                            const std::function<std::optional<std::string>()>& read) {
    const std::vector<std::string> deleted = text::graphemes(deletedText);
    if (deleted.empty()) return CheckedDeletion::gone;
    replaceText(static_cast<int64_t>(deleted.size()), "");
    const std::string goal = head + tail;
    std::optional<std::string> last;
    int sameReads = 0;
    int rounds = 0;
    size_t resent = 0;
    auto retype = [&](const std::vector<std::string>& all, size_t from) {
        std::string typed;
        for (size_t i = from; i < all.size(); ++i)
            typed += all[i];
        insertUnicode(typed);
    };
    for (int reading = 0; reading < deletionReadBacks; ++reading) {
        if (reading > 0) poster_.pause(deletionReadBackInterval);
        const std::optional<std::string> got = read();
        if (!got) return CheckedDeletion::unverified;
        if (*got == goal) return CheckedDeletion::gone;
        sameReads = last == got ? sameReads + 1 : 0;
        last = got;
        // A field still taking in its keys reads differently from one read to the next.
        if (sameReads + 1 < stillReadsBeforeResend) continue;
        const std::optional<size_t> left = graphemesLeft(*got, head, deleted, tail);
        // Not one Backspace shows: a field that reads what it held a while ago looks the same as
        // one that dropped them all, and sending them again would delete more in the first.
        if (left == deleted.size() && resent == 0) return CheckedDeletion::unverified;
        if (left && *left > 0) {
            if (rounds == maxResendRounds) break;
            ++rounds;
            clog("input: " + std::to_string(*left) + " of " + std::to_string(deleted.size()) +
                 " Backspaces did not show; sending them again, paced");
            for (size_t i = 0; i < *left; ++i) {
                press(vk::deleteBackward);
                poster_.pause(pauseAfterResentDelete);
            }
            resent += *left;
            last.reset();
            continue;
        }
        // Backspaces that arrived late, after they had been sent again, took some of the text
        // before: it is typed back.
        if (auto taken = graphemesTakenFromHead(*got, head, tail, resent)) {
            const std::vector<std::string> headGraphemes = text::graphemes(head);
            clog("input: " + std::to_string(*taken) + " Backspaces came late and took as many characters "
                 "before the text; typing them back");
            retype(headGraphemes, headGraphemes.size() - *taken);
            resent -= *taken;
            last.reset();
            continue;
        }
        return CheckedDeletion::unexplained;
    }
    // The field never lost all of the text: what the Backspaces that took deleted goes back, once
    // the field stands still.
    if (last && sameReads > 0)
        if (auto left = graphemesLeft(*last, head, deleted, tail)) {
            retype(deleted, *left);
            return CheckedDeletion::restored;
        }
    return CheckedDeletion::unexplained;
}

void TextInjector::deleteForward(int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        press(vk::forwardDelete);
        poster_.pause(pauseAfterDelete);
    }
}

void TextInjector::selectByMouse(const Rect& rect) {
    // Rectangles come from other apps; one that is not finite would send the pointer anywhere.
    if (!isFinite(rect)) return;
    std::optional<Point> home = poster_.mouseLocation();
    const double y = rect.midY();
    const double startX = rect.minX() + 1;
    const double endX = std::max(rect.minX() + 1, rect.maxX() - 1);
    poster_.postMouse(MouseAction::leftDown, {startX, y});
    poster_.pause(pauseAfterDragStep);
    poster_.postMouse(MouseAction::leftDragged, {endX, y});
    poster_.pause(pauseAfterDragStep);
    poster_.postMouse(MouseAction::leftUp, {endX, y});
    poster_.pause(pauseAfterDragEnd);
    if (home) poster_.warpMouse(*home);
}

void TextInjector::clickAt(Point point) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) return;
    std::optional<Point> home = poster_.mouseLocation();
    poster_.postMouse(MouseAction::leftDown, point);
    poster_.pause(pauseAfterClickDown);
    poster_.postMouse(MouseAction::leftUp, point);
    poster_.pause(pauseAfterClickUp);
    if (home) poster_.warpMouse(*home);
}

void TextInjector::moveCaret(int64_t delta) {
    if (delta == 0) return;
    const uint16_t key = delta < 0 ? vk::leftArrow : vk::rightArrow;
    // Clamp before taking the magnitude: the magnitude of the most negative count does not exist.
    const int64_t presses = std::clamp(delta, -maxCaretPresses, maxCaretPresses);
    const int64_t count = presses < 0 ? -presses : presses;
    const bool paced = delta > unpacedCaretPresses || delta < -unpacedCaretPresses;
    for (int64_t i = 0; i < count; ++i) {
        press(key);
        if (paced) poster_.pause(pauseAfterArrow);
    }
}

void TextInjector::pressCommand(CommandKey key) {
    press(static_cast<uint16_t>(key), modifier::command);
}

} // namespace corvel
