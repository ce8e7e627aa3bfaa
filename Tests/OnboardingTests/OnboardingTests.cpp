// The onboarding record and its store, the launch decision and its install signals, the
// agreement record, and the legal-document markup.
#include "Onboarding/EULAAcceptance.hpp"
#include "Onboarding/LegalDocument.hpp"
#include "Onboarding/OnboardingDecision.hpp"
#include "Onboarding/OnboardingState.hpp"
#include "Support/Defaults.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace corvel;
namespace fs = std::filesystem;

namespace {

DefaultsData bytes(std::string_view s) { return DefaultsData(s.begin(), s.end()); }

OnboardingState::Date utc(int year) {
    // Only whole years from 2001 and 2026 are needed.
    if (year == 2026) return OnboardingState::Date(std::chrono::seconds(1767225600));
    return OnboardingState::Date(std::chrono::seconds(978307200));
}

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("onboarding-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(reinterpret_cast<uintptr_t>(this)));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

} // namespace

TEST(OnboardingState, RoundTripLeavesAbsentOptionalsOutAndKeepsEveryField) {
    MemoryDefaults d;
    OnboardingStateStore store(d);
    OnboardingState s;
    s.currentStep = OnboardingStep::permission;
    s.selectedModelId = "owner/model";
    s.selectedConfidencePreset = ConfidencePreset::precise;
    s.launchAtLoginChoice = false;
    s.downloadConfirmed = true;
    store.save(s);
    const auto raw = d.data(OnboardingStateStore::key);
    ASSERT_TRUE(raw);
    const auto json = nlohmann::json::parse(std::string(raw->begin(), raw->end()));
    EXPECT_FALSE(json.contains("personalizationChoice"));
    EXPECT_FALSE(json.contains("completedAt"));
    EXPECT_EQ(json["currentStep"], "permission");
    EXPECT_EQ(store.state(), s);

    store.save(OnboardingState::completed(utc(2026)));
    EXPECT_EQ(store.state(), OnboardingState::completed(utc(2026)));
}

TEST(OnboardingState, DecodesTheStoredFormAndRefusesWhatItCannotRead) {
    const double secondsTo2026 = 1767225600.0 - 978307200.0;
    auto withDate = OnboardingState::decode(R"({"version":1,"currentStep":"completion","downloadConfirmed":false,"completedAt":)" +
                                            std::to_string(secondsTo2026) + "}");
    ASSERT_TRUE(withDate);
    EXPECT_TRUE(withDate->isComplete());
    EXPECT_EQ(withDate->completedAt, utc(2026));

    auto v2 = OnboardingState::decode(
        R"({"downloadConfirmed":true,"version":2,"currentStep":"behaviour","personalizationChoice":null,"extra":3})");
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->version, 2);
    EXPECT_EQ(v2->currentStep, OnboardingStep::behaviour);
    EXPECT_FALSE(v2->personalizationChoice);

    for (const char* bad : {R"({"version":1,"currentStep":"done","downloadConfirmed":false})",
                            R"({"version":1,"currentStep":"model"})", R"({"currentStep":"model","downloadConfirmed":false})",
                            R"({"version":"1","currentStep":"model","downloadConfirmed":false})",
                            R"({"version":1,"currentStep":"model","downloadConfirmed":false,"selectedConfidencePreset":"wild"})",
                            "[]", "not json"})
        EXPECT_FALSE(OnboardingState::decode(bad)) << bad;
}

TEST(OnboardingState, StoreAnswersNothingForForeignValuesAndResets) {
    MemoryDefaults d;
    OnboardingStateStore store(d);
    d.set(OnboardingStateStore::key, "a string");
    EXPECT_FALSE(store.state());
    EXPECT_FALSE(store.hasState());
    d.set(OnboardingStateStore::key, bytes("{garbage"));
    EXPECT_FALSE(store.state());
    EXPECT_TRUE(store.hasState());
    store.save(OnboardingState::fresh());
    store.reset();
    EXPECT_FALSE(store.state());
    EXPECT_EQ(OnboardingState::fresh().version, 1);
    EXPECT_FALSE(OnboardingState::fresh().isComplete());
    EXPECT_EQ(OnboardingState::completed(utc(2001)).version, 1);
}

TEST(OnboardingDecision, Table) {
    ExistingInstallSignals none, some;
    some.hasFirstRunSentinel = true;
    ExistingInstallSignals all{true, true, true, true, true};
    OnboardingState atPermission;
    atPermission.currentStep = OnboardingStep::permission;
    OnboardingState handEdited = OnboardingState::completed(utc(2026));
    handEdited.currentStep = OnboardingStep::welcome;
    struct Case {
        std::optional<OnboardingState> persisted;
        ExistingInstallSignals signals;
        OnboardingDecision expected;
    } cases[] = {
        {std::nullopt, none, OnboardingDecision::showOnboarding(OnboardingStep::welcome)},
        {std::nullopt, some, OnboardingDecision::alreadyOnboarded()},
        {atPermission, all, OnboardingDecision::resume(OnboardingStep::permission)},
        {handEdited, none, OnboardingDecision::alreadyOnboarded()},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveOnboarding(c.persisted, c.signals), c.expected);
}

TEST(InstallSignals, EachTraceIsFoundAndMissingOnesCountAsAbsent) {
    TempDir dir;
    MemoryDefaults d;
    const fs::path models = dir.path / "models", personalization = dir.path / "personalization.json";
    EXPECT_EQ(InstallSignals::detect(d, models, personalization), ExistingInstallSignals{});

    fs::create_directories(models);
    EXPECT_FALSE(InstallSignals::detect(d, models, personalization).hasDownloadedModelFiles);
    std::ofstream(models / ".hidden") << "x";
    std::ofstream(personalization) << "{}";
    d.set("activeModelId", "a/b");
    d.set(EULAAcceptance::versionKey, "2026-01-01"); // an older agreement still counts
    d.set("didSeedWritingLanguages", true);
    EXPECT_EQ(InstallSignals::detect(d, models, personalization), (ExistingInstallSignals{true, true, true, true, true}));
    d.set("activeModelId", 3);
    EXPECT_FALSE(InstallSignals::detect(d, models, personalization).hasActiveModelPreference);
}

TEST(EULAAcceptance, AcceptedOnlyForTheCurrentVersionAndAcceptStoresTheClocksDate) {
    MemoryDefaults d;
    const auto fixed = utc(2026);
    EULAAcceptance record{&d, EULAAcceptance::currentVersion, [&] { return fixed; }};
    EXPECT_FALSE(record.isAccepted());
    d.set(EULAAcceptance::versionKey, "2026-01-01");
    EXPECT_FALSE(record.isAccepted());
    EXPECT_EQ(record.acceptedVersion(), "2026-01-01");
    record.accept();
    EXPECT_TRUE(record.isAccepted());
    EXPECT_EQ(record.acceptedDate(), fixed);
    d.remove(EULAAcceptance::dateKey); // a record without a date is still accepted
    EXPECT_TRUE(record.isAccepted());
    d.set(EULAAcceptance::dateKey, "not a date");
    EXPECT_FALSE(record.acceptedDate());
    record.reset();
    EXPECT_FALSE(record.acceptedVersion());
    EXPECT_FALSE(record.isAccepted());
}

TEST(LegalDocument, MarkupTable) {
    using K = LegalBlock::Kind;
    struct Case {
        std::string text;
        std::vector<std::pair<K, std::string>> expected;
    } cases[] = {
        {"Terms\n=====\nIntro text.", {{K::title, "Terms"}, {K::paragraph, "Intro text."}}},
        {"Scope\n-", {{K::heading, "Scope"}}},
        {"  \u2022 First point  ", {{K::bullet, "First point"}}},
        {"\u2022First\n\u2022 ", {{K::paragraph, "\u2022First"}, {K::paragraph, "\u2022"}}},
        {"Notes\n==--", {{K::paragraph, "Notes"}, {K::paragraph, "==--"}}},
        {"=====\nBody", {{K::paragraph, "====="}, {K::paragraph, "Body"}}},
        {"Line one\nLine two\n\n \t\n", {{K::paragraph, "Line one"}, {K::paragraph, "Line two"}}},
        {"Terms\r\n=====\r\n\u2022 x\r\n", {{K::paragraph, "Terms"}, {K::paragraph, "====="}, {K::bullet, "x"}}},
        {"\u2022 Point\n===", {{K::title, "\u2022 Point"}}},
        {"A\u2028B", {{K::paragraph, "A"}, {K::paragraph, "B"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<K, std::string>> got;
        for (const auto& b : LegalBlock::parse(c.text)) got.emplace_back(b.kind, b.text);
        EXPECT_EQ(got, c.expected) << c.text;
    }
    const auto a = LegalBlock::parse("x"), b = LegalBlock::parse("x");
    EXPECT_NE(a[0].id, b[0].id);
}

TEST(LegalDocument, LoadsResourcesAndRefusesNamesThatLeaveTheFolder) {
    TempDir dir;
    fs::create_directories(dir.path / "res");
    std::ofstream(dir.path / "res" / "EULA.txt") << "Agreement\n=========\nText.\n";
    std::ofstream(dir.path / "res" / "EMPTY.txt") << "";
    std::ofstream(dir.path / "res" / "BAD.txt") << "\xff\xfe";
    std::ofstream(dir.path / "SECRET.txt") << "outside";
    const auto res = dir.path / "res";
    EXPECT_EQ(LegalDocument::load(res, "EULA").blocks.size(), 2u);
    EXPECT_FALSE(LegalDocument::load(res, "EULA").isMissing);
    const auto empty = LegalDocument::load(res, "EMPTY");
    EXPECT_TRUE(empty.blocks.empty());
    EXPECT_FALSE(empty.isMissing);
    for (const char* name : {"MISSING", "BAD", "../SECRET", "sub/EULA", "..", ""}) {
        const auto doc = LegalDocument::load(res, name);
        EXPECT_TRUE(doc.isMissing) << name;
        EXPECT_TRUE(doc.blocks.empty()) << name;
    }
}

TEST(LegalDocument, TheShippedResourcesParse) {
    // As the build lays them out beside the program (the change log is filled in there).
    const fs::path res = VELMARIN_APP_RESOURCES_DIR;
    for (const char* name : {"EULA", "ACKNOWLEDGMENTS", "CHANGELOG"}) {
        const auto doc = LegalDocument::load(res, name);
        ASSERT_FALSE(doc.isMissing) << name;
        ASSERT_FALSE(doc.blocks.empty()) << name;
        EXPECT_EQ(doc.blocks.front().kind, LegalBlock::Kind::title) << name;
    }
}
