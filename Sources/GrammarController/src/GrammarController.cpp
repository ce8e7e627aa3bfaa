// The grammar controller's triggering, check passes with their cache, underlines, fix menu and
// shortcuts. Applying fixes is in GrammarControllerFixes.cpp, measuring in
// GrammarControllerMeasures.cpp.
#include "GrammarController/GrammarController.hpp"

#include "AppConfig/WritingLanguages.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <algorithm>

namespace corvel {

struct GrammarController::Pass {
    CancellationToken token = makeCancellationToken();
    std::vector<SentenceSegmenter::Sentence> sentences;
    size_t next = 0;
    int calls = 0;
    int freshAnswers = 0;
    bool pending = false;
    bool includeCaretSentence = false;
    int64_t caret = 0;
    std::optional<std::string> fallbackLanguage;
    std::vector<GrammarEdit> results;
};

const std::set<uint16_t>& GrammarController::navigationKeys() {
    static const std::set<uint16_t> keys{123, 124, 125, 126, 115, 116, 117, 119, 121};
    return keys;
}

const std::set<std::string>& GrammarController::excludedApps() {
    // Terminals, code editors and development environments.
    static const std::set<std::string> apps{
        "com.apple.Terminal",
        "com.googlecode.iterm2",
        "com.microsoft.VSCode",
        "com.microsoft.VSCodeInsiders",
        "com.todesktop.230313mzl4w4u92",
        "com.apple.dt.Xcode",
        "com.sublimetext.4",
        "com.sublimetext.3",
        "com.jetbrains.intellij",
        "com.jetbrains.pycharm",
        "com.jetbrains.WebStorm",
        // The same kinds of app under their Linux desktop identifiers.
        "org.gnome.Terminal",
        "org.kde.konsole",
        "xterm",
        "code",
        "org.gnome.Ptyxis",
        "com.mitchellh.ghostty",
    };
    return apps;
}

Color GrammarController::color(EditKind kind) {
    switch (kind) {
    case EditKind::spelling:
        return {1.0, 0.231, 0.188, 1}; // red
    case EditKind::grammar:
        return {0.0, 0.478, 1.0, 1}; // blue
    case EditKind::punctuation:
        return {1.0, 0.584, 0.0, 1}; // orange
    case EditKind::style:
        return {0.686, 0.322, 0.871, 1}; // purple
    }
    return {0.0, 0.478, 1.0, 1};
}

GrammarController::GrammarController(Dependencies d)
    : desktop_(d.desktop), accessibility_(d.accessibility), injector_(d.injector), queue_(d.queue),
      appConfig_(d.appConfig), checker_(std::move(d.checker)), languages_(std::move(d.languages)),
      heldModifiers_(std::move(d.heldModifiers)),
      overlay_(std::make_unique<GrammarOverlayController>(d.panels, d.screens)),
      hud_(std::make_unique<GrammarHUDController>(d.panels, d.measurer, d.fonts, d.screens)) {}

GrammarController::~GrammarController() {
    cancelCheck();
    idleTimer_.cancel();
    settleTimer_.cancel();
    repositionTimer_.cancel();
}

// --- Calls from the coordinator ----------------------------------------------------------------

void GrammarController::handleActivity(uint16_t keyCode) {
    if (!appConfig_.grammarEnabled()) return dismiss();
    scheduleCheck(navigationKeys().contains(keyCode));
}

bool GrammarController::canAcceptNow() const {
    return appConfig_.grammarEnabled() && !activeEdits_.empty();
}

bool GrammarController::claimsKey(uint16_t keyCode, uint64_t flags) const {
    return canAcceptNow() && shortcutAction(keyCode, flags).has_value();
}

bool GrammarController::handleClaimedKey(uint16_t keyCode, uint64_t flags) {
    auto action = shortcutAction(keyCode, flags);
    return action && perform(*action);
}

std::optional<GrammarController::FixAction> GrammarController::shortcutAction(uint16_t keyCode,
                                                                              uint64_t flags) const {
    if (appConfig_.grammarFixAllShortcut().matches(keyCode, flags)) return FixAction::all;
    if (appConfig_.grammarFixNearestShortcut().matches(keyCode, flags)) return FixAction::nearest;
    return std::nullopt;
}

bool GrammarController::perform(FixAction action) {
    return action == FixAction::all ? applyAll(false) : applyNearest();
}

void GrammarController::handleMouseDown() {
    if (appConfig_.grammarEnabled()) scheduleCheck(true);
}

void GrammarController::handleScroll() {
    if (!appConfig_.grammarEnabled() || activeEdits_.empty()) return;
    overlay_->hide();
    hud_->hide();
    repositionTimer_.cancel();
    std::weak_ptr<int> alive = alive_;
    repositionTimer_ = queue_.postAfter(repositionDelay, [this, alive] {
        if (alive.lock()) repositionUnderlines();
    });
}

void GrammarController::handleAppActivated() {
    dismiss();
}

// --- Timers and gates ----------------------------------------------------------------------------

void GrammarController::cancelCheck() {
    if (checkTask_) checkTask_->token->cancel();
    checkTask_.reset();
}

void GrammarController::clearTargets() {
    activeEdits_.clear();
    menuTargets_.clear();
    spanRects_.clear();
}

void GrammarController::hideUnderlines() {
    clearTargets();
    overlay_->hide();
    hud_->hide();
}

void GrammarController::dismiss() {
    cancelCheck();
    idleTimer_.cancel();
    settleTimer_.cancel();
    hideUnderlines();
}

void GrammarController::restartIdleTimer(double delay, bool includeCaretSentence) {
    idleTimer_.cancel();
    std::weak_ptr<int> alive = alive_;
    idleTimer_ = queue_.postAfter(delay, [this, alive, includeCaretSentence] {
        if (alive.lock()) runCheck(includeCaretSentence);
    });
}

void GrammarController::scheduleCheck(bool keepUnderlines) {
    if (!keepUnderlines) {
        cancelCheck();
        clearTargets();
        overlay_->hide();
    }
    settleTimer_.cancel();
    restartIdleTimer(idleDelay, false);
    std::weak_ptr<int> alive = alive_;
    settleTimer_ = queue_.postAfter(settleDelay, [this, alive] {
        if (alive.lock()) runCheck(true);
    });
}

int64_t GrammarController::caretDistance(const TextSpan& span, int64_t caret) {
    if (span.location <= caret && caret <= span.end()) return 0;
    return caret < span.location ? span.location - caret : caret - span.end();
}

std::string GrammarController::cacheKey(const std::optional<GrammarLanguage>& language,
                                        const std::string& trimmedSentence) {
    std::string key = language ? language->code : "-";
    key += '\x1f';
    key += language && language->ignoresMissingDiacritics ? "true" : "false";
    key += '\x1f';
    key += trimmedSentence;
    return key;
}

void GrammarController::runCheck(bool includeCaretSentence) {
    cancelCheck();
    if (!appConfig_.grammarEnabled()) return dismiss();
    auto read = accessibility_.current(true, appConfig_.hasWebsiteRules());
    if (!read) return dismiss();
    if (!appConfig_.isEnabled(read->appBundleID())) return dismiss();
    if (appConfig_.websiteRule(read->websiteHost())) return dismiss();
    if (excludedApps().contains(read->appBundleID().value_or(""))) return dismiss();
    if (read->isSecure() || !read->isEditable()) return dismiss();
    if (read->fullText().empty()) return dismiss();

    const std::string& text = read->fullText();
    const std::string tail =
        text::dropGraphemes(text, text::graphemeCount(text) > fallbackLanguageCharacters
                                      ? text::graphemeCount(text) - fallbackLanguageCharacters
                                      : 0);
    auto pass = std::make_shared<Pass>();
    pass->fallbackLanguage = languages_.settledLanguage ? languages_.settledLanguage(tail) : std::nullopt;
    pass->sentences = SentenceSegmenter::sentences(text);
    pass->caret = read->cursorOffset();
    std::stable_sort(pass->sentences.begin(), pass->sentences.end(), [&](const auto& a, const auto& b) {
        return caretDistance(a.range, pass->caret) < caretDistance(b.range, pass->caret);
    });
    pass->includeCaretSentence = includeCaretSentence;
    lastCaretRect_ = read->caretRect();
    checkTask_ = pass;
    step(pass);
}

void GrammarController::step(const std::shared_ptr<Pass>& pass) {
    while (pass->next < pass->sentences.size()) {
        if (pass->token->isCancelled()) return;
        const auto sentence = pass->sentences[pass->next++];
        const std::string trimmed = text::trimmed(sentence.text);
        if (trimmed.empty()) continue;
        const bool holdsCaret = sentence.range.location < pass->caret && pass->caret < sentence.range.end();
        if (holdsCaret && !pass->includeCaretSentence) continue;
        const auto lang = language(trimmed, pass->fallbackLanguage);
        const std::string key = cacheKey(lang, trimmed);
        if (auto hit = cache_.find(key); hit != cache_.end()) {
            for (auto e : hit->second) {
                e.range.location += sentence.range.location;
                pass->results.push_back(std::move(e));
            }
            continue;
        }
        if (pass->calls >= maxChecksPerCycle) {
            pass->pending = true;
            continue;
        }
        ++pass->calls;
        std::weak_ptr<int> alive = alive_;
        // The answer may come from the proofreader's thread, even after the controller is gone:
        // it touches nothing but the main queue (which outlives the controller) until it runs there.
        MainQueue* queue = &queue_;
        checker_.checkSentence(
            sentence.text, lang,
            [this, queue, alive, pass, key, sentence](std::optional<std::vector<GrammarEdit>> edits) {
                queue->post([this, alive, pass, key, sentence, edits = std::move(edits)] {
                    if (!alive.lock() || pass->token->isCancelled()) return;
                    if (edits) {
                        remember(*edits, key);
                        ++pass->freshAnswers;
                        for (auto e : *edits) {
                            e.range.location += sentence.range.location;
                            pass->results.push_back(std::move(e));
                        }
                    }
                    step(pass);
                });
            });
        return;
    }
    if (pass->token->isCancelled()) return;
    if (checkTask_ == pass) checkTask_.reset();
    present(pass->results);
    if (pass->pending && pass->freshAnswers > 0) restartIdleTimer(followUpDelay, pass->includeCaretSentence);
}

std::optional<GrammarLanguage> GrammarController::language(const std::string& sentence,
                                                           const std::optional<std::string>& fallback) {
    std::vector<std::string> allowed = appConfig_.writingLanguages();
    if (languages_.supportedWritingLanguages) allowed = languages_.supportedWritingLanguages(allowed);
    std::optional<std::string> candidate =
        languages_.settledLanguage ? languages_.settledLanguage(sentence) : std::nullopt;
    if (!candidate) candidate = fallback;
    std::optional<std::string> code;
    if (candidate &&
        (allowed.empty() || std::find(allowed.begin(), allowed.end(), *candidate) != allowed.end()))
        code = candidate;
    else if (allowed.size() == 1)
        code = allowed.front();
    if (!code) return std::nullopt;
    std::optional<std::string> name;
    if (languages_.promptLanguageName) {
        name = languages_.promptLanguageName(*code);
    } else {
        // ICU's English name, unless it only echoes the code back.
        std::string english = WritingLanguages::displayName(*code);
        if (english != *code) name = english;
    }
    if (!name) return std::nullopt;
    const bool regional = languages_.languageIsRegional ? languages_.languageIsRegional(*code) : false;
    const auto plain = appConfig_.languagesIgnoringMissingDiacritics();
    const bool ignores =
        std::find(allowed.begin(), allowed.end(), *code) != allowed.end() && plain.contains(*code);
    return GrammarLanguage{*code, *name, regional, ignores};
}

void GrammarController::remember(const std::vector<GrammarEdit>& edits, const std::string& key) {
    if (!cache_.contains(key)) cacheOrder_.push_back(key);
    cache_[key] = edits;
    while (cacheOrder_.size() > maxCachedSentences) {
        cache_.erase(cacheOrder_.front());
        cacheOrder_.erase(cacheOrder_.begin());
    }
}

// --- Presenting ------------------------------------------------------------------------------------

void GrammarController::placeUnderlines(const std::vector<std::optional<Rect>>& rects) {
    std::vector<GrammarOverlayController::Underline> underlines;
    menuTargets_.clear();
    for (size_t i = 0; i < activeEdits_.size() && i < rects.size(); ++i) {
        if (!rects[i]) continue;
        underlines.push_back({*rects[i], color(activeEdits_[i].kind)});
        menuTargets_.push_back({activeEdits_[i], *rects[i]});
    }
    spanRects_ = menuTargets_;
    if (underlines.empty())
        overlay_->hide();
    else
        overlay_->show(underlines);
}

void GrammarController::present(const std::vector<GrammarEdit>& edits) {
    if (edits.empty()) {
        // Nothing to underline: clear what is shown, but leave the timers alone so that the
        // pass including the caret's sentence still runs after the longer pause.
        hideUnderlines();
        return;
    }
    activeEdits_ = edits;
    std::vector<TextRange> ranges;
    for (const auto& e : edits)
        ranges.push_back({e.range.location, e.range.length});
    auto rects = accessibility_.screenRects(ranges);
    const bool any = std::any_of(rects.begin(), rects.end(), [](const auto& r) { return r.has_value(); });
    if (!any) {
        rects = accessibility_.selectionProbeRects(ranges);
        const auto found =
            std::count_if(rects.begin(), rects.end(), [](const auto& r) { return r.has_value(); });
        clog("grammar: selection probe located " + std::to_string(found) + "/" +
             std::to_string(edits.size()));
    }
    placeUnderlines(rects);
    clog("grammar: " + std::to_string(menuTargets_.size()) + "/" + std::to_string(edits.size()) +
         " edit(s) underlined");
    if (!menuTargets_.empty()) {
        hud_->hide();
        return;
    }
    if (auto caps = accessibility_.focusedElementCapabilities();
        caps && loggedCapabilities_.insert(*caps).second)
        clog("grammar: no underline rects — focused element supports: " + *caps);
    const auto raw = accessibility_.rawBoundsProbe(ranges.front());
    if (loggedCapabilities_.insert(raw).second) clog("grammar: raw bounds probe — " + raw);
    overlay_->hide();
    hud_->hide();
}

void GrammarController::repositionUnderlines() {
    if (activeEdits_.empty()) return overlay_->hide();
    std::vector<TextRange> ranges;
    for (const auto& e : activeEdits_)
        ranges.push_back({e.range.location, e.range.length});
    placeUnderlines(accessibility_.screenRects(ranges));
}

bool GrammarController::handleRightClick(Point point) {
    if (!appConfig_.grammarEnabled()) return false;
    const bool hit = std::any_of(menuTargets_.begin(), menuTargets_.end(),
                                 [&](const SpanTarget& t) { return t.rect.contains(point); });
    if (!hit) return false;
    std::weak_ptr<int> alive = alive_;
    queue_.post([this, alive, point] {
        if (alive.lock()) showFixMenu(point);
    });
    return true;
}

void GrammarController::showFixMenu(Point point) {
    auto it = std::find_if(menuTargets_.begin(), menuTargets_.end(),
                           [&](const SpanTarget& t) { return t.rect.contains(point); });
    if (it == menuTargets_.end()) return;
    FixMenu menu{point, {{fixMenuTitle(it->edit), static_cast<int>(it - menuTargets_.begin()), false}}};
    // "Fix all" applies every active edit, placed on screen or not, so it counts them all.
    if (menuTargets_.size() > 1 || activeEdits_.size() > 1)
        menu.items.push_back({"Fix all " + std::to_string(activeEdits_.size()) + " issues", -1, true});
    menuSnapshot_ = menuTargets_;
    if (onShowFixMenu) onShowFixMenu(menu);
}

void GrammarController::performMenuAction(int tag) {
    if (!menuSnapshot_) return;
    // The tag names a pair of the list the menu was built on; when the underlines have been
    // replaced since, the item does nothing.
    if (*menuSnapshot_ != menuTargets_) return;
    if (tag < 0) {
        applyAll(true);
        return;
    }
    if (static_cast<size_t>(tag) < menuTargets_.size()) applyOne(menuTargets_[static_cast<size_t>(tag)].edit);
}

std::string GrammarController::fixMenuTitle(const GrammarEdit& edit) {
    if (!edit.replacement.empty()) return edit.replacement;
    return "Delete \u201c" + edit.original + "\u201d";
}

std::string GrammarController::describe(const GrammarEdit& edit) {
    return std::string(toString(edit.kind)) + " at [" + std::to_string(edit.range.location) + "," +
           std::to_string(edit.range.length) + "] → " + std::to_string(text::utf16Length(edit.replacement)) +
           " units";
}

} // namespace corvel
