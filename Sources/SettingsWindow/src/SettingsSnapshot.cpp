// The "--settings-snapshot" developer mode: a view model on stores of its own (read from the
// standard settings, written nowhere), one tab rendered to PNG.
#include "SettingsWindow/SettingsWindow.hpp"

#include "MLXPredictor/MLXPredictor.hpp"
#include "ModelManager/ModelSettingsStore.hpp"
#include "Spelling/HunspellSpellChecker.hpp"
#include "Spelling/SpellCheckerLanguages.hpp"
#include "Support/CorvelPaths.hpp"
#include "Support/Defaults.hpp"

#include <QApplication>

#include <cstdlib>

namespace corvel {

namespace {

// Copies the standard settings so that nothing the snapshot does can reach the user's file.
std::shared_ptr<MemoryDefaults> snapshotDefaults() {
    auto copy = std::make_shared<MemoryDefaults>();
    Defaults& standard = standardDefaults();
    for (const auto& key : standard.keys())
        if (auto value = standard.object(key)) copy->set(key, *value);
    return copy;
}

} // namespace

int runSettingsSnapshot(const std::vector<std::string>& args, std::ostream& out) {
    auto request = SettingsSnapshotRequest::parse(args);
    std::unique_ptr<QApplication> ownApp;
    static int argc = 1;
    static char name[] = "velmarin";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        // Without any display the picture is still drawn, offscreen, instead of Qt aborting.
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
            ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        ownApp = std::make_unique<QApplication>(argc, argv);
    }

    auto defaults = snapshotDefaults();
    AppConfigStore config(*defaults);
    std::string activeModel;
    // Set, even to nothing, it wins over the stored choice.
    if (const char* env = std::getenv("CORVEL_SNAPSHOT_MODEL"))
        activeModel = env;
    else
        activeModel = ModelSettingsStore(*defaults).activeModelId();
    Personalizer personalizer(std::nullopt, Personalizer::Config::standard(), {}, std::string(32, 'k'));
    SnippetStore snippets(std::nullopt);
    ManualMainQueue queue;
    SpellCheckerLanguages spelling(std::make_shared<HunspellSpellChecker>());

    SettingsServices services;
    services.config = &config;
    services.personalizer = &personalizer;
    services.snippetStore = &snippets;
    services.mainQueue = &queue;
    services.spelling = &spelling;
    services.modelsDirectory = CorvelPaths::modelsDirectory();
    services.supportsTwoModels = MLXPredictor::supportsTwoModels();
    SettingsCallbacks callbacks;
    callbacks.onSelect = [](const std::string&) {};
    callbacks.statusProvider = [](std::function<void(std::string)> reply) { reply("ready \u2713"); };

    auto model = ModelSettingsViewModel::make(activeModel, services, callbacks);
    bool ok = renderSettingsSnapshot(model, request.tab, request.output);
    model.reset();
    if (ok)
        out << "wrote " << request.output.string() << " (" << title(request.tab) << ")\n";
    else
        out << "failed to render Settings\n";
    return ok ? 0 : 1;
}

} // namespace corvel
