// Proofreads the focused text field of whatever app the user types in: checks sentences after
// pauses in typing, underlines the fixes, offers them on a right click and through two
// shortcuts, and applies them down a ladder of methods, each read back before it counts. Lives
// on the main queue; the only blocking waits are the short read-backs of a running fix.
#pragma once

#include "AccessibilityKit/AccessibilityContext.hpp"
#include "AppConfig/AppConfigStore.hpp"
#include "Grammar/GrammarChecker.hpp"
#include "Grammar/GrammarTypes.hpp"
#include "Grammar/SentenceSegmenter.hpp"
#include "InputKit/TextInjector.hpp"
#include "Platform/Desktop.hpp"
#include "Platform/FontResolver.hpp"
#include "Platform/Panel.hpp"
#include "Platform/TextMeasurer.hpp"
#include "SuggestionUI/GrammarHUDController.hpp"
#include "SuggestionUI/GrammarOverlayController.hpp"
#include "Support/MainQueue.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvel {

// The language questions the controller asks of the spelling services; every member may be left
// empty, and the controller then behaves as when the answer is "nothing known".
struct GrammarLanguageServices {
    // A language code when the text reads as one language with confidence (at least 0.9, more than
    // 15 characters read).
    std::function<std::optional<std::string>(const std::string& text)> settledLanguage;
    // The writing languages the spell checker really supports, in their order.
    std::function<std::vector<std::string>(const std::vector<std::string>& codes)> supportedWritingLanguages;
    // The name the proofreading prompt uses for a code, or nothing.
    std::function<std::optional<std::string>(const std::string& code)> promptLanguageName;
    std::function<bool(const std::string& code)> languageIsRegional;
};

class GrammarController {
  public:
    enum class FixAction { nearest, all };

    // The typed ways of replacing a span; the description keys the per-app untrusted set.
    enum class SelectionMethod { accessibility, mouse, keys, anchoredKeys, clickAndType };
    static std::string_view describe(SelectionMethod method);

    enum class ConfirmKind { confirmed, unchanged, changedWrongly };
    struct ConfirmResult {
        ConfirmKind kind = ConfirmKind::unchanged;
        int64_t milliseconds = 0;
        std::optional<std::string> lastReading; // the last value that differed from the text before
        bool sawReading = false;                // any value or rendered text could be read
    };

    struct SpanTarget {
        GrammarEdit edit;
        Rect rect;
        bool operator==(const SpanTarget&) const = default;
    };

    // The fix menu as the app draws it (a thin QMenu, for instance): items in order, each with
    // the tag that performMenuAction() takes; a separator goes before the "Fix all" item.
    struct FixMenuItem {
        std::string title;
        int tag = 0;
        bool separatorBefore = false;
        bool operator==(const FixMenuItem&) const = default;
    };
    struct FixMenu {
        Point location; // top-left screen point of the right click
        std::vector<FixMenuItem> items;
        bool operator==(const FixMenu&) const = default;
    };

    struct Dependencies {
        Desktop& desktop;
        AccessibilityContext& accessibility; // the controller's own reader
        TextInjector& injector;
        MainQueue& queue;
        AppConfigStore& appConfig;
        GrammarChecker checker;
        PanelFactory& panels;
        TextMeasurer& measurer;
        FontResolver& fonts;
        ScreenSource screens;
        GrammarLanguageServices languages;
        // Modifier flags held right now on the whole keyboard; nothing known counts as none.
        std::function<uint64_t()> heldModifiers;
    };

    // Delays, in seconds.
    static constexpr double idleDelay = 0.9;
    static constexpr double settleDelay = 2.4;
    static constexpr double followUpDelay = 0.4;
    static constexpr double recheckAfterFixDelay = 0.35;
    static constexpr double repositionDelay = 0.2;
    static constexpr double focusClickPause = 0.09;
    static constexpr double modifierPollInterval = 0.02;
    static constexpr int modifierPollAttempts = 25;
    static constexpr int maxChecksPerCycle = 6;
    static constexpr size_t maxCachedSentences = 400;
    static constexpr size_t fallbackLanguageCharacters = 600;
    static constexpr int64_t maxWalkSteps = 400;
    static constexpr int64_t maxRetypeKeystrokes = 400;

    static const std::set<uint16_t>& navigationKeys();
    static const std::set<std::string>& excludedApps();
    static Color color(EditKind kind);

    explicit GrammarController(Dependencies dependencies);
    ~GrammarController();
    GrammarController(const GrammarController&) = delete;
    GrammarController& operator=(const GrammarController&) = delete;

    // --- What the prediction coordinator calls ----------------------------------------------
    // Every key it sees (after the tap answered).
    void handleActivity(uint16_t keyCode);
    // Inside the tap callback, from state held: the key is one of the fix shortcuts, checking is
    // on and underlines are active. A true answer means: swallow it, then call handleClaimedKey.
    bool claimsKey(uint16_t keyCode, uint64_t flags) const;
    // Runs the fix the claimed chord stands for; false when it stands for none or none started.
    bool handleClaimedKey(uint16_t keyCode, uint64_t flags);
    // Inside the tap callback for every right mouse-down: true when the point is on an underline;
    // the fix menu is then built one main-queue turn later and handed to onShowFixMenu.
    bool handleRightClick(Point point);
    // Left or right mouse-down anywhere, scroll-wheel events, and another app becoming active.
    void handleMouseDown();
    void handleScroll();
    void handleAppActivated();

    bool canAcceptNow() const;
    std::optional<FixAction> shortcutAction(uint16_t keyCode, uint64_t flags) const;
    bool perform(FixAction action);
    // The chosen item of the menu last handed out.
    void performMenuAction(int tag);

    // Called after fixes were applied (the coordinator re-reads the field).
    std::function<void()> onDidApplyFix;
    // The fix menu to show at the right click.
    std::function<void(const FixMenu&)> onShowFixMenu;
    // A problem the user must see (also shown in the message panel near the caret).
    std::function<void(const std::string& message)> onUserNotice;

    // --- State, for the app's diagnostics and for tests ----------------------------------------
    const std::vector<GrammarEdit>& activeEdits() const { return activeEdits_; }
    const std::vector<SpanTarget>& menuTargets() const { return menuTargets_; }
    size_t cachedSentenceCount() const { return cache_.size(); }
    bool isCached(const std::string& key) const { return cache_.contains(key); }
    bool isFixing() const { return fixing_; }
    bool isUntrusted(SelectionMethod method, const std::string& app) const;
    const std::set<std::string>& untrusted() const { return untrusted_; }
    const std::set<std::string>& replaceRangeIgnored() const { return replaceRangeIgnored_; }
    const std::set<std::string>& findAndReplaceIgnored() const { return findAndReplaceIgnored_; }
    std::optional<bool> cachedCaretProbe(const std::string& app) const;
    const GrammarOverlayController& overlay() const { return *overlay_; }
    const GrammarHUDController& hud() const { return *hud_; }

    // Pieces with no state, public for their table tests.
    static std::string cacheKey(const std::optional<GrammarLanguage>& language,
                                const std::string& trimmedSentence);
    static int64_t caretDistance(const TextSpan& span, int64_t caret);
    static std::string fixMenuTitle(const GrammarEdit& edit);
    static std::string describe(const GrammarEdit& edit);
    static std::optional<std::string> applying(const GrammarEdit& edit, const std::string& text);
    static bool holds(const GrammarEdit& edit, const std::string& text);
    static bool arrowKeysMatchOffsets(const std::string& text);
    static int occurrences(const std::string& needle, const std::string& text);
    static std::string describeOutcome(const std::string& before, const std::optional<std::string>& now,
                                       const std::string& expected);
    // The caret after fixes applied in the given order, from the caret read before the first.
    static int64_t caretAfter(const std::vector<GrammarEdit>& applied, int64_t caret);
    // Of fixes applied in the given order, those whose replacement the text really holds where it
    // belongs (an undo may have taken some of them back); the order is kept.
    static std::vector<GrammarEdit> stillApplied(const std::vector<GrammarEdit>& applied,
                                                 const std::string& text);

    // How long a change is waited for, in seconds: a typed fix to show in the field's value, an
    // accessibility write to land, one undo press to show.
    static constexpr double typedOutcomeDeadline = 2.0;
    static constexpr double writeDeadline = 1.0;
    static constexpr double undoPressDeadline = 0.3;
    // Presses that change nothing before undo gives up, and the most presses it ever sends.
    static constexpr int idleUndoPresses = 3;
    static constexpr int maxUndoPresses = 400;

  private:
    struct Pass;
    struct CaretSource {
        int64_t offset = 0;
        std::string name; // "range" or "markers"
        std::function<std::optional<int64_t>()> read;
    };
    // Where the fix started: the field and app every typed rung must still be facing.
    struct FixFocus {
        ElementRef element;
        std::optional<int32_t> pid;
    };
    struct Ladder {
        GrammarEdit edit;
        std::optional<Rect> rect;
        std::string app;
        std::optional<std::string> expectedAtStart;
        std::optional<int64_t> caretToRestore;
        int64_t insertionEnd = 0;
    };
    enum class Outcome { applied, failed, fallThrough };

    // Triggering and checking.
    void dismiss();
    void hideUnderlines();
    void clearTargets();
    void scheduleCheck(bool keepUnderlines);
    void cancelCheck();
    void runCheck(bool includeCaretSentence);
    void step(const std::shared_ptr<Pass>& pass);
    std::optional<GrammarLanguage> language(const std::string& sentence,
                                            const std::optional<std::string>& fallback);
    void remember(const std::vector<GrammarEdit>& edits, const std::string& key);
    void restartIdleTimer(double delay, bool includeCaretSentence);

    // Presenting.
    void present(const std::vector<GrammarEdit>& edits);
    void repositionUnderlines();
    void placeUnderlines(const std::vector<std::optional<Rect>>& rects);
    void showFixMenu(Point point);

    // Applying.
    bool applyNearest();
    bool applyAll(bool focusFirst);
    void applyOne(const GrammarEdit& edit);
    void applySequentially(std::vector<GrammarEdit> edits, bool focusFirst, std::vector<GrammarEdit> applied,
                           std::function<void(std::vector<GrammarEdit>)> completion);
    void applyEdit(const GrammarEdit& edit, bool focusFirst, std::function<void(bool)> completion);
    void afterModifiersReleased(int attempt, std::function<void()> body);
    bool runLadder(const Ladder& ladder);
    Outcome resolveUncertain(const std::string& before, const std::optional<std::string>& expected,
                             const std::string& app, const std::string& method, const TextSpan& stretch);
    void finish(const std::vector<GrammarEdit>& applied, int64_t caret);
    bool beginFix();
    void endFix();

    // Measuring (blocking, short).
    std::optional<TextContext> plainRead();
    std::optional<std::string> settledFullText();
    std::optional<int64_t> settledCaretOffset(const std::function<std::optional<int64_t>()>& read);
    bool caretSettles(int64_t target, int64_t steps, const std::function<std::optional<int64_t>()>& read);
    bool caretOffsetsAreLive(const std::string& app);
    std::optional<CaretSource> caretToWalkFrom(const TextContext& read);
    bool placeCaretAfterSpan(const GrammarEdit& edit, const std::optional<Rect>& rect);
    // Watches the field until it reads `expected` or the deadline passes. Without `waitForChange`
    // a field that shows no change at all is given up after a quarter second; with it the whole
    // deadline is waited for a first change (a value that lags behind typing), and a changed value
    // that then stays the same for a quarter second ends the watch.
    ConfirmResult confirm(const std::string& expected, const std::string& before, bool waitForChange = false,
                          double deadline = typedOutcomeDeadline);
    // Presses undo until the text reads `before` again, as long as every press that changes the
    // text keeps it inside the stretch of the text before that the fix changed (the text before
    // and after `stretch` untouched): apps whose undo steps are single keystrokes need one press
    // per keystroke.
    bool undo(const std::string& before, const std::optional<std::string>& wrong, const std::string& app,
              const TextSpan& stretch);
    bool checkOutcome(const std::optional<std::string>& expected, const std::optional<std::string>& before,
                      const std::string& untrustedKey, const std::string& app, const TextSpan& stretch);
    void markUntrusted(const std::string& app, std::string_view method);
    bool focusStillHolds();
    void notifyUser(const std::string& message);

    // Typed replacement.
    std::optional<SelectionMethod> replaceSpan(const GrammarEdit& edit, const std::optional<Rect>& rect,
                                               const std::string& app);
    bool typeOverSelection(const GrammarEdit& edit);
    bool caretClickedToEnd(const Rect& rect);
    bool mouseSelects(const GrammarEdit& edit, const Rect& rect);
    bool clickAndRetype(const GrammarEdit& edit, const Rect& rect, const std::string& app);
    bool anchoredKeysReplace(const GrammarEdit& edit, const std::string& app);
    // Deletes `deleting` units before the caret, which stands `caret` units into the field, and
    // types the text; whether it was typed (not when the focus moved, or when the field did not
    // take the Backspaces and was left as it was).
    bool typeReplacing(int64_t deleting, const std::string& text, int64_t caret);

    Desktop& desktop_;
    AccessibilityContext& accessibility_;
    TextInjector& injector_;
    MainQueue& queue_;
    AppConfigStore& appConfig_;
    GrammarChecker checker_;
    GrammarLanguageServices languages_;
    std::function<uint64_t()> heldModifiers_;
    std::unique_ptr<GrammarOverlayController> overlay_;
    std::unique_ptr<GrammarHUDController> hud_;

    WorkHandle idleTimer_, settleTimer_, repositionTimer_;
    std::shared_ptr<Pass> checkTask_;
    std::map<std::string, std::vector<GrammarEdit>> cache_;
    std::vector<std::string> cacheOrder_;
    std::vector<GrammarEdit> activeEdits_;
    std::vector<SpanTarget> menuTargets_;
    std::vector<SpanTarget> spanRects_;
    std::optional<std::vector<SpanTarget>> menuSnapshot_; // the targets the open menu was built on
    std::optional<Rect> lastCaretRect_;
    std::set<std::string> untrusted_;
    std::set<std::string> replaceRangeIgnored_;
    std::set<std::string> findAndReplaceIgnored_;
    std::map<std::string, bool> caretOffsetsLive_;
    std::set<std::string> loggedCapabilities_;
    bool fixing_ = false;
    int undoPresses_ = 0; // undo presses sent since the controller started
    std::optional<FixFocus> fixFocus_;
    bool focusLost_ = false;
    // Callbacks posted to the queue hold this weakly and do nothing once the controller is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace corvel
