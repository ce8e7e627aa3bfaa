// The "--settings-snapshot" developer mode: a view model on stores of its own (read from the
// standard settings, written nowhere), one tab rendered to PNG and written through the checks
// every output file goes through.
#include "SettingsWindow/SettingsWindow.hpp"

#include "MLXPredictor/MLXPredictor.hpp"
#include "ModelManager/ModelSettingsStore.hpp"
#include "Spelling/HunspellSpellChecker.hpp"
#include "Spelling/SpellCheckerLanguages.hpp"
#include "Support/CorvelPaths.hpp"
#include "Support/Defaults.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"
#include "Support/Log.hpp"

#include <QApplication>
#include <QBuffer>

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

SettingsSnapshotRequest SettingsSnapshotRequest::parse(const std::vector<std::string>& args) {
    SettingsSnapshotRequest request;
    bool havePath = false, haveTab = false;
    for (const auto& arg : args) {
        if (!arg.empty() && arg[0] == '-') break;
        bool png = arg.size() >= 4 && arg.compare(arg.size() - 4, 4, ".png") == 0;
        if (png && !havePath) {
            request.output = arg;
            havePath = true;
        } else if (!png && !haveTab) {
            haveTab = true;
            if (auto tab = settingsTabNamed(arg)) request.tab = *tab;
        }
    }
    return request;
}

bool renderSettingsSnapshot(const std::shared_ptr<ModelSettingsViewModel>& viewModel, SettingsTab tab,
                            const std::filesystem::path& output,
                            const std::function<void(SettingsWindow&, const QImage&)>& inspect) {
    if (!QApplication::instance() || !viewModel) return false;
    viewModel->showGrammarEnabledWithoutStoring(true);
    viewModel->setSelectedTab(tab);
    SettingsWindow window;
    window.setAttribute(Qt::WA_DontShowOnScreen, true);
    window.setViewModel(viewModel);
    window.QWidget::show();
    window.rebuildNow();
    // Let the scroll areas settle (a scroll bar that appears narrows the page once more).
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
    QImage image = window.renderContent(2.0);
    if (inspect) inspect(window, image);
    window.setViewModel(nullptr);
    window.hide();
    if (image.isNull()) return false;

    // The same checks and the same write as every other output file.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || bytes.isEmpty()) return false;
    bool ok = true;
    try {
        writeOutputFile(output, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    } catch (const FileError& e) {
        clog(std::string("settings snapshot: ") + e.what());
        ok = false;
    }
    return ok;
}

} // namespace corvel
