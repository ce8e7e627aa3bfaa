// Turns the raw texts read around the focused field into the one bounded text the prompt gets as
// surrounding context: picks the conversation, drops interface clutter, cuts to a budget. Pure
// functions without state or platform calls; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::ContextAssembler {

// One element's value exactly as read (not trimmed), and whether the element is the focused
// field or lies below it.
struct RawBlock {
    std::string text;
    bool insideFocusedField = false;
    bool operator==(const RawBlock&) const = default;
};

struct Config {
    // Budget of the result in graphemes (negative counts as 0).
    int maxChars = 1500;
    // Texts that start a quoted message, tried in order, ignoring letter case.
    std::vector<std::string> quoteMarkers;
    bool operator==(const Config&) const = default;
};

// The context for blocks in document order. With the container being the focused field itself
// the context is the quoted part (from the first block holding a quote marker) and keeps its
// head; otherwise it is everything outside the field that is not the field's own text, and keeps
// its tail (the latest messages). Nothing when no usable text is left.
std::optional<std::string> assemble(const std::vector<RawBlock>& blocks, bool containerIsFocused,
                                    const Config& config);

// --- The steps of assemble, exposed so each rule can be checked on its own ---------------------

// The sender name after the last " by " of a preview line ("Weekly report by Support"), when it
// is short (at most 40 graphemes) and has no sentence punctuation.
std::optional<std::string> trailingBySender(std::string_view line);
// Drops preview lines whose sender stands on a line of its own, and truncated previews
// (head of at least 15 graphemes before "…" or "...") whose full text follows later.
std::vector<std::string> removingTruncatedPreviews(const std::vector<std::string>& lines);
// The text before the first "…" (else the first "..."), trimmed; nothing when empty or absent.
std::optional<std::string> truncatedHead(std::string_view line);
// Lines without any letter (times, counters, emoji, punctuation) and bare clock times.
bool isChromeNoise(std::string_view line);
// "10:45", "9:05:30 p.m.", "12:00PM": two or three numeric parts, optional day-half suffix.
bool isBareClockTime(std::string_view text);
// The first (last) maxChars graphemes, cut back to a whole line when a newline allows it.
std::string keepingHead(std::string_view text, int maxChars);
std::string keepingTail(std::string_view text, int maxChars);

} // namespace corvel::ContextAssembler
