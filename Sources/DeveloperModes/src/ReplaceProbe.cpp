// The probe of the one-step range replacement.
#include "DeveloperModes/ReplaceProbe.hpp"

#include "DeveloperModes/ModeDispatch.hpp"
#include "Support/Files.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cstdio>

namespace corvel {
namespace ReplaceProbe {

namespace {

std::optional<std::string> roleOf(Element& element) {
    auto answer = element.attribute("AXRole");
    if (answer.error != AXError::success) return std::nullopt;
    if (const std::string* role = answer.value.string()) return *role;
    return std::nullopt;
}

ElementRef focusedTextArea(Desktop& desktop, ProbeTextView& view) {
    for (int attempt = 0; attempt < focusAttempts; ++attempt) {
        view.runLoop(focusPause);
        for (ElementRef source :
             {desktop.systemWideElement(), desktop.applicationElement(view.processID())}) {
            if (!source) continue;
            auto answer = source->attribute("AXFocusedUIElement");
            if (answer.error != AXError::success) continue;
            ElementRef element = answer.value.element();
            if (element && roleOf(*element) == "AXTextArea") return element;
        }
    }
    return nullptr;
}

std::string outcomeOf(const std::string& text) {
    if (text == expected) return "APPLIED";
    if (text == testText) return "no change";
    return "changed to " + quotedForm(text);
}

std::string line(const std::string& label, int code, const std::string& outcome) {
    std::string padded = label;
    const size_t width = text::utf16Length(label);
    if (width < 42) padded += std::string(42 - width, ' ');
    char number[32];
    std::snprintf(number, sizeof number, "%-4d", code);
    return padded + " err=" + number + " " + outcome;
}

} // namespace

std::vector<ReplaceProbeCandidate> candidates() {
    // One range type carries both the accessibility and the wrapped form of the range here.
    const TextRange range{0, 3};
    const std::string with = replacement;
    std::vector<ReplaceProbeCandidate> list{
        {"{AXReplacementRange:AXValue, AXReplacementText}",
         AttributeDictionary{{"AXReplacementRange", range}, {"AXReplacementText", with}}},
        {"{AXReplacementRange:NSValue, AXReplacementText}",
         AttributeDictionary{{"AXReplacementRange", range}, {"AXReplacementText", with}}},
        {"{AXReplacementRange:NSValue, AXReplacementString}",
         AttributeDictionary{{"AXReplacementRange", range}, {"AXReplacementString", with}}},
        {"{AXSelectedTextRange:NSValue, AXReplacementText}",
         AttributeDictionary{{"AXSelectedTextRange", range}, {"AXReplacementText", with}}},
    };
    for (const char* rangeKey : {"AXSelectedTextRange", "AXReplacementRange", "AXTextRange", "AXRange"})
        for (const char* textKey :
             {"AXReplacementString", "AXReplacementText", "AXValue", "AXString", "AXText"})
            list.push_back({std::string("{") + rangeKey + ", " + textKey + "}",
                            AttributeDictionary{{rangeKey, range}, {textKey, with}}});
    list.push_back({"[range, string]", AttributeList{range, with}});
    list.push_back({"[string, range]", AttributeList{with, range}});
    return list;
}

int errorCode(AXError error) {
    switch (error) {
    case AXError::success:
        return 0;
    case AXError::failure:
        return -25200;
    case AXError::illegalArgument:
        return -25201;
    case AXError::invalidElement:
        return -25202;
    case AXError::cannotComplete:
        return -25204;
    case AXError::attributeUnsupported:
        return -25205;
    case AXError::notImplemented:
        return -25208;
    case AXError::apiDisabled:
        return -25211;
    case AXError::noValue:
        return -25212;
    case AXError::parameterizedAttributeUnsupported:
        return -25213;
    }
    return -25200;
}

Result run(Desktop& desktop, ProbeTextView& view) {
    Result result;
    view.present(testText);
    result.lines.push_back(std::string("AXIsProcessTrusted: ") +
                           (desktop.isAccessibilityTrusted(false) ? "true" : "false"));
    ElementRef element = focusedTextArea(desktop, view);
    if (!element) {
        result.lines.push_back("no focused text area \u2014 is the probe frontmost and trusted?");
        result.exitCode = 1;
        return result;
    }
    const auto names = element->parameterizedAttributeNames().value_or(std::vector<std::string>{});
    const bool supports = std::find(names.begin(), names.end(), "AXReplaceRangeWithText") != names.end();
    result.lines.push_back(std::string("supports AXReplaceRangeWithText: ") + (supports ? "true" : "false"));
    for (const auto& candidate : candidates()) {
        view.setText(testText);
        view.runLoop(requestPause);
        const auto answer = element->parameterizedAttribute("AXReplaceRangeWithText", candidate.parameter);
        view.runLoop(requestPause);
        result.lines.push_back(line(candidate.label, errorCode(answer.error), outcomeOf(view.text())));
    }
    return result;
}

} // namespace ReplaceProbe

int runReplaceProbeMode(const CommandLine& commandLine, ModeStreams& streams, Desktop& desktop,
                        ProbeTextView& view) {
    const std::string path = commandLine.valueOr("--ax-replace-probe", defaultProbeReportPath);
    const auto result = ReplaceProbe::run(desktop, view);
    try {
        writeOutputFile(path, text::join(result.lines, "\n") + "\n");
    } catch (const std::exception& e) {
        streams.err << "The probe report could not be written: " << e.what() << "\n";
        streams.err.flush();
        return 1;
    }
    return result.exitCode;
}

} // namespace corvel
