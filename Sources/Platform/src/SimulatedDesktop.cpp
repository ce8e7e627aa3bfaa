#include "Platform/SimulatedDesktop.hpp"

#include "Platform/LateApps.hpp"
#include "Platform/VirtualKeys.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

namespace corvel {
namespace {

// Attributes whose answer carries a field's text; a secure field's reads of them are counted.
bool carriesText(std::string_view name) {
    return name == "AXValue" || name == "AXSelectedText" || name == "AXStringForRange" ||
           name == "AXAttributedStringForRange" || name == "AXStringForTextMarkerRange" ||
           name == "AXAttributedStringForTextMarkerRange";
}

int64_t len16(const std::string& s) {
    return static_cast<int64_t>(text::utf16Length(s));
}

std::string substring16(const std::string& s, TextRange r) {
    size_t a = text::byteOffsetForUtf16(s, r.location);
    size_t b = text::byteOffsetForUtf16(s, r.end());
    return b > a ? s.substr(a, b - a) : std::string();
}

std::string replaced16(const std::string& s, TextRange r, std::string_view with) {
    size_t a = text::byteOffsetForUtf16(s, r.location);
    size_t b = text::byteOffsetForUtf16(s, r.end());
    return s.substr(0, a) + std::string(with) + s.substr(std::max(a, b));
}

bool validRange(const std::string& s, TextRange r) {
    return r.location >= 0 && r.length >= 0 && r.end() <= len16(s);
}

Rect unite(const Rect& a, const Rect& b) {
    double x0 = std::min(a.minX(), b.minX()), y0 = std::min(a.minY(), b.minY());
    double x1 = std::max(a.maxX(), b.maxX()), y1 = std::max(a.maxY(), b.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

} // namespace

struct SimulatedDesktop::Node {
    enum class Kind { systemWide, app, window, element, field };
    uint64_t id = 0;
    Kind kind = Kind::element;
    int32_t pid = 0;
    std::weak_ptr<Node> parent;
    std::vector<NodeRef> children;
    std::map<std::string, AttributeValue, std::less<>> attributes;
    std::set<std::string, std::less<>> settable;
    std::optional<Rect> frame;
    std::map<std::string, int, std::less<>> reads;

    // Application nodes.
    AppSpec app;
    int treeRequests = 0;

    // Text fields.
    struct Snapshot {
        std::string text;
        TextRange selection;
    };
    std::string text;
    TextRange selection;
    double fontSize = 13;
    std::string fontName;
    std::optional<std::string> placeholder;
    std::optional<AttributeDictionary> fontAttributes;
    std::optional<std::string> textAlignment;
    FieldQuirks quirks;
    std::optional<Snapshot> stale;
    int staleReadsLeft = 0;
    std::optional<TextRange> staleSelection;
    int staleSelectionReadsLeft = 0;
    std::optional<Snapshot> pending;
    int pendingReadsLeft = 0;
    double lastKeyAt = -std::numeric_limits<double>::infinity();
    std::optional<std::minstd_rand> dropChooser;
    int droppedKeys = 0;

    bool isSecure() const {
        auto it = attributes.find("AXSubrole");
        return it != attributes.end() && it->second.string() && *it->second.string() == "AXSecureTextField";
    }
};

struct SimulatedDesktop::State {
    uint64_t nextId = 1;
    NodeRef systemWide;
    std::vector<NodeRef> apps;
    NodeRef focused;
    NodeRef frontmost;
    bool focusReported = true;
    std::vector<Screen> screens{Screen{{0, 0, 1920, 1080}}};
    bool accessibilityTrusted = true;
    bool inputMonitoringTrusted = true;
    bool markersAvailable = true;
    int prompts = 0;
    std::vector<std::string> opened;
    double clock = 1000;
    int secureReads = 0;
    int64_t totalReads = 0;
    std::set<int32_t> unansweringPids;
    std::map<int32_t, double> unansweringUntil;
    std::set<std::pair<const Node*, std::string>> unansweredAttributes;
    std::set<int32_t> stoppedPids;
    std::map<int32_t, double> answerDelays;
    LateApps lateApps{SimulatedDesktop::passOverSeconds};
    bool patient = false;
    double patientUntil = 0;
    // When the current patient stretch began, and the longest one's waiting so far.
    double patientSince = 0;
    double longestPatient = 0;
    uint64_t unanswered = 0;
    // True (and counted) when the node's app does not answer in time.
    bool unanswering(const Node& n) {
        if (n.kind == Node::Kind::systemWide) return false;
        auto until = unansweringUntil.find(n.pid);
        if (until != unansweringUntil.end() && clock >= until->second) unansweringUntil.erase(until);
        if (!unansweringPids.count(n.pid) && !unansweringUntil.count(n.pid)) return answersLate(n.pid);
        ++unanswered;
        return true;
    }
    // True (and counted) when the app answers later than the call may wait.
    bool answersLate(int32_t pid) {
        const std::string app = std::to_string(pid);
        const bool patientCall = patient && clock < patientUntil && !stoppedPids.count(pid);
        if (lateApps.isMarked(app) && lateApps.passesOver(app, clock, patientCall)) {
            ++unanswered;
            return true;
        }
        auto delay = answerDelays.find(pid);
        if (delay == answerDelays.end()) return false;
        const double bound =
            patientCall ? std::min(SimulatedDesktop::patientCallBound,
                                   std::max(SimulatedDesktop::shortCallBound, patientUntil - clock))
                        : SimulatedDesktop::shortCallBound;
        if (delay->second <= bound) {
            clock += delay->second;
            return false;
        }
        clock += bound;
        lateApps.markLate(app, clock, patientCall);
        ++unanswered;
        return true;
    }

    NodeRef appNode(int32_t pid) const {
        for (const auto& a : apps)
            if (a->app.pid == pid) return a;
        return nullptr;
    }
    NodeRef appOf(const NodeRef& n) const { return n ? appNode(n->pid) : nullptr; }
    // Counts one read of the node and charges the app's read cost to the clock.
    void noteRead(Node& n, std::string_view name) {
        ++n.reads[std::string(name)];
        ++totalReads;
        if (n.kind == Node::Kind::systemWide) return;
        if (NodeRef app = appNode(n.pid); app && app->app.secondsPerRead > 0) clock += app->app.secondsPerRead;
    }
    bool hidesTree(const NodeRef& app) const {
        return app && app->treeRequests < app->app.exposesTreeAfterRequests;
    }
    // The focused element as the system-wide element (inApp null) or an application element reports it.
    NodeRef reportedFocus(const NodeRef& inApp) const {
        if (!focused || !focusReported) return nullptr;
        NodeRef app = appOf(focused);
        if (hidesTree(app)) return nullptr;
        if (inApp && app != inApp) return nullptr;
        if (!inApp && app && !app->app.announcesFocus) return nullptr;
        return focused;
    }
};

// One handle on a node; several handles may denote the same node.
class SimulatedDesktop::SimElement final : public Element {
  public:
    SimElement(SimulatedDesktop* desktop, NodeRef node) : d_(desktop), node_(std::move(node)) {}

    AttributeAnswer attribute(std::string_view name) override;
    AttributeAnswer parameterizedAttribute(std::string_view name, const AttributeValue& parameter) override;
    std::optional<bool> isAttributeSettable(std::string_view name) override;
    AXError setAttribute(std::string_view name, const AttributeValue& value) override;
    std::optional<std::vector<std::string>> attributeNames() override;
    std::optional<std::vector<std::string>> parameterizedAttributeNames() override;
    ElementRef elementAtPosition(Point point) override;
    std::optional<int32_t> pid() override;
    void setMessagingTimeout(double seconds) override { timeout_ = seconds; }
    bool isSameElement(const Element& other) const override {
        auto* o = dynamic_cast<const SimElement*>(&other);
        return o && o->node_ == node_;
    }

    std::optional<double> timeout() const { return timeout_; }

  private:
    ElementRef wrap(const NodeRef& n) const { return n ? std::make_shared<SimElement>(d_, n) : nullptr; }
    AttributeAnswer fieldAttribute(Node& n, std::string_view name, bool& handled);
    Rect layoutBounds(const Node& n, TextRange r) const;
    AttributeAnswer boundsAnswer(const Node& n, TextRange r) const;
    AXError replaceIn(Node& n, TextRange r, const std::string& with);
    void applyEdit(Node& n, std::string text, TextRange selection);

    SimulatedDesktop* d_;
    NodeRef node_;
    std::optional<double> timeout_;
};

SimulatedDesktop::SimulatedDesktop() : s_(std::make_unique<State>()) {
    s_->systemWide = std::make_shared<Node>();
    s_->systemWide->kind = Node::Kind::systemWide;
    s_->systemWide->id = s_->nextId++;
    s_->systemWide->attributes["AXRole"] = "AXSystemWide";
}

SimulatedDesktop::~SimulatedDesktop() = default;

// --- Building --------------------------------------------------------------------------------

SimulatedDesktop::NodeRef SimulatedDesktop::addApp(int32_t pid, std::optional<std::string> bundleID,
                                                   std::optional<std::string> name) {
    AppSpec spec;
    spec.pid = pid;
    spec.bundleID = std::move(bundleID);
    spec.name = std::move(name);
    return addApp(spec);
}

SimulatedDesktop::NodeRef SimulatedDesktop::addApp(const AppSpec& spec) {
    std::lock_guard lock(mutex_);
    auto n = std::make_shared<Node>();
    n->id = s_->nextId++;
    n->kind = Node::Kind::app;
    n->pid = spec.pid;
    n->app = spec;
    n->attributes["AXRole"] = "AXApplication";
    if (spec.name) n->attributes["AXTitle"] = *spec.name;
    s_->apps.push_back(n);
    if (!s_->frontmost) s_->frontmost = n;
    return n;
}

static SimulatedDesktop::NodeRef attach(const SimulatedDesktop::NodeRef& parent,
                                        SimulatedDesktop::NodeRef child) {
    child->parent = parent;
    child->pid = parent->pid;
    parent->children.push_back(child);
    return child;
}

SimulatedDesktop::NodeRef SimulatedDesktop::addWindow(const NodeRef& app, Rect frame) {
    std::lock_guard lock(mutex_);
    auto n = std::make_shared<Node>();
    n->id = s_->nextId++;
    n->kind = Node::Kind::window;
    n->frame = frame;
    n->attributes["AXRole"] = "AXWindow";
    return attach(app, n);
}

SimulatedDesktop::NodeRef SimulatedDesktop::addElement(const NodeRef& parent, const ElementSpec& spec) {
    std::lock_guard lock(mutex_);
    auto n = std::make_shared<Node>();
    n->id = s_->nextId++;
    n->kind = Node::Kind::element;
    n->frame = spec.frame;
    for (const auto& [k, v] : spec.attributes)
        n->attributes[k] = v;
    n->attributes["AXRole"] = spec.role;
    if (spec.subrole) n->attributes["AXSubrole"] = *spec.subrole;
    if (spec.identifier) n->attributes["AXIdentifier"] = *spec.identifier;
    for (const auto& s : spec.settable)
        n->settable.insert(s);
    return attach(parent, n);
}

SimulatedDesktop::NodeRef SimulatedDesktop::addWebArea(const NodeRef& parent, std::optional<std::string> url,
                                                       Rect frame) {
    ElementSpec spec;
    spec.role = "AXWebArea";
    spec.frame = frame;
    if (url) spec.attributes["AXURL"] = *url;
    return addElement(parent, spec);
}

SimulatedDesktop::NodeRef SimulatedDesktop::addTextField(const NodeRef& parent, const FieldSpec& spec) {
    std::lock_guard lock(mutex_);
    auto n = std::make_shared<Node>();
    n->id = s_->nextId++;
    n->kind = Node::Kind::field;
    n->frame = spec.frame;
    n->attributes["AXRole"] = spec.role;
    if (spec.subrole) n->attributes["AXSubrole"] = *spec.subrole;
    if (spec.identifier) n->attributes["AXIdentifier"] = *spec.identifier;
    n->text = spec.text;
    int64_t caret = std::clamp<int64_t>(spec.caretUtf16.value_or(len16(spec.text)), 0, len16(spec.text));
    n->selection = {caret, 0};
    n->fontSize = spec.fontSize;
    n->fontName = spec.fontName;
    if (!spec.placeholder.empty()) n->placeholder = spec.placeholder;
    n->fontAttributes = spec.fontAttributes;
    n->textAlignment = spec.textAlignment;
    n->quirks = spec.quirks;
    return attach(parent, n);
}

void SimulatedDesktop::setAttribute(const NodeRef& node, const std::string& name, AttributeValue value) {
    std::lock_guard lock(mutex_);
    node->attributes[name] = std::move(value);
}

void SimulatedDesktop::removeAttribute(const NodeRef& node, const std::string& name) {
    std::lock_guard lock(mutex_);
    node->attributes.erase(name);
}

void SimulatedDesktop::setQuirks(const NodeRef& field, const FieldQuirks& quirks) {
    std::lock_guard lock(mutex_);
    field->quirks = quirks;
    field->dropChooser.reset();
}

void SimulatedDesktop::focus(const NodeRef& node) {
    std::lock_guard lock(mutex_);
    s_->focused = node;
    if (NodeRef app = s_->appOf(node)) s_->frontmost = app;
}

void SimulatedDesktop::clearFocus() {
    std::lock_guard lock(mutex_);
    s_->focused = nullptr;
}

void SimulatedDesktop::setFrontmost(const NodeRef& app) {
    std::lock_guard lock(mutex_);
    s_->frontmost = app;
}

void SimulatedDesktop::setAnswering(const NodeRef& app, bool answers) {
    std::lock_guard lock(mutex_);
    if (!app) return;
    if (answers)
        s_->unansweringPids.erase(app->pid);
    else
        s_->unansweringPids.insert(app->pid);
}

void SimulatedDesktop::setUnansweringFor(const NodeRef& app, double seconds) {
    std::lock_guard lock(mutex_);
    if (app) s_->unansweringUntil[app->pid] = s_->clock + seconds;
}

void SimulatedDesktop::setAttributeUnanswered(const NodeRef& node, const std::string& attribute, bool unanswered) {
    std::lock_guard lock(mutex_);
    if (!node) return;
    if (unanswered)
        s_->unansweredAttributes.insert({node.get(), attribute});
    else
        s_->unansweredAttributes.erase({node.get(), attribute});
}

void SimulatedDesktop::setStopped(const NodeRef& app, bool stopped) {
    std::lock_guard lock(mutex_);
    if (!app) return;
    if (stopped)
        s_->stoppedPids.insert(app->pid);
    else
        s_->stoppedPids.erase(app->pid);
}

void SimulatedDesktop::setAnswerDelay(const NodeRef& app, double seconds) {
    std::lock_guard lock(mutex_);
    if (!app) return;
    if (seconds > 0)
        s_->answerDelays[app->pid] = seconds;
    else
        s_->answerDelays.erase(app->pid);
}

bool SimulatedDesktop::setPatient(bool patient) {
    std::lock_guard lock(mutex_);
    const bool before = s_->patient;
    s_->patient = patient;
    if (patient && !before) {
        s_->patientUntil = s_->clock + patientStretchSeconds;
        s_->patientSince = s_->clock;
    } else if (!patient && before) {
        s_->longestPatient = std::max(s_->longestPatient, s_->clock - s_->patientSince);
    }
    return before;
}

double SimulatedDesktop::longestPatientStretch() const {
    std::lock_guard lock(mutex_);
    return s_->longestPatient;
}

bool SimulatedDesktop::isProcessStopped(int32_t pid) const {
    std::lock_guard lock(mutex_);
    return s_->stoppedPids.count(pid) > 0;
}

uint64_t SimulatedDesktop::unansweredCalls() const {
    std::lock_guard lock(mutex_);
    return s_->unanswered;
}

void SimulatedDesktop::setFocusReported(bool reported) {
    std::lock_guard lock(mutex_);
    s_->focusReported = reported;
}

void SimulatedDesktop::setScreens(std::vector<Screen> screens) {
    std::lock_guard lock(mutex_);
    s_->screens = std::move(screens);
}

void SimulatedDesktop::setAccessibilityTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    s_->accessibilityTrusted = trusted;
}

void SimulatedDesktop::setInputMonitoringTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    s_->inputMonitoringTrusted = trusted;
}

void SimulatedDesktop::setMarkersAvailable(bool available) {
    std::lock_guard lock(mutex_);
    s_->markersAvailable = available;
}

// --- The user's side -----------------------------------------------------------------------------

void SimulatedDesktop::typeText(const NodeRef& field, std::string_view typed) {
    std::lock_guard lock(mutex_);
    std::string closer;
    if (field->quirks.closesPairs && typed.size() == 1) {
        const std::string_view openers = "([{\"'", closers = ")]}\"'";
        if (size_t at = openers.find(typed.front()); at != std::string_view::npos) closer = closers.substr(at, 1);
    }
    editAsTyping(field, field->selection, std::string(typed) + closer);
    field->selection.location -= len16(closer);
}

void SimulatedDesktop::editAsTyping(const NodeRef& field, TextRange range, std::string_view typed) {
    std::lock_guard lock(mutex_);
    Node& n = *field;
    if (!validRange(n.text, range)) return;
    Node::Snapshot before{n.text, n.selection};
    std::string landed(typed);
    if (n.quirks.typedSpaceAsNoBreakSpace)
        for (size_t at = landed.find(' '); at != std::string::npos; at = landed.find(' ', at + 2))
            landed.replace(at, 1, "\xC2\xA0");
    n.text = replaced16(n.text, range, landed);
    n.selection = {range.location + len16(landed), 0};
    if (n.quirks.staleReadsAfterTyping > 0) {
        if (!n.stale) n.stale = before;
        n.staleReadsLeft = n.quirks.staleReadsAfterTyping;
    }
    if (n.quirks.staleSelectionReadsAfterTyping > 0) {
        if (!n.staleSelection) n.staleSelection = before.selection;
        n.staleSelectionReadsLeft = n.quirks.staleSelectionReadsAfterTyping;
    }
}

bool SimulatedDesktop::takesKey(const NodeRef& field, uint16_t keyCode, bool injected) {
    std::lock_guard lock(mutex_);
    Node& n = *field;
    const double gap = s_->clock - n.lastKeyAt;
    n.lastKeyAt = s_->clock;
    if (!injected || keyCode != vk::deleteBackward || n.quirks.fastBackspaceDropShare <= 0 ||
        gap >= n.quirks.fastKeyGap)
        return true;
    if (!n.dropChooser) n.dropChooser.emplace(n.quirks.dropSeed);
    if (std::uniform_real_distribution<double>(0, 1)(*n.dropChooser) >= n.quirks.fastBackspaceDropShare) return true;
    ++n.droppedKeys;
    return false;
}

int SimulatedDesktop::droppedKeys(const NodeRef& field) const {
    std::lock_guard lock(mutex_);
    return field->droppedKeys;
}

void SimulatedDesktop::setSelection(const NodeRef& field, TextRange range) {
    std::lock_guard lock(mutex_);
    if (!validRange(field->text, range)) return;
    field->selection = range;
    field->staleSelection.reset();
}

void SimulatedDesktop::setText(const NodeRef& field, std::string value, std::optional<int64_t> caretUtf16) {
    std::lock_guard lock(mutex_);
    field->text = std::move(value);
    int64_t caret = std::clamp<int64_t>(caretUtf16.value_or(len16(field->text)), 0, len16(field->text));
    field->selection = {caret, 0};
    field->stale.reset();
    field->staleSelection.reset();
    field->pending.reset();
}

void SimulatedDesktop::advance(double seconds) {
    std::lock_guard lock(mutex_);
    s_->clock += seconds;
}

// --- Observation ----------------------------------------------------------------------------------

ElementRef SimulatedDesktop::handle(const NodeRef& node) {
    return node ? std::make_shared<SimElement>(this, node) : nullptr;
}

SimulatedDesktop::NodeRef SimulatedDesktop::focusedNode() const {
    std::lock_guard lock(mutex_);
    return s_->focused;
}

std::string SimulatedDesktop::text(const NodeRef& field) const {
    std::lock_guard lock(mutex_);
    return field->text;
}

TextRange SimulatedDesktop::selection(const NodeRef& field) const {
    std::lock_guard lock(mutex_);
    return field->selection;
}

int SimulatedDesktop::secureValueReads() const {
    std::lock_guard lock(mutex_);
    return s_->secureReads;
}

int SimulatedDesktop::treeRequests(int32_t pid) const {
    std::lock_guard lock(mutex_);
    NodeRef app = s_->appNode(pid);
    return app ? app->treeRequests : 0;
}

int SimulatedDesktop::accessibilityPrompts() const {
    std::lock_guard lock(mutex_);
    return s_->prompts;
}

std::vector<std::string> SimulatedDesktop::openedURLs() const {
    std::lock_guard lock(mutex_);
    return s_->opened;
}

int SimulatedDesktop::readCount(const NodeRef& node, const std::string& attribute) const {
    std::lock_guard lock(mutex_);
    auto it = node->reads.find(attribute);
    return it == node->reads.end() ? 0 : it->second;
}

int SimulatedDesktop::readCount(const NodeRef& node) const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [name, count] : node->reads)
        total += count;
    return total;
}

int SimulatedDesktop::readsBelow(const NodeRef& node) const {
    std::lock_guard lock(mutex_);
    int total = 0;
    std::vector<NodeRef> stack(node->children.begin(), node->children.end());
    while (!stack.empty()) {
        NodeRef n = std::move(stack.back());
        stack.pop_back();
        for (const auto& [name, count] : n->reads)
            total += count;
        stack.insert(stack.end(), n->children.begin(), n->children.end());
    }
    return total;
}

int64_t SimulatedDesktop::totalReads() const {
    std::lock_guard lock(mutex_);
    return s_->totalReads;
}

std::optional<double> SimulatedDesktop::messagingTimeout(const Element& element) {
    auto* e = dynamic_cast<const SimElement*>(&element);
    return e ? e->timeout() : std::nullopt;
}

// --- Desktop ----------------------------------------------------------------------------------------

ElementRef SimulatedDesktop::systemWideElement() {
    return handle(s_->systemWide);
}

ElementRef SimulatedDesktop::applicationElement(int32_t pid) {
    std::lock_guard lock(mutex_);
    return handle(s_->appNode(pid));
}

static RunningApp runningAppOf(const SimulatedDesktop::AppSpec& spec) {
    return RunningApp{spec.pid, spec.bundleID, spec.name};
}

std::optional<RunningApp> SimulatedDesktop::frontmostApplication() {
    std::lock_guard lock(mutex_);
    if (!s_->frontmost) return std::nullopt;
    return runningAppOf(s_->frontmost->app);
}

std::optional<RunningApp> SimulatedDesktop::runningApplication(int32_t pid) {
    std::lock_guard lock(mutex_);
    NodeRef app = s_->appNode(pid);
    if (!app) return std::nullopt;
    return runningAppOf(app->app);
}

std::vector<RunningApp> SimulatedDesktop::runningApplications() {
    std::lock_guard lock(mutex_);
    std::vector<RunningApp> out;
    for (const auto& a : s_->apps)
        out.push_back(runningAppOf(a->app));
    return out;
}

std::vector<int32_t> SimulatedDesktop::childProcessIDs(int32_t pid) {
    std::lock_guard lock(mutex_);
    NodeRef app = s_->appNode(pid);
    return app ? app->app.childPIDs : std::vector<int32_t>{};
}

std::vector<Screen> SimulatedDesktop::screens() {
    std::lock_guard lock(mutex_);
    return s_->screens;
}

bool SimulatedDesktop::isAccessibilityTrusted(bool prompt) {
    std::lock_guard lock(mutex_);
    if (prompt && !s_->accessibilityTrusted) ++s_->prompts;
    return s_->accessibilityTrusted;
}

bool SimulatedDesktop::isInputMonitoringTrusted() {
    std::lock_guard lock(mutex_);
    return s_->inputMonitoringTrusted;
}

bool SimulatedDesktop::requestInputMonitoring() {
    return isInputMonitoringTrusted();
}

bool SimulatedDesktop::openURL(const std::string& url) {
    std::lock_guard lock(mutex_);
    s_->opened.push_back(url);
    return true;
}

double SimulatedDesktop::now() {
    std::lock_guard lock(mutex_);
    return s_->clock;
}

void SimulatedDesktop::sleep(double seconds) {
    if (seconds > 0) advance(seconds);
}

std::optional<TextMarker> SimulatedDesktop::markerRangeStart(const TextMarkerRange& range) {
    std::lock_guard lock(mutex_);
    if (!s_->markersAvailable) return std::nullopt;
    return range.start;
}

std::optional<TextMarker> SimulatedDesktop::markerRangeEnd(const TextMarkerRange& range) {
    std::lock_guard lock(mutex_);
    if (!s_->markersAvailable) return std::nullopt;
    return range.end;
}

std::optional<TextMarkerRange> SimulatedDesktop::makeMarkerRange(const TextMarker& start,
                                                                 const TextMarker& end) {
    std::lock_guard lock(mutex_);
    if (!s_->markersAvailable || start.owner != end.owner || start.position > end.position)
        return std::nullopt;
    return TextMarkerRange{start, end};
}

// --- Elements ------------------------------------------------------------------------------------------

Rect SimulatedDesktop::SimElement::layoutBounds(const Node& n, TextRange r) const {
    // Monospaced layout, one line per line feed, inset 4 points from the field's corner.
    double charWidth = n.fontSize * 0.6;
    double lineHeight = n.fontSize + 5;
    Rect frame = n.frame.value_or(Rect{});
    std::u16string units = text::toUtf16(n.text);
    auto boxAt = [&](int64_t index) {
        int64_t line = 0, column = 0;
        for (int64_t i = 0; i < index && i < static_cast<int64_t>(units.size()); ++i) {
            if (units[static_cast<size_t>(i)] == u'\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        bool atEnd = index >= static_cast<int64_t>(units.size());
        return Rect{frame.x + 4 + static_cast<double>(column) * charWidth,
                    frame.y + 4 + static_cast<double>(line) * lineHeight, atEnd ? 0 : charWidth, lineHeight};
    };
    if (r.length == 0) {
        Rect box = boxAt(r.location);
        box.width = 0;
        return box;
    }
    Rect out = boxAt(r.location);
    for (int64_t i = r.location + 1; i < r.end(); ++i)
        out = unite(out, boxAt(i));
    return out;
}

AttributeAnswer SimulatedDesktop::SimElement::boundsAnswer(const Node& n, TextRange r) const {
    if (!validRange(n.text, r)) return AttributeAnswer::fail(AXError::illegalArgument);
    Rect box = layoutBounds(n, r);
    switch (n.quirks.bounds) {
    case BoundsQuirk::normal:
        break;
    case BoundsQuirk::zeroHeight:
        box.height = 0;
        break;
    case BoundsQuirk::missing:
        return AttributeAnswer::fail(AXError::noValue);
    case BoundsQuirk::atOrigin:
        box.x = 0, box.y = 0;
        break;
    case BoundsQuirk::wholePage:
        box = d_->s_->screens.empty() ? Rect{0, 0, 5000, 5000} : d_->s_->screens.front().frame;
        break;
    }
    if (n.quirks.boundsOverride) {
        auto reported = n.quirks.boundsOverride(r, box);
        if (!reported) return AttributeAnswer::fail(AXError::noValue);
        box = *reported;
    }
    return AttributeAnswer::ok(box);
}

void SimulatedDesktop::SimElement::applyEdit(Node& n, std::string text, TextRange selection) {
    n.stale.reset();
    n.staleSelection.reset();
    if (n.quirks.applyWritesAfterReads > 0) {
        n.pending = Node::Snapshot{std::move(text), selection};
        n.pendingReadsLeft = n.quirks.applyWritesAfterReads;
        return;
    }
    n.text = std::move(text);
    n.selection = selection;
}

AXError SimulatedDesktop::SimElement::replaceIn(Node& n, TextRange r, const std::string& with) {
    if (n.quirks.refuseWrites) return AXError::cannotComplete;
    if (!validRange(n.text, r)) return AXError::illegalArgument;
    if (n.quirks.ignoreWrites) return AXError::success;
    std::string inserted = n.quirks.deleteInsteadOfReplace ? std::string() : with;
    applyEdit(n, replaced16(n.text, r, inserted), {r.location + len16(inserted), 0});
    return AXError::success;
}

AttributeAnswer SimulatedDesktop::SimElement::fieldAttribute(Node& n, std::string_view name, bool& handled) {
    handled = true;
    const bool showsPlaceholder = n.quirks.placeholderAsValue && n.text.empty() && n.placeholder;
    if (name == "AXValue") {
        if (n.pending) {
            if (n.pendingReadsLeft == 0) {
                n.text = std::move(n.pending->text);
                n.selection = n.pending->selection;
                n.pending.reset();
            } else {
                --n.pendingReadsLeft;
            }
        }
        if (n.quirks.value == ValueQuirk::missing) return AttributeAnswer::fail(AXError::noValue);
        if (n.quirks.value == ValueQuirk::empty) return AttributeAnswer::ok(std::string());
        // The selection stays stale alongside until the value has caught up.
        if (n.stale) {
            if (n.staleReadsLeft > 0) {
                --n.staleReadsLeft;
                return AttributeAnswer::ok(n.stale->text);
            }
            n.stale.reset();
        }
        if (showsPlaceholder) return AttributeAnswer::ok(*n.placeholder);
        return AttributeAnswer::ok(n.text);
    }
    if (name == "AXSelectedTextRange") {
        if (n.quirks.noSelection) return AttributeAnswer::fail(AXError::noValue);
        if (n.staleSelection && n.staleSelectionReadsLeft > 0) {
            TextRange old = *n.staleSelection;
            if (--n.staleSelectionReadsLeft == 0) n.staleSelection.reset();
            return AttributeAnswer::ok(old);
        }
        if (n.stale) return AttributeAnswer::ok(n.stale->selection);
        if (showsPlaceholder) return AttributeAnswer::ok(TextRange{0, 0});
        return AttributeAnswer::ok(n.selection);
    }
    if (name == "AXSelectedText") {
        if (n.quirks.selectedTextUnreadable || n.quirks.value == ValueQuirk::missing)
            return AttributeAnswer::fail(AXError::noValue);
        return AttributeAnswer::ok(substring16(n.text, n.selection));
    }
    if (name == "AXNumberOfCharacters") return AttributeAnswer::ok(len16(n.text));
    if (name == "AXVisibleCharacterRange") return AttributeAnswer::ok(TextRange{0, len16(n.text)});
    if (name == "AXPlaceholderValue") {
        if (!n.placeholder) return AttributeAnswer::fail(AXError::noValue);
        return AttributeAnswer::ok(*n.placeholder);
    }
    if (n.quirks.exposesMarkers) {
        if (name == "AXStartTextMarker")
            return AttributeAnswer::ok(TextMarker{n.id, -len16(n.quirks.documentTextBefore)});
        if (name == "AXEndTextMarker") return AttributeAnswer::ok(TextMarker{n.id, len16(n.text)});
        if (name == "AXSelectedTextMarkerRange")
            return AttributeAnswer::ok(
                TextMarkerRange{{n.id, n.selection.location}, {n.id, n.selection.end()}});
    }
    handled = false;
    return {};
}

AttributeAnswer SimulatedDesktop::SimElement::attribute(std::string_view name) {
    std::lock_guard lock(d_->mutex_);
    State& s = *d_->s_;
    Node& n = *node_;
    if (s.unanswering(n)) return AttributeAnswer::fail(AXError::cannotComplete);
    if (s.unansweredAttributes.count({&n, std::string(name)})) {
        ++s.unanswered;
        return AttributeAnswer::fail(AXError::cannotComplete);
    }
    s.noteRead(n, name);
    if (carriesText(name) && n.isSecure()) ++s.secureReads;

    if (n.kind == Node::Kind::field) {
        bool handled = false;
        AttributeAnswer a = fieldAttribute(n, name, handled);
        if (handled) return a;
    }
    if (name == "AXFocusedUIElement") {
        if (n.kind == Node::Kind::systemWide) {
            if (NodeRef f = s.reportedFocus(nullptr)) return AttributeAnswer::ok(wrap(f));
            return AttributeAnswer::fail(AXError::noValue);
        }
        if (n.kind == Node::Kind::app) {
            if (NodeRef f = s.reportedFocus(node_)) return AttributeAnswer::ok(wrap(f));
            return AttributeAnswer::fail(AXError::noValue);
        }
    }
    if (name == "AXFocusedApplication" && n.kind == Node::Kind::systemWide) {
        NodeRef app = s.focused ? s.appOf(s.focused) : s.frontmost;
        if (app && !app->app.announcesFocus) app = s.frontmost;
        if (!app) return AttributeAnswer::fail(AXError::noValue);
        return AttributeAnswer::ok(wrap(app));
    }
    if (n.kind == Node::Kind::app) {
        std::vector<ElementRef> windows;
        for (const auto& c : n.children)
            if (c->kind == Node::Kind::window) windows.push_back(wrap(c));
        if (name == "AXWindows") return AttributeAnswer::ok(AttributeValue::elementList(windows));
        if (name == "AXMainWindow" || name == "AXFocusedWindow") {
            for (NodeRef f = s.focused; f; f = f->parent.lock())
                if (f->kind == Node::Kind::window && f->parent.lock() == node_)
                    return AttributeAnswer::ok(wrap(f));
            if (windows.empty()) return AttributeAnswer::fail(AXError::noValue);
            return AttributeAnswer::ok(windows.front());
        }
    }
    if (name == "AXParent") {
        NodeRef p = n.parent.lock();
        if (!p) return AttributeAnswer::fail(AXError::noValue);
        return AttributeAnswer::ok(wrap(p));
    }
    if (name == "AXChildren") {
        std::vector<ElementRef> kids;
        for (const auto& c : n.children)
            kids.push_back(wrap(c));
        return AttributeAnswer::ok(AttributeValue::elementList(kids));
    }
    if (name == "AXFocused" && n.kind != Node::Kind::systemWide)
        return AttributeAnswer::ok(s.focused == node_);
    if (n.frame) {
        if (name == "AXFrame") return AttributeAnswer::ok(*n.frame);
        if (name == "AXPosition") return AttributeAnswer::ok(Point{n.frame->x, n.frame->y});
        if (name == "AXSize") return AttributeAnswer::ok(Size{n.frame->width, n.frame->height});
    }
    auto it = n.attributes.find(name);
    if (it == n.attributes.end()) return AttributeAnswer::fail(AXError::noValue);
    return AttributeAnswer::ok(it->second);
}

AttributeAnswer SimulatedDesktop::SimElement::parameterizedAttribute(std::string_view name,
                                                                     const AttributeValue& parameter) {
    std::lock_guard lock(d_->mutex_);
    State& s = *d_->s_;
    Node& n = *node_;
    if (s.unanswering(n)) return AttributeAnswer::fail(AXError::cannotComplete);
    s.noteRead(n, name);
    if (carriesText(name) && n.isSecure()) ++s.secureReads;
    if (n.kind != Node::Kind::field) return AttributeAnswer::fail(AXError::parameterizedAttributeUnsupported);

    if (name == "AXBoundsForRange") {
        auto r = parameter.range();
        if (!r) return AttributeAnswer::fail(AXError::illegalArgument);
        return boundsAnswer(n, *r);
    }
    if (name == "AXStringForRange" || name == "AXAttributedStringForRange") {
        auto r = parameter.range();
        if (!r || !validRange(n.text, *r)) return AttributeAnswer::fail(AXError::illegalArgument);
        std::string part = substring16(n.text, *r);
        if (name == "AXStringForRange") return AttributeAnswer::ok(std::move(part));
        AttributeDictionary font =
            n.fontAttributes ? *n.fontAttributes
                             : AttributeDictionary{{"AXFontSize", n.fontSize}, {"AXFontName", n.fontName}};
        AttributeDictionary all{{"AXFont", font}};
        if (n.textAlignment) all["AXTextAlignment"] = *n.textAlignment;
        auto attrs = std::make_shared<const AttributeDictionary>(std::move(all));
        return AttributeAnswer::ok(AttributedText{std::move(part), attrs});
    }
    if (name == "AXReplaceRangeWithText") {
        const AttributeDictionary* p = parameter.dictionary();
        if (!p) return AttributeAnswer::fail(AXError::illegalArgument);
        auto r = p->count("AXReplacementRange") ? p->at("AXReplacementRange").range() : std::nullopt;
        const std::string* with =
            p->count("AXReplacementText") ? p->at("AXReplacementText").string() : nullptr;
        if (!r || !with) return AttributeAnswer::fail(AXError::illegalArgument);
        AXError e = replaceIn(n, *r, *with);
        return e == AXError::success ? AttributeAnswer::ok({}) : AttributeAnswer::fail(e);
    }
    if (name == "AXSelectTextWithCriteria") {
        const AttributeDictionary* p = parameter.dictionary();
        if (!p) return AttributeAnswer::fail(AXError::illegalArgument);
        if (n.quirks.findReplaceNeedsDirection && !p->count("AXSelectTextDirection"))
            return AttributeAnswer::fail(AXError::illegalArgument);
        auto searches = p->count("AXSelectTextSearchStrings") ? p->at("AXSelectTextSearchStrings").strings()
                                                              : std::nullopt;
        const std::string* with = p->count("AXSelectTextReplacementString")
                                      ? p->at("AXSelectTextReplacementString").string()
                                      : nullptr;
        if (!searches || searches->empty() || !with) return AttributeAnswer::fail(AXError::illegalArgument);
        size_t at = n.text.find(searches->front());
        if (at == std::string::npos || searches->front().empty())
            return AttributeAnswer::ok(AttributeValue::stringList({}));
        TextRange r{static_cast<int64_t>(text::utf16OffsetForByte(n.text, at)), len16(searches->front())};
        AXError e = replaceIn(n, r, *with);
        if (e != AXError::success) return AttributeAnswer::fail(e);
        return AttributeAnswer::ok(AttributeValue::stringList({searches->front()}));
    }
    if (n.quirks.exposesMarkers) {
        if (name == "AXTextMarkerRangeForUIElement")
            return AttributeAnswer::ok(TextMarkerRange{{n.id, 0}, {n.id, len16(n.text)}});
        auto mr = parameter.markerRange();
        bool mine = mr && mr->start.owner == n.id && mr->end.owner == n.id;
        TextRange r =
            mine ? TextRange{mr->start.position, mr->end.position - mr->start.position} : TextRange{};
        if (name == "AXStringForTextMarkerRange") {
            // Negative positions lie in the document text before the field.
            const std::string& before = n.quirks.documentTextBefore;
            const int64_t beforeLength = len16(before);
            if (mine && r.location < 0 && r.location >= -beforeLength && r.end() >= 0 &&
                r.end() <= len16(n.text))
                return AttributeAnswer::ok(substring16(before, {beforeLength + r.location, -r.location}) +
                                           substring16(n.text, {0, r.end()}));
            if (!mine || !validRange(n.text, r)) return AttributeAnswer::fail(AXError::illegalArgument);
            return AttributeAnswer::ok(substring16(n.text, r));
        }
        if (name == "AXBoundsForTextMarkerRange") {
            if (!mine || !validRange(n.text, r)) return AttributeAnswer::fail(AXError::illegalArgument);
            return AttributeAnswer::ok(layoutBounds(n, r));
        }
        if (name == "AXLengthForTextMarkerRange") {
            if (!mine) return AttributeAnswer::fail(AXError::illegalArgument);
            return AttributeAnswer::ok(r.length);
        }
        if (name == "AXIndexForTextMarker") {
            auto m = parameter.marker();
            if (!m || m->owner != n.id) return AttributeAnswer::fail(AXError::illegalArgument);
            return AttributeAnswer::ok(m->position);
        }
        if (name == "AXTextMarkerForIndex") {
            auto i = parameter.number();
            if (!i || *i < 0 || *i > static_cast<double>(len16(n.text)))
                return AttributeAnswer::fail(AXError::illegalArgument);
            return AttributeAnswer::ok(TextMarker{n.id, static_cast<int64_t>(*i)});
        }
    }
    return AttributeAnswer::fail(AXError::parameterizedAttributeUnsupported);
}

std::optional<bool> SimulatedDesktop::SimElement::isAttributeSettable(std::string_view name) {
    std::lock_guard lock(d_->mutex_);
    const Node& n = *node_;
    if (d_->s_->unanswering(n)) return std::nullopt;
    if (n.kind == Node::Kind::field) {
        if (name == "AXValue") return n.quirks.valueSettable;
        if (name == "AXSelectedTextRange" || name == "AXSelectedText") return true;
    }
    return n.settable.count(name) > 0;
}

AXError SimulatedDesktop::SimElement::setAttribute(std::string_view name, const AttributeValue& value) {
    std::lock_guard lock(d_->mutex_);
    Node& n = *node_;
    if (d_->s_->unanswering(n)) return AXError::cannotComplete;
    if (name == "AXManualAccessibility" || name == "AXEnhancedUserInterface") {
        if (n.kind == Node::Kind::app && name == "AXManualAccessibility") ++n.treeRequests;
        return AXError::success;
    }
    if (n.kind == Node::Kind::field) {
        if (name == "AXSelectedTextRange") {
            auto r = value.range();
            if (!r) return AXError::illegalArgument;
            if (n.quirks.refuseWrites) return AXError::cannotComplete;
            if (n.quirks.ignoreWrites) return AXError::success;
            int64_t length = len16(n.text);
            int64_t loc = std::clamp<int64_t>(r->location, 0, length);
            n.selection = {loc, std::clamp<int64_t>(r->length, 0, length - loc)};
            n.stale.reset();
            n.staleSelection.reset();
            return AXError::success;
        }
        if (name == "AXSelectedText") {
            const std::string* s = value.string();
            if (!s) return AXError::illegalArgument;
            return replaceIn(n, n.selection, *s);
        }
        if (name == "AXValue") {
            const std::string* s = value.string();
            if (!s) return AXError::illegalArgument;
            if (!n.quirks.valueSettable) return AXError::attributeUnsupported;
            return replaceIn(n, {0, len16(n.text)}, *s);
        }
    }
    if (!n.settable.count(name)) return AXError::attributeUnsupported;
    n.attributes[std::string(name)] = value;
    return AXError::success;
}

std::optional<std::vector<std::string>> SimulatedDesktop::SimElement::attributeNames() {
    std::lock_guard lock(d_->mutex_);
    const Node& n = *node_;
    std::vector<std::string> names{"AXParent", "AXChildren"};
    if (n.frame) names.insert(names.end(), {"AXFrame", "AXPosition", "AXSize"});
    if (n.kind == Node::Kind::field) {
        names.insert(names.end(), {"AXSelectedTextRange", "AXSelectedText", "AXNumberOfCharacters",
                                   "AXVisibleCharacterRange", "AXFocused"});
        if (n.quirks.value != ValueQuirk::missing) names.push_back("AXValue");
        if (n.placeholder) names.push_back("AXPlaceholderValue");
        if (n.quirks.exposesMarkers)
            names.insert(names.end(), {"AXStartTextMarker", "AXEndTextMarker", "AXSelectedTextMarkerRange"});
    }
    for (const auto& [k, v] : n.attributes)
        names.push_back(k);
    return names;
}

std::optional<std::vector<std::string>> SimulatedDesktop::SimElement::parameterizedAttributeNames() {
    std::lock_guard lock(d_->mutex_);
    const Node& n = *node_;
    if (n.kind != Node::Kind::field) return std::vector<std::string>{};
    std::vector<std::string> names{"AXBoundsForRange", "AXStringForRange", "AXAttributedStringForRange",
                                   "AXReplaceRangeWithText", "AXSelectTextWithCriteria"};
    if (n.quirks.exposesMarkers)
        names.insert(names.end(), {"AXTextMarkerRangeForUIElement", "AXStringForTextMarkerRange",
                                   "AXBoundsForTextMarkerRange", "AXLengthForTextMarkerRange",
                                   "AXIndexForTextMarker", "AXTextMarkerForIndex"});
    return names;
}

ElementRef SimulatedDesktop::SimElement::elementAtPosition(Point point) {
    std::lock_guard lock(d_->mutex_);
    State& s = *d_->s_;
    // Deepest node whose frame holds the point; later siblings lie on top.
    std::function<NodeRef(const NodeRef&)> deepest = [&](const NodeRef& n) -> NodeRef {
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
            if (NodeRef hit = deepest(*it)) return hit;
        if (n->frame && n->frame->contains(point)) return n;
        return nullptr;
    };
    std::vector<NodeRef> roots;
    if (node_->kind == Node::Kind::systemWide) {
        // The frontmost app is on top, then the others, the most recently added first.
        if (s.frontmost) roots.push_back(s.frontmost);
        for (auto it = s.apps.rbegin(); it != s.apps.rend(); ++it)
            if (*it != s.frontmost) roots.push_back(*it);
    } else {
        roots.push_back(node_);
    }
    for (const auto& r : roots)
        if (NodeRef hit = deepest(r)) return wrap(hit);
    return nullptr;
}

std::optional<int32_t> SimulatedDesktop::SimElement::pid() {
    if (node_->kind == Node::Kind::systemWide) return std::nullopt;
    return node_->pid;
}

} // namespace corvel
