// The real prediction stack and the desktop services behind it: the AT-SPI desktop, the X11 key
// tap, XTest typing, the Qt ghost panels, Hunspell and CLD2, the model runner, the coordinator
// and the grammar controller wired to it.
// Everything lives for the whole process and is used on the GUI thread.
#pragma once

#include "AppShell/ShellPorts.hpp"
#include "CoreModel/Geometry.hpp"
#include "Support/MainQueue.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace corvel {

class AtspiDesktop;
class SpellCheckerLanguages;
class LanguageRecognizer;

class AppStack {
  public:
    AppStack(MainQueue& queue, AtspiDesktop& desktop);
    ~AppStack();
    AppStack(const AppStack&) = delete;
    AppStack& operator=(const AppStack&) = delete;

    // The builder the app shell calls once when normal operation starts.
    PredictionStack build(const MLXPredictor::Configuration& configuration, const StackInputs& inputs);

    std::shared_ptr<SpellCheckerLanguages> spellLanguages();
    std::shared_ptr<const LanguageRecognizer> recognizer();
    // The coordinator's desktop hooks: called when the frontmost app changes.
    void frontmostAppChanged();
    // A mouse button went down somewhere on the screen; the wheel turned.
    void mouseDown(std::optional<Point> location);
    void scrolled();
    // The light poll: the frontmost app, and the key grabs (a grammar underline may have come).
    void tick();
    // The modifier keys held right now on the whole keyboard (before synthetic keys are sent).
    void setHeldModifiers(std::function<uint64_t()> held);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace corvel
