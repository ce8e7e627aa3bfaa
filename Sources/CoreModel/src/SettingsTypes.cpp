#include "CoreModel/SettingsTypes.hpp"

namespace corvel {
namespace {

template <typename E, size_t N>
std::optional<E> fromRaw(const std::array<E, N>& all, std::string_view raw) {
    for (E v : all)
        if (toString(v) == raw) return v;
    return std::nullopt;
}

} // namespace

std::string_view toString(CompletionLength v) {
    switch (v) {
    case CompletionLength::short_: return "short";
    case CompletionLength::medium: return "medium";
    case CompletionLength::long_: return "long";
    }
    return "medium";
}
std::optional<CompletionLength> completionLengthFromString(std::string_view raw) {
    return fromRaw(allCompletionLengths, raw);
}
std::string_view displayName(CompletionLength v) {
    switch (v) {
    case CompletionLength::short_: return "Short";
    case CompletionLength::medium: return "Medium";
    case CompletionLength::long_: return "Long";
    }
    return "Medium";
}
int maxWords(CompletionLength v) {
    switch (v) {
    case CompletionLength::short_: return 2;
    case CompletionLength::medium: return 4;
    case CompletionLength::long_: return 30;
    }
    return 4;
}
int contextBudget(CompletionLength v) { return v == CompletionLength::long_ ? 1200 : 600; }
bool spansSentences(CompletionLength v) { return v == CompletionLength::long_; }
std::string_view hint(CompletionLength v) {
    switch (v) {
    case CompletionLength::short_: return "Predict at most the next TWO words, nothing more.";
    case CompletionLength::medium: return "Predict a short phrase \u2014 no more than four words.";
    case CompletionLength::long_:
        return "Finish the sentence and keep going \u2014 aim for fifteen to twenty-five words, over two "
               "sentences if the thought needs them.";
    }
    return "";
}

std::string_view toString(SuggestionDelay v) {
    switch (v) {
    case SuggestionDelay::instant: return "instant";
    case SuggestionDelay::balanced: return "balanced";
    case SuggestionDelay::battery: return "battery";
    }
    return "balanced";
}
std::optional<SuggestionDelay> suggestionDelayFromString(std::string_view raw) {
    return fromRaw(allSuggestionDelays, raw);
}
std::string_view displayName(SuggestionDelay v) {
    switch (v) {
    case SuggestionDelay::instant: return "Immediate";
    case SuggestionDelay::balanced: return "Balanced";
    case SuggestionDelay::battery: return "Battery saver";
    }
    return "Balanced";
}
double seconds(SuggestionDelay v) {
    switch (v) {
    case SuggestionDelay::instant: return 0.05;
    case SuggestionDelay::balanced: return 0.15;
    case SuggestionDelay::battery: return 0.35;
    }
    return 0.15;
}
double typingBurstSeconds(SuggestionDelay v) {
    constexpr double burstFloor = 0.14;
    return seconds(v) > burstFloor ? seconds(v) : burstFloor;
}
bool prewarmsOnFocus(SuggestionDelay v) { return v == SuggestionDelay::instant; }
std::string_view explanation(SuggestionDelay v) {
    switch (v) {
    case SuggestionDelay::instant:
        return "Gets ready the moment you click into a field \u2014 when Surrounding context is on, so there is "
               "something to prepare \u2014 making the first suggestion as fast as the rest. The most "
               "responsive, and the most work for your computer, since it prepares fields you may not end up typing "
               "in.";
    case SuggestionDelay::balanced:
        return "Predicts after a brief pause in continuous typing. Quick suggestions without letting writing "
               "assistance compete with your keys. The default.";
    case SuggestionDelay::battery:
        return "Waits for a pause before predicting, so suggestions only appear when you stop to think. Fewest "
               "suggestions, least battery.";
    }
    return "";
}

std::string_view toString(PromptStyle v) {
    switch (v) {
    case PromptStyle::chat: return "chat";
    case PromptStyle::rawContinuation: return "rawContinuation";
    case PromptStyle::assistantPrefill: return "assistantPrefill";
    }
    return "chat";
}
std::optional<PromptStyle> promptStyleFromString(std::string_view raw) { return fromRaw(allPromptStyles, raw); }
bool honoursWrittenInstructions(PromptStyle v) { return v != PromptStyle::rawContinuation; }
bool resumesPromptText(PromptStyle v) { return v != PromptStyle::chat; }

} // namespace corvel
