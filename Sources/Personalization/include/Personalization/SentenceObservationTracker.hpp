// Decides, character by character, who wrote the sentence being written in the focused field:
// the user by typing, an accepted suggestion, or neither as far as it saw. The coordinator
// announces every change it makes or sees at the caret and shows the tracker the field's text
// before the caret after each read; matching announcements yield the sentences they completed.
#pragma once

#include "Personalization/Personalizer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvel {

class SentenceObservationTracker {
  public:
    using Origin = Personalizer::Origin;

    // A completed sentence: trimmed, its closing mark kept unless it was a line feed.
    struct Observation {
        std::string text;
        Origin origin = Origin::unattributed;
        bool operator==(const Observation& other) const;
    };

    SentenceObservationTracker() = default;

    // Forgets everything (Delete, keys that insert no text).
    void reset();
    // Forgets the field but keeps the announcements not seen yet (focus changes): the news of a
    // change of field can come after keys typed into the new one, and those keys stay the user's.
    // The next observation takes its baseline from the field, less the announced text at its end.
    void forgetField();
    // Text about to be added at the caret (empty text is ignored).
    void expectAppend(const std::string& text, Origin origin);
    // `count` characters before the caret about to be replaced by `text`.
    void expectReplacement(int64_t count, const std::string& text, Origin origin);
    // Checks the field's text before the caret against the announcements; the sentences they
    // completed, oldest first. Key reports and the field are read on separate roads, so a field
    // that shows only the first of the announced characters, or shows more after all of them,
    // confirms what it shows of them and leaves the rest for a later reading. Any other mismatch,
    // or another app, starts afresh and answers nothing.
    std::vector<Observation> observe(const std::string& prefix, const std::optional<std::string>& appBundleID);

    // For tests and diagnostics.
    const std::optional<std::string>& confirmedPrefix() const { return confirmedPrefix_; }
    size_t pendingMutationCount() const { return pendingMutations_.size(); }

  private:
    struct SourcedCharacter {
        std::string character; // one user-perceived character
        Origin origin;
    };
    struct Append {
        std::string text;
        Origin origin;
    };
    struct ReplaceSuffix {
        int64_t count;
        std::string text;
        Origin origin;
    };
    using Mutation = std::variant<Append, ReplaceSuffix>;

    void establishBaseline(const std::string& text);
    std::optional<std::string> expectedText(const std::string& from) const;
    std::optional<std::string> inferredBaseline(const std::string& prefix) const;
    void appendCharacters(const std::string& text, Origin origin, std::vector<Observation>& out);
    std::optional<std::vector<Observation>> applyPending();
    std::optional<std::vector<Observation>> applyLandedStart(const std::string& prefix);

    std::optional<std::string> confirmedPrefix_;
    std::optional<std::string> confirmedAppBundleID_;
    std::vector<SourcedCharacter> currentSentence_;
    std::vector<Mutation> pendingMutations_;
};

} // namespace corvel
