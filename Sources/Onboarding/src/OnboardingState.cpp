#include "Onboarding/OnboardingState.hpp"

#include "Support/Defaults.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace corvel {

namespace {
constexpr std::array<std::string_view, 7> stepNames{"welcome",    "model",       "behaviour", "preferences",
                                                    "permission", "preparation", "completion"};

double referenceSeconds(OnboardingState::Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count() - referenceDateOffsetSeconds;
}

std::optional<OnboardingState::Date> fromReferenceSeconds(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e11) return std::nullopt;
    const auto since = std::chrono::duration<double>(seconds + referenceDateOffsetSeconds);
    return OnboardingState::Date(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}
} // namespace

std::string_view toString(OnboardingStep step) { return stepNames[static_cast<size_t>(step)]; }

std::optional<OnboardingStep> onboardingStepFromString(std::string_view raw) {
    for (size_t i = 0; i < stepNames.size(); ++i)
        if (stepNames[i] == raw) return allOnboardingSteps[i];
    return std::nullopt;
}

OnboardingState OnboardingState::fresh() { return OnboardingState{}; }

OnboardingState OnboardingState::completed(Date at) {
    OnboardingState s;
    s.currentStep = OnboardingStep::completion;
    s.completedAt = at;
    return s;
}

std::string OnboardingState::encode() const {
    nlohmann::json j = nlohmann::json::object();
    j["version"] = version;
    j["currentStep"] = std::string(toString(currentStep));
    if (selectedModelId) j["selectedModelId"] = *selectedModelId;
    if (selectedConfidencePreset) j["selectedConfidencePreset"] = std::string(toString(*selectedConfidencePreset));
    if (personalizationChoice) j["personalizationChoice"] = *personalizationChoice;
    if (launchAtLoginChoice) j["launchAtLoginChoice"] = *launchAtLoginChoice;
    j["downloadConfirmed"] = downloadConfirmed;
    if (completedAt) j["completedAt"] = referenceSeconds(*completedAt);
    return j.dump();
}

std::optional<OnboardingState> OnboardingState::decode(std::string_view text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto present = [&](const char* key) { return j.contains(key) && !j[key].is_null(); };
    OnboardingState s;
    if (!j.contains("version") || !j["version"].is_number_integer()) return std::nullopt;
    s.version = j["version"].get<int64_t>();
    if (!j.contains("currentStep") || !j["currentStep"].is_string()) return std::nullopt;
    auto step = onboardingStepFromString(j["currentStep"].get<std::string>());
    if (!step) return std::nullopt;
    s.currentStep = *step;
    if (!j.contains("downloadConfirmed") || !j["downloadConfirmed"].is_boolean()) return std::nullopt;
    s.downloadConfirmed = j["downloadConfirmed"].get<bool>();
    if (present("selectedModelId")) {
        if (!j["selectedModelId"].is_string()) return std::nullopt;
        s.selectedModelId = j["selectedModelId"].get<std::string>();
    }
    if (present("selectedConfidencePreset")) {
        if (!j["selectedConfidencePreset"].is_string()) return std::nullopt;
        s.selectedConfidencePreset = confidencePresetFromString(j["selectedConfidencePreset"].get<std::string>());
        if (!s.selectedConfidencePreset) return std::nullopt;
    }
    for (auto [key, field] : {std::pair{"personalizationChoice", &s.personalizationChoice},
                              std::pair{"launchAtLoginChoice", &s.launchAtLoginChoice}}) {
        if (!present(key)) continue;
        if (!j[key].is_boolean()) return std::nullopt;
        *field = j[key].get<bool>();
    }
    if (present("completedAt")) {
        if (!j["completedAt"].is_number()) return std::nullopt;
        s.completedAt = fromReferenceSeconds(j["completedAt"].get<double>());
        if (!s.completedAt) return std::nullopt;
    }
    return s;
}

std::optional<OnboardingState> OnboardingStateStore::state() const {
    auto bytes = defaults_.data(key);
    if (!bytes) return std::nullopt;
    return OnboardingState::decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

void OnboardingStateStore::save(const OnboardingState& state) {
    const std::string json = state.encode();
    defaults_.set(key, DefaultsData(json.begin(), json.end()));
}

bool OnboardingStateStore::hasState() const { return defaults_.data(key).has_value(); }

void OnboardingStateStore::reset() { defaults_.remove(key); }

} // namespace corvel
