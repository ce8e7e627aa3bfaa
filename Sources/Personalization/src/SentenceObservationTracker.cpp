// Attribution of finished sentences to typing, accepted suggestions, or neither. Texts are kept
// in composed form so that comparisons hold under canonical equivalence.
#include "Personalization/SentenceObservationTracker.hpp"

#include "Support/Text.hpp"

#include <algorithm>

namespace corvel {
namespace {

bool isSentenceEnd(std::string_view character) {
    return character == "." || character == "!" || character == "?" || character == "\n";
}

std::vector<std::string> characters(const std::string& s) { return text::graphemes(s); }

} // namespace

bool SentenceObservationTracker::Observation::operator==(const Observation& other) const {
    return origin == other.origin && text::canonicallyEqual(text, other.text);
}

void SentenceObservationTracker::reset() {
    confirmedPrefix_.reset();
    confirmedAppBundleID_.reset();
    currentSentence_.clear();
    pendingMutations_.clear();
}

void SentenceObservationTracker::forgetField() {
    confirmedPrefix_.reset();
    confirmedAppBundleID_.reset();
    currentSentence_.clear();
}

void SentenceObservationTracker::expectAppend(const std::string& input, Origin origin) {
    if (input.empty()) return;
    const std::string added = text::nfc(input);
    if (!pendingMutations_.empty()) {
        if (auto* last = std::get_if<Append>(&pendingMutations_.back()); last && last->origin == origin) {
            last->text = text::nfc(last->text + added);
            return;
        }
    }
    pendingMutations_.push_back(Append{added, origin});
}

void SentenceObservationTracker::expectReplacement(int64_t count, const std::string& input, Origin origin) {
    if (count <= 0 && input.empty()) return;
    pendingMutations_.push_back(ReplaceSuffix{std::max<int64_t>(count, 0), text::nfc(input), origin});
}

void SentenceObservationTracker::establishBaseline(const std::string& baseline) {
    confirmedPrefix_ = baseline;
    currentSentence_.clear();
    // Only the unfinished sentence at the end is needed: walk back to the last sentence end
    // rather than segmenting the whole field on every pass.
    size_t end = baseline.size();
    while (end > 0) {
        const size_t start = text::graphemeBoundaryAtOrBefore(baseline, end - 1);
        const std::string_view character = std::string_view(baseline).substr(start, end - start);
        if (isSentenceEnd(character)) break;
        currentSentence_.push_back({std::string(character), Origin::unattributed});
        end = start;
    }
    std::reverse(currentSentence_.begin(), currentSentence_.end());
    // Spaces and line breaks after the last sentence end are no part of the next sentence (it is
    // trimmed): a sentence typed after them was still seen arriving whole.
    if (std::all_of(currentSentence_.begin(), currentSentence_.end(),
                    [](const SourcedCharacter& c) { return text::trimmed(c.character).empty(); }))
        currentSentence_.clear();
}

std::optional<std::string> SentenceObservationTracker::expectedText(const std::string& from) const {
    std::string result = from;
    for (const Mutation& mutation : pendingMutations_) {
        if (const auto* append = std::get_if<Append>(&mutation)) {
            result += append->text;
            continue;
        }
        const auto& replace = std::get<ReplaceSuffix>(mutation);
        const size_t length = text::graphemeCount(result);
        if (static_cast<int64_t>(length) < replace.count) return std::nullopt;
        result = text::prefixGraphemes(result, length - static_cast<size_t>(replace.count)) + replace.text;
    }
    return text::nfc(result);
}

std::optional<std::string> SentenceObservationTracker::inferredBaseline(const std::string& prefix) const {
    if (pendingMutations_.empty()) return std::nullopt;
    std::string joined;
    for (const Mutation& mutation : pendingMutations_) {
        const auto* append = std::get_if<Append>(&mutation);
        if (!append) return std::nullopt;
        joined += append->text;
    }
    if (!text::endsWith(prefix, joined)) return std::nullopt;
    return prefix.substr(0, prefix.size() - joined.size());
}

void SentenceObservationTracker::appendCharacters(const std::string& added, Origin origin,
                                                  std::vector<Observation>& out) {
    for (const std::string& character : characters(added)) {
        currentSentence_.push_back({character, origin});
        if (!isSentenceEnd(character)) continue;
        std::string sentence;
        bool anyUnattributed = false, allTyped = true, allAccepted = true;
        for (const auto& sourced : currentSentence_) {
            sentence += sourced.character;
            anyUnattributed |= sourced.origin == Origin::unattributed || sourced.origin == Origin::legacy;
            allTyped &= sourced.origin == Origin::userAuthored;
            allAccepted &= sourced.origin == Origin::acceptedSuggestion;
        }
        currentSentence_.clear();
        std::string trimmed = text::trimmed(sentence);
        if (trimmed.empty()) continue;
        const Origin resolved = anyUnattributed ? Origin::unattributed
                                : allTyped      ? Origin::userAuthored
                                : allAccepted   ? Origin::acceptedSuggestion
                                                : Origin::mixed;
        out.push_back({std::move(trimmed), resolved});
    }
}

std::vector<SentenceObservationTracker::Observation>
SentenceObservationTracker::observe(const std::string& input, const std::optional<std::string>& appBundleID) {
    const std::string prefix = text::nfc(input);
    const bool sameApp = confirmedPrefix_ && confirmedAppBundleID_ == appBundleID;
    if (confirmedPrefix_ && !sameApp) {
        confirmedPrefix_.reset();
        currentSentence_.clear();
    }
    if (!sameApp) {
        confirmedAppBundleID_ = appBundleID;
        const auto inferred = inferredBaseline(prefix);
        if (!inferred) {
            establishBaseline(prefix);
            pendingMutations_.clear();
            return {};
        }
        establishBaseline(*inferred);
    }
    if (pendingMutations_.empty()) {
        if (prefix != *confirmedPrefix_) establishBaseline(prefix);
        return {};
    }
    const auto expected = expectedText(*confirmedPrefix_);
    if (!expected) {
        establishBaseline(prefix);
        pendingMutations_.clear();
        return {};
    }
    if (prefix == *confirmedPrefix_) return {};
    // The field is read while keys are on their way, and the key reports come by another road:
    // the field may show all the announced changes followed by keys not reported yet (confirmed up
    // to the announcements; the rest is confirmed once reported), or only the first of the
    // announced characters (the rest stays announced).
    std::string confirmed = prefix;
    if (prefix != *expected) {
        if (text::startsWith(prefix, *expected) && text::isGraphemeBoundary(prefix, expected->size())) {
            confirmed = *expected;
        } else if (auto landed = applyLandedStart(prefix)) {
            return *landed;
        } else {
            establishBaseline(prefix);
            pendingMutations_.clear();
            return {};
        }
    }
    auto observations = applyPending();
    if (!observations) {
        establishBaseline(prefix);
        pendingMutations_.clear();
        return {};
    }
    confirmedPrefix_ = std::move(confirmed);
    return std::move(*observations);
}

std::optional<std::vector<SentenceObservationTracker::Observation>> SentenceObservationTracker::applyPending() {
    std::vector<Observation> observations;
    for (const Mutation& mutation : pendingMutations_) {
        if (const auto* append = std::get_if<Append>(&mutation)) {
            appendCharacters(append->text, append->origin, observations);
            continue;
        }
        const auto& replace = std::get<ReplaceSuffix>(mutation);
        if (static_cast<int64_t>(currentSentence_.size()) < replace.count) return std::nullopt;
        currentSentence_.resize(currentSentence_.size() - static_cast<size_t>(replace.count));
        appendCharacters(replace.text, replace.origin, observations);
    }
    pendingMutations_.clear();
    return observations;
}

std::optional<std::vector<SentenceObservationTracker::Observation>>
SentenceObservationTracker::applyLandedStart(const std::string& prefix) {
    const std::string& confirmed = *confirmedPrefix_;
    if (!text::startsWith(prefix, confirmed) || !text::isGraphemeBoundary(prefix, confirmed.size())) return std::nullopt;
    std::string announced;
    for (const Mutation& mutation : pendingMutations_) {
        const auto* append = std::get_if<Append>(&mutation);
        if (!append) return std::nullopt;
        announced += append->text;
    }
    const std::string_view landed = std::string_view(prefix).substr(confirmed.size());
    if (landed.size() >= announced.size() || !text::startsWith(announced, landed) ||
        !text::isGraphemeBoundary(announced, landed.size()))
        return std::nullopt;
    std::vector<Observation> observations;
    size_t left = landed.size();
    while (left > 0) {
        auto& append = std::get<Append>(pendingMutations_.front());
        if (append.text.size() > left) {
            appendCharacters(append.text.substr(0, left), append.origin, observations);
            append.text.erase(0, left);
            break;
        }
        left -= append.text.size();
        appendCharacters(append.text, append.origin, observations);
        pendingMutations_.erase(pendingMutations_.begin());
    }
    confirmedPrefix_ = prefix;
    return observations;
}

} // namespace corvel
