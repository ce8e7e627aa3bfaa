#include "Prediction/SuggestionReplayCache.hpp"

#include "GraphemeWalk.hpp"
#include "Prediction/PrefixWindow.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>

namespace corvel {

SuggestionReplayCache::Key::Key(const TextContext& context, const PromptBuilder::Instructions& instructions)
    // The ends next to the caret: a suggestion depends on no more of the text than these, and a
    // long document's key costs no more than a short one's.
    : prefix(text::nfd(PrefixWindow::nearCaret(context.prefix()))),
      suffix(text::nfd(grapheme_walk::headCharacters(context.suffix(), PrefixWindow::characters))),
      appBundleID(context.appBundleID() ? std::optional<std::string>(text::nfd(*context.appBundleID()))
                                        : std::nullopt),
      fieldKind(context.fieldKind()), instructions(instructions) {}

bool SuggestionReplayCache::Key::operator==(const Key& o) const {
    return fieldKind == o.fieldKind && prefix == o.prefix && suffix == o.suffix &&
           appBundleID == o.appBundleID && instructions == o.instructions;
}

SuggestionReplayCache::SuggestionReplayCache(const Clock& clock, double timeToLive, int64_t capacity)
    : clock_(&clock), timeToLive_(std::isnan(timeToLive) || timeToLive < 0 ? 0 : timeToLive),
      capacity_(std::max<int64_t>(capacity, 1)) {}

void SuggestionReplayCache::removeExpired(double now) {
    std::erase_if(entries_, [&](const Entry& e) { return now - e.lastUsed >= timeToLive_; });
}

size_t SuggestionReplayCache::find(const Key& key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    return static_cast<size_t>(it - entries_.begin());
}

std::optional<Suggestion> SuggestionReplayCache::suggestion(const TextContext& context,
                                                            const PromptBuilder::Instructions& instructions) {
    const double now = clock_->now();
    removeExpired(now);
    size_t at = find(Key(context, instructions));
    if (at == entries_.size()) return std::nullopt;
    Entry entry = std::move(entries_[at]);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    entry.lastUsed = now;
    entries_.push_back(std::move(entry));
    return entries_.back().suggestion;
}

void SuggestionReplayCache::store(const Suggestion& suggestion, const TextContext& context,
                                  const PromptBuilder::Instructions& instructions, bool authoritative) {
    if (suggestion.text().empty()) return;
    const double now = clock_->now();
    removeExpired(now);
    Key key(context, instructions);
    size_t at = find(key);
    if (at < entries_.size()) {
        Entry entry = std::move(entries_[at]);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
        if (authoritative ||
            text::graphemeCount(suggestion.text()) >= text::graphemeCount(entry.suggestion.text()))
            entry.suggestion = suggestion;
        entry.lastUsed = now;
        entries_.push_back(std::move(entry));
        return;
    }
    entries_.push_back(Entry{std::move(key), suggestion, now});
    const auto limit = static_cast<size_t>(capacity_);
    if (entries_.size() > limit)
        entries_.erase(entries_.begin(),
                       entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - limit));
}

void SuggestionReplayCache::remove(const TextContext& context,
                                   const PromptBuilder::Instructions& instructions) {
    Key key(context, instructions);
    std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
}

void SuggestionReplayCache::removeAll() {
    entries_.clear();
}

} // namespace corvel
