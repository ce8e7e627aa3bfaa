// The setup's state machine: every step transition with what it saves, resuming from a stored
// record, custom model ids, the download with its progress, failure, cancellation and disk check,
// and the Accessibility wait, all on virtual time.
#include "ModelManager/ModelCatalog.hpp"
#include "Onboarding/OnboardingViewModel.hpp"
#include "Support/Percent.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

using namespace corvel;
using Phase = OnboardingViewModel::Phase;
using Step = OnboardingStep;

namespace {

const std::string base = std::string(ModelCatalog::defaultModelId);

OnboardingViewModel::Initial at(Step step, std::optional<std::string> model = std::nullopt) {
    OnboardingViewModel::Initial i;
    i.startingStep = step;
    i.selectedModelId = std::move(model);
    return i;
}

struct Harness {
    ManualMainQueue queue;
    std::vector<OnboardingState> saved;
    std::vector<std::string> calls;
    bool trusted = false;
    int trustChecks = 0;
    std::optional<int64_t> freeBytes = 100'000'000'000;
    // Models with a complete copy on disk, and where a copy placed by hand is looked for.
    std::set<std::string> onDisk;
    bool tellsPlacement = false;
    // What an incomplete copy in the models folder lacks, by model.
    std::map<std::string, std::vector<std::string>> missing;

    struct Download {
        std::string id;
        std::function<void(double)> progress;
        std::function<void(OnboardingViewModel::DownloadOutcome)> done;
        bool cancelRequested = false;
    };
    std::vector<std::shared_ptr<Download>> downloads;

    std::shared_ptr<OnboardingViewModel> make(OnboardingViewModel::Initial initial = {}) {
        SystemProfile profile;
        profile.hasSupportedProcessor = true;
        profile.operatingSystemVersion = {6, 8, 0};
        profile.availableDiskBytes = freeBytes;
        OnboardingViewModel::Callbacks c;
        c.persistModel = [this](const std::string& id) { calls.push_back("persistModel " + id); };
        c.persistConfidencePreset = [this](ConfidencePreset, const std::string&) {
            calls.push_back("preset");
        };
        c.applyPersonalization = [this](bool on) {
            calls.push_back(std::string("personalization ") + (on ? "on" : "off"));
        };
        c.applyLaunchAtLogin = [this](bool on) {
            calls.push_back(std::string("login ") + (on ? "on" : "off"));
        };
        c.applySurroundingContext = [this](bool on) {
            calls.push_back(std::string("context ") + (on ? "on" : "off"));
        };
        c.isAccessibilityTrusted = [this] {
            ++trustChecks;
            return trusted;
        };
        c.requestAndOpenAccessibility = [this] { calls.push_back("openAccessibility"); };
        c.languageSummary = [] { return std::string("English, Polish"); };
        c.saveState = [this](const OnboardingState& s) { saved.push_back(s); };
        c.finish = [this] { calls.push_back("finish"); };
        c.quit = [this] { calls.push_back("quit"); };
        c.availableDiskBytes = [this] { return freeBytes; };
        c.localCopy = [this](const std::string& id) {
            OnboardingViewModel::LocalCopy copy;
            copy.complete = onDisk.count(id) > 0;
            if (tellsPlacement) copy.placementFolder = "~/models/" + id + "/main/";
            if (auto it = missing.find(id); it != missing.end()) copy.missing = it->second;
            return copy;
        };
        c.downloadModel = [this](const std::string& id, std::function<void(double)> progress,
                                 std::function<void(OnboardingViewModel::DownloadOutcome)> done) {
            auto d = std::make_shared<Download>(Download{id, std::move(progress), std::move(done)});
            downloads.push_back(d);
            return std::function<void()>([d] { d->cancelRequested = true; });
        };
        return OnboardingViewModel::create(queue, profile, SystemCompatibility::supported(),
                                           ModelRecommendationPolicy{12, 24, 3}.recommend(profile),
                                           std::move(initial), std::move(c));
    }
};

} // namespace

TEST(OnboardingViewModel, WalksEveryStepForwardAndBackSavingTheStepEntered) {
    Harness h;
    h.trusted = true;
    auto vm = h.make();
    EXPECT_EQ(vm->step(), Step::welcome);
    EXPECT_EQ(vm->selectedModelId(), base);
    EXPECT_EQ(vm->selectedPreset(), ConfidencePresets::defaultPreset(base));
    EXPECT_FALSE(vm->personalizationChoice());
    EXPECT_TRUE(vm->launchAtLoginChoice());
    EXPECT_FALSE(vm->downloadConfirmed());

    struct Move {
        std::function<void()> action;
        Step expected;
    };
    const std::vector<Move> moves = {
        {[&] { vm->continueFromWelcome(); }, Step::model},
        {[&] { vm->backToWelcome(); }, Step::welcome},
        {[&] { vm->continueFromWelcome(); }, Step::model},
        {[&] { vm->downloadAndContinue(); }, Step::preferences},
        {[&] { vm->backToModel(); }, Step::model},
        {[&] { vm->downloadAndContinue(); }, Step::preferences},
        {[&] { vm->continueFromPreferences(); }, Step::permission},
        {[&] { vm->backToPreferences(); }, Step::preferences},
        {[&] { vm->continueFromPreferences(); }, Step::permission},
        {[&] {
             vm->startAccessibilityPolling();
             vm->continueFromPermission();
         },
         Step::preparation},
        {[&] { vm->changeModel(); }, Step::model},
        {[&] {
             vm->downloadAndContinue();
             vm->continueFromPreferences();
             vm->continueFromPermission();
         },
         Step::preparation},
    };
    for (const auto& m : moves) {
        const size_t before = h.saved.size();
        m.action();
        EXPECT_EQ(vm->step(), m.expected);
        ASSERT_GT(h.saved.size(), before);
        EXPECT_EQ(h.saved.back().currentStep, m.expected);
        EXPECT_FALSE(h.saved.back().completedAt.has_value());
    }
    // Preparation waits for the model; once it is in place the setup can finish.
    vm->continueToCompletion();
    EXPECT_EQ(vm->step(), Step::preparation);
    h.downloads.back()->done({});
    h.queue.runUntilIdle();
    EXPECT_EQ(vm->phase(), Phase::ready());
    vm->continueToCompletion();
    EXPECT_EQ(vm->step(), Step::completion);
    EXPECT_EQ(h.saved.back().currentStep, Step::completion);
    EXPECT_TRUE(h.saved.back().downloadConfirmed);
    EXPECT_EQ(h.saved.back().selectedModelId, base);

    const size_t saves = h.saved.size();
    vm->finishSetup();
    EXPECT_EQ(h.calls.back(), "finish");
    EXPECT_EQ(h.saved.size(), saves);
    EXPECT_FALSE(vm->isPolling());
    vm->quit();
    EXPECT_EQ(h.calls.back(), "quit");
}

TEST(OnboardingViewModel, ChoicesAreAppliedOnlyByContinueAndInOrder) {
    Harness h;
    auto vm = h.make({Step::preferences, base, std::nullopt, true, false, true});
    vm->setPersonalizationChoice(false);
    vm->setLaunchAtLoginChoice(true);
    vm->setSurroundingContextChoice(false);
    vm->backToModel();
    for (const auto& c : h.calls)
        EXPECT_EQ(c.find("personalization"), std::string::npos) << c;
    vm->downloadAndContinue();
    h.calls.clear();
    vm->continueFromPreferences();
    EXPECT_EQ(h.calls, (std::vector<std::string>{"personalization off", "login on", "context off"}));
    EXPECT_EQ(h.saved.back().personalizationChoice, false);
    EXPECT_EQ(h.saved.back().launchAtLoginChoice, true);
    EXPECT_EQ(vm->languageSummary(), "English, Polish");
}

TEST(OnboardingViewModel, ResumingAtADownloadStepRestartsTheDownloadOnceWhenShown) {
    for (Step step : {Step::preferences, Step::permission, Step::preparation}) {
        Harness h;
        auto vm = h.make({step, "owner/custom-model", ConfidencePreset::precise, true, false, false});
        EXPECT_TRUE(vm->downloadConfirmed());
        EXPECT_EQ(vm->selectedModelId(), "owner/custom-model");
        EXPECT_EQ(vm->selectedPreset(), ConfidencePreset::precise);
        EXPECT_TRUE(vm->personalizationChoice());
        EXPECT_FALSE(vm->launchAtLoginChoice());
        vm->ensureDownloadRunning();
        vm->ensureDownloadRunning();
        ASSERT_EQ(h.downloads.size(), 1u);
        EXPECT_EQ(h.downloads[0]->id, "owner/custom-model");
        EXPECT_EQ(vm->phase(), Phase::downloading(0));
        EXPECT_TRUE(h.saved.empty()); // showing a step saves nothing
    }
    for (Step step : {Step::welcome, Step::model}) {
        Harness h;
        auto vm = h.make(at(step));
        EXPECT_FALSE(vm->downloadConfirmed());
        vm->ensureDownloadRunning();
        EXPECT_TRUE(h.downloads.empty());
    }
}

TEST(OnboardingViewModel, CustomModelIdsAreTrimmedAndJudged) {
    Harness h;
    auto vm = h.make(at(Step::model));
    vm->setCustomModelText("  owner/model  ");
    EXPECT_EQ(vm->selectedModelId(), base); // typing alone does not select
    EXPECT_TRUE(vm->canDownloadSelectedModel());
    vm->useCustomModel();
    EXPECT_EQ(vm->selectedModelId(), "owner/model");
    EXPECT_TRUE(vm->customModelIdIsValid());

    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"owner/model/extra", false}, {"/model", false}, {"owner/", false}, {"owner model/x", false},
        {"ownermodel", false},        {"   ", false},    {"", false},       {"owner\tx/model", true},
        {"\u00a0owner/model\n", true}};
    for (const auto& c : cases) {
        vm->setCustomModelText(c.text);
        EXPECT_EQ(vm->customModelIdIsValid(), c.valid) << c.text;
        EXPECT_EQ(vm->canDownloadSelectedModel(), c.valid) << c.text;
    }
    vm->setCustomModelText("ownermodel");
    vm->downloadAndContinue(); // not valid: nothing happens
    EXPECT_EQ(vm->step(), Step::model);
    EXPECT_TRUE(h.downloads.empty());

    vm->selectModel("not/offered");
    EXPECT_TRUE(vm->usingCustomModel());
    vm->selectModel(base);
    EXPECT_FALSE(vm->usingCustomModel());
    EXPECT_EQ(vm->selectedModelId(), base);
    EXPECT_EQ(vm->customModelText(), "ownermodel");

    vm->useCustomModel();
    vm->setCustomModelText(" someone/tiny ");
    vm->downloadAndContinue();
    EXPECT_EQ(h.calls.front(), "persistModel someone/tiny");
    EXPECT_EQ(h.saved.back().currentStep, Step::preferences);
    EXPECT_TRUE(h.saved.back().downloadConfirmed);
    ASSERT_EQ(h.downloads.size(), 1u);
    EXPECT_EQ(h.downloads[0]->id, "someone/tiny");
}

TEST(OnboardingViewModel, ProgressFromAnyThreadLandsOnTheMainQueueAndLateReportsAreDropped) {
    Harness h;
    auto vm = h.make(at(Step::model));
    vm->downloadAndContinue();
    ASSERT_EQ(h.downloads.size(), 1u);
    std::thread worker([d = h.downloads[0]] { d->progress(0.42); });
    worker.join();
    EXPECT_EQ(vm->phase(), Phase::downloading(0)); // not before the main queue runs it
    h.queue.runUntilIdle();
    EXPECT_EQ(vm->phase(), Phase::downloading(0.42));
    EXPECT_EQ(percentText(vm->phase().fraction), "42%");
    h.downloads[0]->done({});
    h.downloads[0]->progress(0.5); // arrives after the end
    h.queue.runUntilIdle();
    EXPECT_EQ(vm->phase(), Phase::ready());
}

TEST(OnboardingViewModel, FailuresCancellationAndRetry) {
    Harness h;
    auto vm = h.make(at(Step::model));
    vm->downloadAndContinue();
    h.downloads[0]->done({false, "The model hub couldn't be reached."});
    h.queue.advance(OnboardingViewModel::minimumAttemptSeconds);
    EXPECT_EQ(vm->phase(), Phase::failed("The model hub couldn't be reached."));
    vm->ensureDownloadRunning(); // failed is not idle: nothing restarts by itself
    EXPECT_EQ(h.downloads.size(), 1u);

    vm->retryDownload();
    ASSERT_EQ(h.downloads.size(), 2u);
    EXPECT_EQ(vm->phase(), Phase::downloading(0));

    // Choosing another model cancels; the old task's reports change nothing afterwards.
    vm->changeModel();
    EXPECT_TRUE(h.downloads[1]->cancelRequested);
    EXPECT_EQ(vm->phase(), Phase::idle());
    EXPECT_EQ(vm->step(), Step::model);
    h.downloads[1]->progress(0.9);
    h.downloads[1]->done({true, std::nullopt});
    h.queue.runUntilIdle();
    EXPECT_EQ(vm->phase(), Phase::idle());
    // The chosen model stays the active one: nothing undoes persistModel.
    EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "persistModel " + base), 1);

    // A new start supersedes a running one, and the old one's success is not taken for the new.
    vm->downloadAndContinue();
    vm->retryDownload();
    ASSERT_EQ(h.downloads.size(), 4u);
    EXPECT_TRUE(h.downloads[2]->cancelRequested);
    h.downloads[2]->done({});
    h.queue.runUntilIdle();
    EXPECT_EQ(vm->phase(), Phase::downloading(0));
}

TEST(OnboardingViewModel, FreeSpaceIsReadAgainAtEveryStartSoRetryWorksAfterFreeingSpace) {
    Harness h;
    h.freeBytes = 6'400'000'000;
    auto vm = h.make(at(Step::model));
    vm->downloadAndContinue();
    EXPECT_EQ(vm->step(), Step::preferences);
    EXPECT_EQ(vm->phase(),
              Phase::failed("This model needs about 6.5 GB free, but only 6.4 GB is available. Free up "
                            "some space, or choose the smaller model."));
    EXPECT_TRUE(h.downloads.empty());
    vm->continueFromPreferences();
    vm->ensureDownloadRunning();
    EXPECT_TRUE(h.downloads.empty());

    h.freeBytes = 20'000'000'000; // the user made room
    vm->retryDownload();
    ASSERT_EQ(h.downloads.size(), 1u);
    EXPECT_EQ(vm->phase(), Phase::downloading(0));

    // A failed check leaves a running download alone.
    h.freeBytes = 1'000'000'000;
    vm->retryDownload();
    EXPECT_FALSE(h.downloads[0]->cancelRequested);
    h.downloads[0]->done({});
    h.queue.runUntilIdle();
    EXPECT_EQ(vm->phase(), Phase::ready());
}

TEST(OnboardingViewModel, AccessibilityIsPolledOnceASecondByOneTimerUntilFinish) {
    Harness h;
    auto vm = h.make(at(Step::permission));
    vm->startAccessibilityPolling();
    vm->startAccessibilityPolling();
    vm->startAccessibilityPolling();
    EXPECT_EQ(h.trustChecks, 3); // each call reads at once
    EXPECT_EQ(h.queue.pendingCount(), 1u);
    EXPECT_FALSE(vm->canContinueFromPermission());
    vm->continueFromPermission();
    EXPECT_EQ(vm->step(), Step::permission);

    h.queue.advance(0.9);
    EXPECT_EQ(h.trustChecks, 3);
    h.trusted = true;
    h.queue.advance(0.1);
    EXPECT_EQ(h.trustChecks, 4);
    EXPECT_TRUE(vm->accessibilityGranted());
    h.trusted = false; // revoked
    h.queue.advance(1.0);
    EXPECT_FALSE(vm->accessibilityGranted());
    h.queue.advance(10.0);
    EXPECT_EQ(h.trustChecks, 15);

    h.trusted = true;
    h.queue.advance(1.0);
    vm->continueFromPermission();
    EXPECT_EQ(vm->step(), Step::preparation);
    vm->finishSetup();
    const int checks = h.trustChecks;
    h.queue.advance(5.0);
    EXPECT_EQ(h.trustChecks, checks);
    EXPECT_EQ(h.queue.pendingCount(), 0u);
}

TEST(OnboardingViewModel, TheWaitsTogether_DownloadAndPermissionBothGateFinishing) {
    Harness h;
    auto vm = h.make(at(Step::preparation, base));
    vm->startAccessibilityPolling();
    vm->ensureDownloadRunning();
    h.downloads[0]->progress(0.999);
    h.queue.advance(1.0);
    EXPECT_EQ(percentText(vm->phase().fraction), "99%");
    EXPECT_FALSE(vm->canFinish());
    h.downloads[0]->done({});
    h.queue.advance(1.0);
    EXPECT_FALSE(vm->canFinish()); // ready, permission missing
    vm->continueToCompletion();
    EXPECT_EQ(vm->step(), Step::preparation);
    h.trusted = true;
    h.queue.advance(1.0);
    EXPECT_TRUE(vm->canFinish());
    vm->continueToCompletion();
    EXPECT_EQ(vm->step(), Step::completion);
}

TEST(OnboardingViewModel, GoneViewModelDropsLateReports) {
    Harness h;
    auto vm = h.make(at(Step::model));
    vm->downloadAndContinue();
    vm->startAccessibilityPolling();
    auto d = h.downloads[0];
    vm.reset();
    d->progress(0.5);
    d->done({});
    h.queue.advance(3.0);
    EXPECT_EQ(h.queue.pendingCount(), 0u); // the poll timer went with the view model
}

TEST(Percent, TruncatesTowardZeroAndClamps) {
    EXPECT_EQ(percentText(0.29), "28%");
    EXPECT_EQ(percentText(0.999), "99%");
    EXPECT_EQ(percentText(1.0), "100%");
    EXPECT_EQ(percentText(0.0), "0%");
    EXPECT_EQ(percentText(-0.5), "0%");
    EXPECT_EQ(percentText(7.0), "100%");
    EXPECT_EQ(percentText(std::nan("")), "0%");
}

TEST(OnboardingViewModel, AModelAlreadyOnDiskIsReadyWithoutADownloadWhateverTheFreeSpace) {
    struct Case {
        const char* name;
        Step start;
        std::optional<std::string> model;
        std::function<void(OnboardingViewModel&)> reach; // how the setup gets to the download
    };
    const std::vector<Case> cases = {
        {"catalog model, confirmed on the model page", Step::model, std::nullopt,
         [](OnboardingViewModel& vm) { vm.downloadAndContinue(); }},
        {"custom model, confirmed on the model page", Step::model, std::nullopt,
         [](OnboardingViewModel& vm) {
             vm.setCustomModelText(" owner/custom-model ");
             vm.useCustomModel();
             vm.downloadAndContinue();
         }},
        {"resumed at the preparation page", Step::preparation, "owner/custom-model",
         [](OnboardingViewModel& vm) { vm.ensureDownloadRunning(); }},
        {"retried after a failure", Step::model, std::nullopt,
         [](OnboardingViewModel& vm) { vm.retryDownload(); }},
    };
    for (const auto& c : cases) {
        Harness h;
        h.freeBytes = 1'000'000; // far too little for a download: none is needed
        h.onDisk = {base, "owner/custom-model"};
        auto vm = h.make(at(c.start, c.model));
        c.reach(*vm);
        h.queue.runUntilIdle();
        EXPECT_TRUE(h.downloads.empty()) << c.name;
        EXPECT_EQ(vm->phase(), Phase::ready()) << c.name;
        EXPECT_TRUE(vm->foundOnDisk()) << c.name;
        EXPECT_TRUE(vm->hasDownloadTask()) << c.name; // showing the page again starts nothing
        vm->ensureDownloadRunning();
        EXPECT_TRUE(h.downloads.empty()) << c.name;
    }
}

// The model page says so before anything is chosen when the chosen model is on disk already:
// its row is found rather than a download, and its button continues rather than downloads.
TEST(OnboardingViewModel, TheModelPageSaysAModelAlreadyOnDiskIsFoundAndOnlyContinues) {
    struct Case {
        std::string name;
        std::set<std::string> onDisk;
        std::function<void(OnboardingViewModel&)> choose;
        std::string rowLine;
        std::string action;
    };
    const std::string download = "About 3.5 GB download";
    const std::vector<Case> cases = {
        {"nothing on disk", {}, [](OnboardingViewModel&) {}, download, "Download and continue"},
        {"the offered model on disk", {base}, [](OnboardingViewModel&) {}, "Found on this computer", "Continue"},
        {"another model on disk", {"owner/custom-model"}, [](OnboardingViewModel&) {}, download,
         "Download and continue"},
        {"a custom model on disk, typed in", {"owner/custom-model"},
         [](OnboardingViewModel& vm) {
             vm.useCustomModel();
             vm.setCustomModelText(" owner/custom-model ");
         },
         download, "Continue"},
        {"the offered model on disk, a custom one chosen", {base},
         [](OnboardingViewModel& vm) {
             vm.useCustomModel();
             vm.setCustomModelText("owner/other");
         },
         "Found on this computer", "Download and continue"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.onDisk = c.onDisk;
        auto vm = h.make(at(Step::model));
        c.choose(*vm);
        EXPECT_EQ(vm->sizeLine(base), c.rowLine) << c.name;
        EXPECT_EQ(vm->modelPageAction(), c.action) << c.name;
        EXPECT_EQ(vm->sizeLine("owner/custom-model"), std::nullopt) << c.name << ": not in the catalog";
    }
    // The button then goes on with the copy: nothing is downloaded.
    Harness h;
    h.onDisk = {base};
    auto vm = h.make(at(Step::model));
    vm->downloadAndContinue();
    EXPECT_EQ(vm->step(), Step::preferences);
    EXPECT_TRUE(h.downloads.empty());
    EXPECT_TRUE(vm->foundOnDisk());
}

TEST(OnboardingViewModel, AFailedAttemptIsSeenToRunSaysWhereACopyGoesAndARetryCountsAsNew) {
    Harness h;
    h.tellsPlacement = true;
    auto vm = h.make(at(Step::model));
    vm->downloadAndContinue();
    ASSERT_EQ(h.downloads.size(), 1u);
    // Failing at once: the progress row stays up for the attempt's minimum time first.
    h.downloads[0]->done({false, "The network request failed."});
    h.queue.runUntilIdle();
    EXPECT_EQ(vm->phase(), Phase::downloading(0));
    h.queue.advance(OnboardingViewModel::minimumAttemptSeconds);
    ASSERT_EQ(vm->phase().kind, Phase::Kind::failed);
    EXPECT_EQ(vm->phase().message.rfind("The network request failed.", 0), 0u) << vm->phase().message;
    EXPECT_NE(vm->phase().message.find("~/models/" + base + "/main/"), std::string::npos) << vm->phase().message;
    EXPECT_EQ(vm->downloadAttempts(), 1);
    const auto firstFailure = vm->lastFailureAt();
    ASSERT_TRUE(firstFailure);

    // Retry: the page changes while it runs, and the same failure again is a new one.
    h.queue.advance(5);
    vm->retryDownload();
    EXPECT_EQ(vm->phase(), Phase::downloading(0));
    ASSERT_EQ(h.downloads.size(), 2u);
    h.downloads[1]->done({false, "The network request failed."});
    h.queue.advance(OnboardingViewModel::minimumAttemptSeconds / 2);
    EXPECT_EQ(vm->phase(), Phase::downloading(0));
    h.queue.advance(OnboardingViewModel::minimumAttemptSeconds / 2);
    EXPECT_EQ(vm->phase().kind, Phase::Kind::failed);
    EXPECT_EQ(vm->downloadAttempts(), 2);
    ASSERT_TRUE(vm->lastFailureAt());
    EXPECT_GT(*vm->lastFailureAt(), *firstFailure);

    // A third attempt fails at once; before its failure shows, the user has placed a copy by hand
    // and retries: the copy is found, and the superseded failure never shows.
    vm->retryDownload();
    ASSERT_EQ(h.downloads.size(), 3u);
    h.downloads[2]->done({false, "The network request failed."});
    h.queue.runUntilIdle();
    h.onDisk = {base};
    vm->retryDownload();
    EXPECT_EQ(vm->phase(), Phase::ready());
    EXPECT_EQ(h.downloads.size(), 3u);
    h.queue.advance(OnboardingViewModel::minimumAttemptSeconds);
    EXPECT_EQ(vm->phase(), Phase::ready());
    EXPECT_TRUE(vm->foundOnDisk());
}

// Running the setup again with a custom model active shows that model chosen: the custom card is
// selected with the id in its field, and continuing keeps it.
TEST(OnboardingViewModel, AStartingModelThatIsNotOfferedIsTheCustomChoice) {
    Harness h;
    auto vm = h.make(at(Step::model, std::string("owner/custom-it")));
    EXPECT_TRUE(vm->usingCustomModel());
    EXPECT_EQ(vm->customModelText(), "owner/custom-it");
    EXPECT_EQ(vm->selectedModelId(), "owner/custom-it");
    EXPECT_TRUE(vm->canDownloadSelectedModel());
    vm->downloadAndContinue();
    EXPECT_EQ(h.calls.front(), "persistModel owner/custom-it");

    auto offered = h.make(at(Step::model, base));
    EXPECT_FALSE(offered->usingCustomModel());
    EXPECT_EQ(offered->customModelText(), "");
}

// A download that reports success but leaves a copy the model cannot load from (the repository
// lacks a file, or a listed shard) is not ready: the page says what is missing and Continue waits.
TEST(OnboardingViewModel, ADownloadThatLeavesAnIncompleteCopyIsAFailureNamingWhatIsMissing) {
    Harness h;
    h.trusted = true;
    h.tellsPlacement = true;
    h.missing[base] = {"model-00002-of-00002.safetensors"};
    auto vm = h.make(at(Step::model));
    vm->downloadAndContinue();
    vm->startAccessibilityPolling();
    ASSERT_EQ(h.downloads.size(), 1u);
    h.downloads[0]->done({});
    h.queue.advance(OnboardingViewModel::minimumAttemptSeconds);
    ASSERT_EQ(vm->phase().kind, Phase::Kind::failed);
    EXPECT_NE(vm->phase().message.find("Missing: model-00002-of-00002.safetensors."), std::string::npos)
        << vm->phase().message;
    EXPECT_FALSE(vm->canFinish());

    // Once the copy is whole, a retry that finishes is ready.
    h.missing.clear();
    vm->retryDownload();
    ASSERT_EQ(h.downloads.size(), 2u);
    h.downloads[1]->done({});
    h.queue.advance(OnboardingViewModel::minimumAttemptSeconds);
    EXPECT_EQ(vm->phase(), Phase::ready());
    EXPECT_TRUE(vm->canFinish());
}
