// The desktop over AT-SPI2: focus tracking, application lookup, hit tests and the workspace facts.
// Elements themselves are in AtspiElement.cpp.
#include "PlatformLinux/AtspiDesktop.hpp"

#include "AtspiInternal.hpp"
#include "PlatformLinux/EmbeddedObjects.hpp"
#include "PlatformLinux/ProcessInfo.hpp"
#include "PlatformLinux/SessionChecks.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"
#include "X11Util.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

extern char** environ;

namespace corvel {

using atspi::Accessible;

namespace {

constexpr int focusWalkNodeBound = 3000;
constexpr double focusWalkSecondsBound = 1.0;
// How soon after its last slice, and how long after its start, a focus walk cut short may be taken
// up again where it stopped (passes that were not answered run again a second or so apart), and
// how many are kept.
constexpr double focusWalkResumeSeconds = 3.0;
constexpr double focusWalkMaxAgeSeconds = 30.0;
constexpr size_t maxUnfinishedWalks = 4;
constexpr int childrenBound = 2000;
constexpr int hitTestDepthBound = 32;
// Paragraphs nested in paragraphs (a list item in a quote) followed down to the caret.
constexpr int caretHolderDepthBound = 6;
constexpr double trustCacheSeconds = 1.0;
// How long a text that lost the focus is still taken as focused while its app is the active one.
constexpr double briefFocusLossSeconds = 1.0;
// How long after the text was last seen focused it stands in for a focus a bounded call cannot
// find: longer than a key hold lasts (2 s), so a Tab kept during the one before finds its text.
constexpr double recentFocusSeconds = 3.0;
// Levels looked up from the last text for the container that has the focus, and how often the
// container's app is searched for a focused text when none is known.
constexpr int containerDepthBound = 32;
constexpr double containerSearchInterval = 1.0;
// How far below a focused container its editable body is looked for (WebKitGTK's composer: pane,
// document, paragraphs).
constexpr int bodySearchDepthBound = 3;
constexpr size_t bodySearchNodeBound = 48;
constexpr size_t unitCacheBound = 128;
// How long one read's focus lookup answers the rest of that read.
constexpr double readLookupSeconds = 0.25;
constexpr size_t textCacheBound = 8;
constexpr guint idlePumpMilliseconds = 250;
// How long an app that made a bounded call wait its whole bound is not asked again there.
constexpr double lateRetrySeconds = 1.0;
// How often the frontmost app is checked for having sent no events, how long it is given to
// answer an announcement of the listeners before the next, and how many it gets.
constexpr double deafCheckSeconds = 1.0;
constexpr double reannounceSeconds = 3.0;
constexpr int maxAnnouncementsPerApp = 5;
// Bus names are never reused: what is kept per app is dropped whole past this many.
constexpr size_t busMemoryBound = 512;
constexpr std::array<const char*, 2> listenedEvents{"object:state-changed:focused", "object:text-changed"};

std::string busOf(AtspiAccessible* acc) {
    const AtspiApplication* app = acc ? acc->parent.app : nullptr;
    return app && app->bus_name ? std::string(app->bus_name) : std::string();
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// --- Impl: calls on accessibles ---------------------------------------------------------------------

AtspiDesktop::Impl::Impl(Options o) : options(o), lateApps(lateRetrySeconds) {
    ownPid = options.answerOwnElements ? -1
             : options.ownPid > 0      ? options.ownPid
                                       : static_cast<int32_t>(getpid());
    defaultTimeoutMs = std::max(1, static_cast<int>(options.defaultTimeoutSeconds * 1000));
    const int rc = atspi_init();
    // 0: initialised now; 1: already initialised by someone else in this process.
    connected = rc == 0 || rc == 1;
    if (!connected) {
        clog("atspi: could not join the accessibility bus (code " + std::to_string(rc) + ")");
        return;
    }
    // A context of our own: delivering its events runs nothing but our handlers, so it can be
    // done before every read without re-entering the app's event loop.
    context = g_main_context_new();
    atspi_set_main_context(context);
    // Between reads the events still come (text changes of every app): deliver them from the main
    // loop now and then so they never pile up.
    if (options.pumpFromMainLoop)
        idlePump = g_timeout_add(
            idlePumpMilliseconds,
            [](gpointer self) -> gboolean {
                auto* impl = static_cast<Impl*>(self);
                auto held = impl->hold();
                impl->pump();
                return G_SOURCE_CONTINUE;
            },
            this);
    applyTimeout(defaultTimeoutMs);
    listener = atspi_event_listener_new(&Impl::onEvent, this, nullptr);
    listen();
    x = x11::openDisplay();
    if (x) {
        netActiveWindow = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
        frameExtentsAtom = XInternAtom(x, "_GTK_FRAME_EXTENTS", False);
        const char* resources = XResourceManagerString(x);
        const int screen = DefaultScreen(x);
        fontResolution = textunits::fontResolution(resources ? resources : "", DisplayWidth(x, screen),
                                                   DisplayWidthMM(x, screen));
    }
}

AtspiDesktop::Impl::~Impl() {
    if (idlePump) g_source_remove(idlePump);
    if (listener) {
        stopListening();
        g_object_unref(listener);
    }
    if (x) XCloseDisplay(x);
    texts.clear();
    units.clear();
    knownOrigin.reset();
    subroles.clear();
    focused.reset();
    lastText.reset();
    lastCaretHolder = {};
    readLookup = {};
    // The context stays: libatspi keeps using it for the life of the process.
}

void AtspiDesktop::Impl::applyTimeout(int ms, AtspiAccessible* acc) {
    if (ms <= 0) ms = defaultTimeoutMs;
    requestedTimeoutMs = ms;
    // The second figure is the allowance for an app that is still starting; never below the first.
    // A bounded call gets none: an app that is starting is no reason to hold the keyboard.
    int startup = std::max(ms, 1000);
    if (bounded()) {
        if (!patientWith(acc))
            ms = std::min(ms, boundMs());
        else
            ms = std::min(ms, std::max(boundMs(), static_cast<int>((patientUntil - monotonicSeconds()) * 1000)));
        startup = ms;
    }
    if (ms == currentTimeoutMs && startup == currentStartupMs) return;
    atspi_set_timeout(ms, startup);
    currentTimeoutMs = ms;
    currentStartupMs = startup;
}

bool AtspiDesktop::Impl::bounded() const {
    return options.ownerThreadCallSeconds > 0 && std::this_thread::get_id() == ownerThread;
}

int AtspiDesktop::Impl::boundMs() const {
    return std::max(1, static_cast<int>(options.ownerThreadCallSeconds * 1000));
}

bool AtspiDesktop::Impl::patientWith(AtspiAccessible* acc) {
    if (!patient || !bounded() || monotonicSeconds() >= patientUntil) return false;
    if (!acc) return true;
    // A stopped app answers nothing however long it is waited for; one whose process is not known
    // yet (asking for it would be a call of its own) is not waited for either.
    const auto pid = pidByBus.find(busOf(acc));
    return pid != pidByBus.end() && !stoppedNow(pid->second);
}

bool AtspiDesktop::Impl::stoppedNow(int32_t pid) {
    // Each call of a read asks this, some twice: the process's state is read from /proc once in
    // a while, not for every call.
    constexpr double freshFor = 0.1;
    const double now = monotonicSeconds();
    if (stoppedState && stoppedState->pid == pid && now - stoppedState->readAt < freshFor) return stoppedState->stopped;
    stoppedState = StoppedState{pid, processinfo::isStopped(pid), now};
    return stoppedState->stopped;
}

bool AtspiDesktop::Impl::isMarkedLate(AtspiAccessible* acc) const {
    return acc && lateApps.isMarked(busOf(acc));
}

bool AtspiDesktop::Impl::late(AtspiAccessible* acc, bool counted) {
    if (!acc || !bounded()) return false;
    const std::string bus = busOf(acc);
    if (!lateApps.isMarked(bus) || !lateApps.passesOver(bus, monotonicSeconds(), patientWith(acc))) return false;
    if (counted) ++unanswered;
    return true;
}

void AtspiDesktop::Impl::markLate(AtspiAccessible* acc, bool patientCall, int waitedMs) {
    if (!acc || !bounded()) return;
    const std::string bus = busOf(acc);
    if (bus.empty()) return;
    const bool already = lateApps.markLate(bus, monotonicSeconds(), patientCall);
    ++unanswered;
    if (!already) {
        auto pid = pidByBus.find(bus);
        clog("atspi: app " + (pid != pidByBus.end() ? std::to_string(pid->second) : std::string("?")) +
             " did not answer within " + std::to_string(waitedMs) + " ms" + (patientCall ? " (no key waiting)" : "") +
             "; not asked again for " + std::to_string(static_cast<int>(lateRetrySeconds * 1000)) + " ms" +
             (patientCall ? "" : " while keys may wait"));
    }
    // The rest of the request in progress gives up at once: its calls go to the same app.
    atspi_set_timeout(1, 1);
    currentTimeoutMs = 1;
    currentStartupMs = 1;
    cutShort = true;
}

void AtspiDesktop::Impl::endCutShort() {
    if (!cutShort) return;
    cutShort = false;
    currentTimeoutMs = -1;
    applyTimeout(defaultTimeoutMs);
}

namespace {
// The innermost call to an app in progress on this thread.
thread_local TimedCall* currentCall = nullptr;
} // namespace

void atspi::noteTimedOut() {
    if (currentCall) currentCall->reportTimeout();
}

TimedCall::TimedCall(AtspiDesktop::Impl& d, AtspiAccessible* acc, bool single) : d_(d), acc_(acc), single_(single) {
    refused_ = d_.late(acc_);
    if (refused_) return;
    // The bound follows the app: a patient call to a stopped one is a short call.
    if (d_.bounded() && !d_.cutShort) d_.applyTimeout(d_.requestedTimeoutMs, acc_);
    patient_ = d_.patientWith(acc_);
    startedAt_ = monotonicSeconds();
    boundMs_ = d_.bounded() ? d_.currentTimeoutMs : 0;
    outer_ = currentCall;
    currentCall = this;
}

void TimedCall::reportTimeout() {
    if (timedOut_) return;
    timedOut_ = true;
    d_.markLate(acc_, patient_, boundMs_);
}

bool TimedCall::timedOut() {
    // A single call that reports no error (a state set) and waited its whole bound timed out too.
    if (!timedOut_ && single_ && boundMs_ > 0 && (monotonicSeconds() - startedAt_) * 1000 >= boundMs_ * 0.9)
        reportTimeout();
    return timedOut_;
}

TimedCall::~TimedCall() {
    if (refused_) return;
    (void)timedOut();
    currentCall = outer_;
    if (!outer_) d_.endCutShort();
}

std::optional<int32_t> AtspiDesktop::Impl::pidOf(AtspiAccessible* acc) {
    if (!acc) return std::nullopt;
    // One app per bus connection: remember the answer per connection name.
    const AtspiApplication* app = acc->parent.app;
    std::string bus = app && app->bus_name ? app->bus_name : std::string();
    if (!bus.empty()) {
        auto it = pidByBus.find(bus);
        if (it != pidByBus.end()) return it->second;
    }
    atspi::Error error;
    guint pid = atspi_accessible_get_process_id(acc, error.out());
    if (error.failed() || pid == 0) return std::nullopt;
    if (!bus.empty()) {
        if (pidByBus.size() > busMemoryBound) pidByBus.clear();
        pidByBus[bus] = static_cast<int32_t>(pid);
    }
    return static_cast<int32_t>(pid);
}

bool AtspiDesktop::Impl::isOwn(AtspiAccessible* acc) {
    auto pid = pidOf(acc);
    return pid && *pid == ownPid;
}

AtspiRole AtspiDesktop::Impl::roleOf(AtspiAccessible* acc) {
    TimedCall call(*this, acc, true);
    if (call.refused()) return ATSPI_ROLE_INVALID;
    atspi::Error error;
    AtspiRole role = atspi_accessible_get_role(acc, error.out());
    return error.failed() ? ATSPI_ROLE_INVALID : role;
}

std::optional<AtspiDesktop::Impl::States> AtspiDesktop::Impl::statesOf(AtspiAccessible* acc) {
    TimedCall call(*this, acc, true);
    if (call.refused()) return std::nullopt;
    AtspiStateSet* set = atspi_accessible_get_state_set(acc);
    // A state set that did not come in time comes back empty: it says nothing.
    if (call.timedOut()) {
        if (set) g_object_unref(set);
        return std::nullopt;
    }
    if (!set) return std::nullopt;
    States s;
    s.focused = atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
    s.showing = atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
    s.visible = atspi_state_set_contains(set, ATSPI_STATE_VISIBLE);
    s.editable = atspi_state_set_contains(set, ATSPI_STATE_EDITABLE);
    s.multiLine = atspi_state_set_contains(set, ATSPI_STATE_MULTI_LINE);
    s.active = atspi_state_set_contains(set, ATSPI_STATE_ACTIVE);
    s.defunct = atspi_state_set_contains(set, ATSPI_STATE_DEFUNCT);
    s.enabled = atspi_state_set_contains(set, ATSPI_STATE_ENABLED);
    g_object_unref(set);
    return s;
}

std::vector<Accessible> AtspiDesktop::Impl::childrenOf(AtspiAccessible* acc) {
    std::vector<Accessible> out;
    TimedCall call(*this, acc);
    if (call.refused()) return out;
    atspi::Error error;
    gint n = atspi_accessible_get_child_count(acc, error.out());
    if (error.failed() || n <= 0) return out;
    n = std::min(n, childrenBound);
    out.reserve(static_cast<size_t>(n));
    for (gint i = 0; i < n; ++i) {
        AtspiAccessible* c = atspi_accessible_get_child_at_index(acc, i, error.out());
        if (error.failed()) {
            error.clear();
            // An app that stopped answering answers none of the others either.
            if (bounded() && isMarkedLate(acc)) break;
            continue;
        }
        if (c) out.push_back(Accessible::adopt(c));
    }
    return out;
}

Accessible AtspiDesktop::Impl::applicationOf(AtspiAccessible* acc) {
    atspi::Error error;
    AtspiAccessible* app = atspi_accessible_get_application(acc, error.out());
    if (error.failed()) return {};
    return Accessible::adopt(app);
}

std::vector<Accessible> AtspiDesktop::Impl::applications() {
    std::vector<Accessible> out;
    if (!connected) return out;
    Accessible desktop = Accessible::adopt(atspi_get_desktop(0));
    if (!desktop) return out;
    for (auto& app : childrenOf(desktop.get()))
        if (!isOwn(app.get())) out.push_back(std::move(app));
    return out;
}

Accessible AtspiDesktop::Impl::applicationForPid(int32_t pid) {
    if (pid <= 0 || pid == ownPid) return {};
    for (auto& app : applications())
        if (pidOf(app.get()) == pid) return app;
    return {};
}

std::optional<Rect> AtspiDesktop::Impl::extentsOf(AtspiAccessible* acc) {
    AtspiComponent* component = atspi_accessible_get_component_iface(acc);
    if (!component) return std::nullopt;
    atspi::Error error;
    // A toolkit whose screen boxes are window boxes is asked for what it means, and moved.
    const bool screen = quirksOf(acc).screenBoxes;
    AtspiRect* r = atspi_component_get_extents(component, screen ? ATSPI_COORD_TYPE_SCREEN : ATSPI_COORD_TYPE_WINDOW,
                                               error.out());
    g_object_unref(component);
    if (error.failed()) {
        if (r) g_free(r);
        return std::nullopt;
    }
    auto out = toRect(r);
    if (!out || screen) return out;
    return fromWindow(acc, *out);
}

// --- Offset units ----------------------------------------------------------------------------------

textunits::OffsetUnit AtspiDesktop::Impl::cachedUnit(AtspiAccessible* acc) const {
    auto it = units.find(acc);
    return it == units.end() ? textunits::OffsetUnit::unknown : it->second.second;
}

const AtspiDesktop::Impl::TextSnapshot* AtspiDesktop::Impl::snapshot(AtspiAccessible* acc) const {
    for (const auto& t : texts)
        if (t.acc.get() == acc) return &t;
    return nullptr;
}

void AtspiDesktop::Impl::remember(AtspiAccessible* acc, const std::string& text) {
    forgetText(acc);
    if (texts.size() >= textCacheBound) texts.erase(texts.begin());
    texts.push_back({Accessible::retain(acc), text, text::utf16Length(text) != text::scalarCount(text)});
}

void AtspiDesktop::Impl::forgetText(AtspiAccessible* acc) {
    if (lentText && lentText->acc.get() == acc) lentText.reset();
    if (piece && piece->acc.get() == acc) piece.reset();
    if (knownCount && knownCount->acc.get() == acc) knownCount.reset();
    texts.erase(
        std::remove_if(texts.begin(), texts.end(), [&](const TextSnapshot& t) { return t.acc.get() == acc; }),
        texts.end());
}

void AtspiDesktop::Impl::noteUnit(AtspiAccessible* acc, textunits::OffsetUnit unit) {
    if (unit == textunits::OffsetUnit::unknown) return;
    if (units.size() >= unitCacheBound) units.clear();
    units[acc] = {Accessible::retain(acc), unit};
}

const toolkitquirks::Quirks& AtspiDesktop::Impl::quirksOf(AtspiAccessible* acc) {
    static const toolkitquirks::Quirks none;
    const std::string bus = busOf(acc);
    if (auto it = quirksByBus.find(bus); it != quirksByBus.end()) return it->second;
    Accessible app = applicationOf(acc);
    if (!app) return none;
    atspi::Error error;
    std::string name, version;
    atspi::takeString(atspi_accessible_get_toolkit_name(app.get(), error.out()), name);
    if (error.failed()) return none;
    atspi::takeString(atspi_accessible_get_toolkit_version(app.get(), error.out()), version);
    error.clear();
    // An accessible without a connection name has nothing to keep its app's answer by.
    if (bus.empty()) return unkeptQuirks = toolkitquirks::quirksFor(name, version);
    if (quirksByBus.size() >= unitCacheBound) quirksByBus.clear();
    return quirksByBus[bus] = toolkitquirks::quirksFor(name, version);
}

bool AtspiDesktop::Impl::onScreen(AtspiAccessible* acc, const States& s) {
    return s.showing || (s.visible && !quirksOf(acc).reportsShowing);
}

bool AtspiDesktop::Impl::editableByAttributes(AtspiAccessible* acc) {
    if (!quirksOf(acc).editableFromTextAttributes) return false;
    const AtspiRole role = roleOf(acc);
    if (role != ATSPI_ROLE_SECTION && role != ATSPI_ROLE_PARAGRAPH) return false;
    auto text = atspi::Ref<AtspiText>::adopt(atspi_accessible_get_text_iface(acc));
    if (!text) return false;
    // Said of the text's runs with the defaults included (asked alone, WebKitGTK leaves it out).
    atspi::Error error;
    gint start = 0, end = 0;
    GHashTable* attrs = atspi_text_get_attribute_run(text.get(), 0, TRUE, &start, &end, error.out());
    if (!attrs) return false;
    const auto* value = static_cast<const char*>(g_hash_table_lookup(attrs, "editable"));
    const bool editable = !error.failed() && value && std::string_view(value) == "true";
    g_hash_table_unref(attrs);
    return editable;
}

std::optional<AtspiDesktop::Impl::FrameWindow> AtspiDesktop::Impl::windowOfFrame(int32_t pid, const Size& frame) {
    if (!x) return std::nullopt;
    // The app's X window: the active one when it is the app's, else a top-level window of the
    // app's that the frame fits.
    std::vector<Window> candidates;
    Window root = DefaultRootWindow(x);
    if (auto active = x11::windowProperty(x, root, netActiveWindow)) candidates.push_back(*active);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    if (focus != None && focus != PointerRoot && focus != root) candidates.push_back(focus);
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(x, root, &r, &parent, &children, &n)) {
        for (unsigned int i = n; i-- > 0;) candidates.push_back(children[i]); // top of the stack first
        if (children) XFree(children);
    }
    for (Window w : candidates) {
        if (x11::pidOfWindow(x, w) != pid) continue;
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(x, w, &attrs) || attrs.map_state != IsViewable) continue;
        std::optional<std::array<long, 4>> extents;
        if (frameExtentsAtom) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(x, w, frameExtentsAtom, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                                   &data) == Success &&
                data && format == 32 && count == 4) {
                const auto* v = reinterpret_cast<const unsigned long*>(data);
                extents = std::array<long, 4>{static_cast<long>(v[0]), static_cast<long>(v[1]),
                                              static_cast<long>(v[2]), static_cast<long>(v[3])};
            }
            if (data) XFree(data);
        }
        auto insets = toolkitquirks::contentInsets(attrs.width, attrs.height, frame.width, frame.height, extents);
        if (!insets) continue;
        int atX = 0, atY = 0;
        Window child = 0;
        if (!XTranslateCoordinates(x, w, root, 0, 0, &atX, &atY, &child)) continue;
        return FrameWindow{Rect{static_cast<double>(atX), static_cast<double>(atY), static_cast<double>(attrs.width),
                                static_cast<double>(attrs.height)},
                           *insets};
    }
    return std::nullopt;
}

std::optional<Point> AtspiDesktop::Impl::windowOrigin(AtspiAccessible* acc) {
    const auto now = std::chrono::steady_clock::now();
    if (knownOrigin && knownOrigin->acc.get() == acc && now - knownOrigin->at < pieceLifetime) return knownOrigin->origin;
    auto find = [&]() -> std::optional<Point> {
        // The frame: the ancestor the application holds.
        Accessible node = Accessible::retain(acc), frame;
        for (int depth = 0; node && depth < containerDepthBound; ++depth) {
            atspi::Error error;
            Accessible parent = Accessible::adopt(atspi_accessible_get_parent(node.get(), error.out()));
            if (error.failed() || !parent) return std::nullopt;
            if (roleOf(parent.get()) == ATSPI_ROLE_APPLICATION) {
                frame = node;
                break;
            }
            node = std::move(parent);
        }
        if (!frame) return std::nullopt;
        AtspiComponent* component = atspi_accessible_get_component_iface(frame.get());
        if (!component) return std::nullopt;
        atspi::Error error;
        auto size = toRect(atspi_component_get_extents(component, ATSPI_COORD_TYPE_WINDOW, error.out()));
        g_object_unref(component);
        const auto pid = pidOf(acc);
        if (error.failed() || !size || !pid) return std::nullopt;
        auto w = windowOfFrame(*pid, Size{size->width, size->height});
        if (!w) return std::nullopt;
        return Point{w->window.x + w->insets.left, w->window.y + w->insets.top};
    };
    knownOrigin = KnownOrigin{Accessible::retain(acc), find(), now};
    return knownOrigin->origin;
}

std::optional<Rect> AtspiDesktop::Impl::wholeWindowOf(AtspiAccessible* frame, const Rect& reported) {
    // Only a top-level frame's own box is put right.
    atspi::Error error;
    Accessible parent = Accessible::adopt(atspi_accessible_get_parent(frame, error.out()));
    if (error.failed() || !parent || roleOf(parent.get()) != ATSPI_ROLE_APPLICATION) return std::nullopt;
    const auto pid = pidOf(frame);
    if (!pid) return std::nullopt;
    auto w = windowOfFrame(*pid, Size{reported.width, reported.height});
    if (!w) return std::nullopt;
    return toolkitquirks::frameLeavingOutItsTop(reported, w->window);
}

std::optional<Rect> AtspiDesktop::Impl::fromWindow(AtspiAccessible* acc, const Rect& box) {
    // Window coordinates of a visible part of the window are small and not negative (hidden
    // elements report INT_MIN in some toolkits).
    constexpr double windowBound = 1 << 15;
    if (!(box.x >= -1 && box.y >= -1 && box.maxX() < windowBound && box.maxY() < windowBound)) return std::nullopt;
    auto origin = windowOrigin(acc);
    if (!origin) return std::nullopt;
    return Rect{box.x + origin->x, box.y + origin->y, box.width, box.height};
}

std::optional<std::string> AtspiDesktop::Impl::subroleOf(AtspiAccessible* acc,
                                                         const std::function<std::optional<std::string>()>& ask) {
    constexpr auto keptFor = std::chrono::seconds(2);
    const auto now = std::chrono::steady_clock::now();
    if (auto it = subroles.find(acc); it != subroles.end() && now - it->second.at < keptFor) return it->second.subrole;
    std::optional<std::string> subrole = ask();
    if (subroles.size() >= unitCacheBound) subroles.clear();
    subroles[acc] = {Accessible::retain(acc), subrole, now};
    return subrole;
}

// --- Focus -----------------------------------------------------------------------------------------

void AtspiDesktop::Impl::listen() {
    atspi::Error error;
    for (const char* type : listenedEvents) {
        atspi_event_listener_register(listener, type, error.out());
        if (error.failed()) clog(std::string("atspi: could not listen for ") + type);
    }
}

void AtspiDesktop::Impl::stopListening() {
    for (const char* type : listenedEvents)
        atspi_event_listener_deregister(listener, type, nullptr);
}

void AtspiDesktop::Impl::reannounceToDeafFrontmostApp() {
    // An app hears of the listeners on the bus when it starts and from the registry's news of each
    // one added later. LibreOffice, while it starts, takes neither: it then sends no focus and no
    // text events to a reader that was there before it, and its sheet's cell editors cannot be
    // found by a walk. Announcing the listeners again reaches it once it has started.
    const double now = monotonicSeconds();
    if (!listener || now - deafCheckedAt < deafCheckSeconds) return;
    deafCheckedAt = now;
    auto pid = activeWindowPid();
    if (!pid || *pid == ownPid) return;
    Accessible app = applicationForPid(*pid);
    const std::string bus = app ? busOf(app.get()) : std::string();
    if (bus.empty() || heardBuses.count(bus)) return;
    if (announcedAgain.size() > busMemoryBound) announcedAgain.clear();
    Announcements& a = announcedAgain[bus];
    if (a.count >= maxAnnouncementsPerApp || (a.count > 0 && now - a.lastAt < reannounceSeconds)) return;
    ++a.count;
    a.lastAt = now;
    stopListening();
    listen();
    clog("atspi: listeners announced again to an app that sent no events (" + std::to_string(a.count) + " of " +
         std::to_string(maxAnnouncementsPerApp) + ")");
}

void AtspiDesktop::Impl::onEvent(AtspiEvent* event, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (event && event->type && event->source) impl->handleEvent(event);
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

void AtspiDesktop::Impl::handleEvent(AtspiEvent* event) {
    std::string_view type = event->type;
    AtspiAccessible* source = event->source;
    if (std::string bus = busOf(source); !bus.empty() && !heardBuses.count(bus)) {
        if (heardBuses.size() > busMemoryBound) heardBuses.clear();
        heardBuses.insert(std::move(bus));
    }
    if (type.rfind("object:text-changed", 0) == 0) {
        forgetText(source);
        return;
    }
    if (type.rfind("object:state-changed:focused", 0) == 0) {
        // The focus moved: what a walk cut short had passed over may hold it now.
        unfinishedWalks.clear();
        if (event->detail1 == 0) {
            if (focused.get() == source) focused.reset();
            if (lastText.get() == source) lastTextLostAt = monotonicSeconds();
            return;
        }
        if (isOwn(source)) return;
        // Qt also marks containers focused; a container must not displace a focused text of the
        // same app that still holds the focus.
        if (focused && focused.get() != source && !isTextLike(source) && isTextLike(focused.get())) {
            Accessible currentApp = applicationOf(focused.get());
            Accessible sourceApp = applicationOf(source);
            auto s = statesOf(focused.get());
            if (currentApp.get() == sourceApp.get() && s && s->focused && !s->defunct) return;
        }
        focused = Accessible::retain(source);
        ++focusEvents;
        if (isTextLike(source)) {
            noteFocusedText(focused);
        } else if (lastText && pidOf(source) != pidOf(lastText.get())) {
            // A container of the text's own app is kept in mind with it: Qt reports its window as
            // focused while a keyboard grab takes the focus away for a moment.
            lastText.reset();
        }
    }
}

bool AtspiDesktop::Impl::isTextLike(AtspiAccessible* acc) {
    AtspiText* text = atspi_accessible_get_text_iface(acc);
    if (!text) return false;
    g_object_unref(text);
    auto s = statesOf(acc);
    return s && (s->editable || editableByAttributes(acc));
}

Accessible AtspiDesktop::Impl::editableBodyBelow(const Accessible& container) {
    // Breadth first, a few levels and nodes: the body sits just below the pane that has the focus.
    std::vector<std::pair<Accessible, int>> queue{{container, 0}};
    for (size_t i = 0; i < queue.size() && i < bodySearchNodeBound; ++i) {
        auto [node, depth] = queue[i];
        if (i > 0) {
            auto s = statesOf(node.get());
            if (!s || s->defunct || !onScreen(node.get(), *s)) continue;
            if (!s->editable && editableByAttributes(node.get()) && holdsCaret(node.get())) return node;
        }
        if (depth >= bodySearchDepthBound) continue;
        for (auto& child : childrenOf(node.get())) queue.emplace_back(std::move(child), depth + 1);
    }
    return {};
}

bool AtspiDesktop::Impl::holdsCaret(AtspiAccessible* acc) {
    auto text = atspi::Ref<AtspiText>::adopt(atspi_accessible_get_text_iface(acc));
    if (!text) return false;
    atspi::Error error;
    const gint caret = atspi_text_get_caret_offset(text.get(), error.out());
    if (error.failed() || caret < 0) return false;
    const gint count = atspi_text_get_character_count(text.get(), error.out());
    return !error.failed() && caret <= count;
}

void AtspiDesktop::Impl::pump() {
    // Bounded: an app flooding the bus cannot keep the caller here.
    if (!context) return;
    for (int i = 0; i < 1000 && g_main_context_iteration(context, FALSE); ++i) {
    }
}

Accessible AtspiDesktop::Impl::focusedAccessible() {
    if (!connected) return {};
    applyTimeout(defaultTimeoutMs);
    pump();
    reannounceToDeafFrontmostApp();
    if (focused) {
        // An app that stopped answering keeps its focus: its element answers on (its calls fail at
        // once until the app is asked again) instead of a walk of every app that waits on it.
        if (late(focused.get())) return focused;
        auto s = statesOf(focused.get());
        if (!s && bounded() && isMarkedLate(focused.get())) return focused;
        if (s && s->focused && !s->defunct && !isOwn(focused.get())) {
            if (focused.get() == lastText.get()) lastTextFocusedAt = monotonicSeconds();
            if (lastTextLostAt > 0 && !isTextLike(focused.get()))
                if (Accessible brief = brieflyUnfocused()) return brief;
            if (Accessible text = textInsideFocusedContainer()) return text;
            return focused;
        }
        focused.reset();
    }
    if (Accessible brief = brieflyUnfocused()) return brief;
    if (Accessible recent = recentlyFocusedText()) return recent;
    focused = walkForFocus({});
    if (focused && isTextLike(focused.get())) {
        noteFocusedText(focused);
    } else if (focused) {
        if (Accessible text = textInsideFocusedContainer()) return text;
    }
    return focused;
}

Accessible AtspiDesktop::Impl::textInsideFocusedContainer() {
    // A keyboard grab (ours, while an accepted text is typed) moves Gecko's focus to a pane of
    // the window, and when the grab ends the pane may keep the focus in the events while the
    // editor takes the keys again: the last text, when it still says it is focused or lies
    // inside the focused container, is where the keys go.
    if (!focused) return {};
    if (isTextLike(focused.get())) {
        // A body editable only by its attributes answers for itself when it holds the caret, and
        // otherwise through the paragraph below it that does.
        auto s = statesOf(focused.get());
        if (!s || s->editable || holdsCaret(focused.get())) return {};
        if (Accessible body = editableBodyBelow(focused)) {
            noteFocusedText(body);
            return body;
        }
        return {};
    }
    if (lastText && lastText.get() != focused.get()) {
        auto s = statesOf(lastText.get());
        if (s && !s->defunct && onScreen(lastText.get(), *s) && (s->editable || isTextLike(lastText.get()))) {
            // It still says it has the focus, in the app whose pane took it, or lies inside the
            // focused container.
            // A body editable only by its attributes never says it is focused: its caret stands in
            // for that (a page's focused panel need not be among its ancestors).
            const bool sameApp = pidOf(focused.get()) == pidOf(lastText.get());
            bool holdsIt = sameApp && (s->focused || (!s->editable && holdsCaret(lastText.get())));
            Accessible node = lastText;
            for (int depth = 0; !holdsIt && depth < containerDepthBound; ++depth) {
                atspi::Error error;
                Accessible parent = Accessible::adopt(atspi_accessible_get_parent(node.get(), error.out()));
                if (error.failed() || !parent) break;
                holdsIt = parent.get() == focused.get();
                node = std::move(parent);
            }
            // A body that is editable only by its attributes has no focused state: the paragraph
            // the caret left is not where the keys go.
            if (holdsIt && !s->editable && !holdsCaret(lastText.get())) {
                holdsIt = false;
                searchedContainer.reset();
            }
            if (holdsIt) {
                lastTextFocusedAt = monotonicSeconds();
                return lastText;
            }
        } else if (s && s->defunct) {
            // Replaced (Gecko makes its editor anew when all of it is deleted): search again.
            lastText.reset();
            searchedContainer.reset();
        }
    }
    // The text of the container's own app that had the focus a moment ago, while it is still there
    // and its app's window is the active one: a bounded walk might not find it in time.
    if (lastText && pidOf(focused.get()) == pidOf(lastText.get()))
        if (Accessible recent = recentlyFocusedText()) return recent;
    // A focused text inside the container's app, looked for again now and then.
    const double t = monotonicSeconds();
    if (searchedContainer.get() == focused.get() && t - containerSearchedAt < containerSearchInterval) return {};
    searchedContainer = focused;
    containerSearchedAt = t;
    if (Accessible body = editableBodyBelow(focused)) {
        noteFocusedText(body);
        return body;
    }
    Accessible app = applicationOf(focused.get());
    Accessible found = app ? walkForFocus(app) : Accessible{};
    if (found && !isTextLike(found.get())) {
        // A focused pane of an embedded page: the body below it that holds the caret.
        if (found.get() == focused.get()) return {};
        found = editableBodyBelow(found);
    }
    if (!found) return {};
    noteFocusedText(found);
    return found;
}

void AtspiDesktop::Impl::noteFocusedText(const Accessible& text) {
    lastText = text;
    lastTextLostAt = 0;
    lastTextFocusedAt = monotonicSeconds();
}

Accessible AtspiDesktop::Impl::lastTextInFront(bool mustBeEditable) {
    if (!lastText) return {};
    auto s = statesOf(lastText.get());
    if (!s || s->defunct || !onScreen(lastText.get(), *s) || (mustBeEditable && !s->editable && !isTextLike(lastText.get())) ||
        isOwn(lastText.get()))
        return {};
    const auto pid = pidOf(lastText.get());
    const auto front = activeWindowPid();
    return pid && front && *front == *pid ? lastText : Accessible{};
}

Accessible AtspiDesktop::Impl::recentlyFocusedText() {
    // Only where the focus must be found within a call's bound (the thread that owns the key
    // grab); elsewhere a walk has the time to find where it is.
    if (!bounded() || !lastText || monotonicSeconds() - lastTextFocusedAt > recentFocusSeconds) return {};
    return lastTextInFront(true);
}

Accessible AtspiDesktop::Impl::brieflyUnfocused() {
    // No other element has taken the focus since (that would have been reported), the text is
    // still on screen, and its app still has the active window: the focus is away for a grab, and
    // walking the whole tree for it (hundreds of milliseconds in a large app) would find nothing
    // else.
    if (!lastText || lastTextLostAt <= 0) return {};
    if (monotonicSeconds() - lastTextLostAt > briefFocusLossSeconds) {
        // Kept in mind: a container of its own that has the focus may still lead to it.
        lastTextLostAt = 0;
        return {};
    }
    return lastTextInFront(false);
}

Accessible AtspiDesktop::Impl::focusOfThisRead() {
    const double t = monotonicSeconds();
    if (readLookup.generation == readGeneration && t - readLookup.at < readLookupSeconds) return readLookup.found;
    Accessible found = focusedAccessible();
    readLookup = {readGeneration, found, monotonicSeconds()};
    return found;
}

Accessible AtspiDesktop::Impl::focusedIn(AtspiAccessible* app) {
    Accessible f = focusOfThisRead();
    if (f && applicationOf(f.get()).get() == app) return f;
    // The read's lookup found nothing anywhere, this app included: no second walk.
    if (!f) return {};
    Accessible found = walkForFocus(Accessible::retain(app));
    if (found && isTextLike(found.get())) noteFocusedText(found);
    return found;
}

Accessible AtspiDesktop::Impl::caretHolder(Accessible field) {
    // The field's app answers for its paragraphs too: one that does not answer in time is not
    // asked (the field stands), and one call of it that times out gives the rest up.
    TimedCall call(*this, field.get());
    if (call.refused()) return field;
    // A password field holds no paragraphs, and its caret offset is not asked.
    if (field && roleOf(field.get()) == ATSPI_ROLE_PASSWORD_TEXT) return field;
    const Accessible start = field;
    for (int depth = 0; field && depth < caretHolderDepthBound; ++depth) {
        auto text = atspi::Ref<AtspiText>::adopt(atspi_accessible_get_text_iface(field.get()));
        auto hypertext = atspi::Ref<AtspiHypertext>::adopt(atspi_accessible_get_hypertext_iface(field.get()));
        if (!text || !hypertext) break;
        atspi::Error error;
        const gint caret = atspi_text_get_caret_offset(text.get(), error.out());
        if (error.failed()) break;
        if (caret < 0 && depth == 0) {
            // No caret at all: Gecko takes it from the document while a keyboard grab moves its
            // focus to a pane. The paragraph that held it last is where it comes back.
            if (lastCaretHolder.field.get() == field.get() && lastCaretHolder.holder) {
                auto s = statesOf(lastCaretHolder.holder.get());
                if (s && !s->defunct && onScreen(lastCaretHolder.holder.get(), *s) && s->editable)
                    return lastCaretHolder.holder;
            }
            break;
        }
        auto characterAt = [&](int64_t k) -> std::optional<std::string> {
            atspi::Error e;
            std::string s;
            if (!atspi::takeString(atspi_text_get_text(text.get(), static_cast<gint>(k), static_cast<gint>(k + 1), e.out()), s) ||
                e.failed())
                return std::nullopt;
            return s;
        };
        Accessible next;
        for (int64_t offset : embedded::caretChildOffsets(caret, characterAt)) {
            const gint link = atspi_hypertext_get_link_index(hypertext.get(), static_cast<gint>(offset), error.out());
            if (error.failed() || link < 0) {
                error.clear();
                continue;
            }
            auto hyperlink = atspi::Ref<AtspiHyperlink>::adopt(atspi_hypertext_get_link(hypertext.get(), link, error.out()));
            if (error.failed() || !hyperlink) {
                error.clear();
                continue;
            }
            Accessible child = Accessible::adopt(atspi_hyperlink_get_object(hyperlink.get(), 0, error.out()));
            if (error.failed() || !child) {
                error.clear();
                continue;
            }
            // Only the child that says it holds the caret: a caret at the end of one paragraph and
            // at the start of the next can share the parent's offset.
            auto childText = atspi::Ref<AtspiText>::adopt(atspi_accessible_get_text_iface(child.get()));
            if (!childText) continue;
            const gint childCaret = atspi_text_get_caret_offset(childText.get(), error.out());
            const gint childCount = error.failed() ? -1 : atspi_text_get_character_count(childText.get(), error.out());
            if (error.failed() || childCaret < 0 || childCaret > childCount) {
                error.clear();
                continue;
            }
            auto states = statesOf(child.get());
            if (!states || states->defunct || (!states->editable && !editableByAttributes(child.get()))) continue;
            next = std::move(child);
            break;
        }
        if (!next) break;
        field = std::move(next);
    }
    if (field.get() != start.get()) lastCaretHolder = {start, field};
    return field;
}

Accessible AtspiDesktop::Impl::walkForFocus(const Accessible& onlyApp) {
    ++walks;
    const double bound =
        bounded() ? std::min(focusWalkSecondsBound, options.ownerThreadWalkSeconds) : focusWalkSecondsBound;
    const double started = monotonicSeconds();
    const double deadline = started + bound;
    // The walk of the same scope cut short a moment ago goes on; an old one, or one left alone for
    // a while, starts over.
    auto same = std::find_if(unfinishedWalks.begin(), unfinishedWalks.end(),
                             [&](const FocusWalk& w) { return w.onlyApp.get() == onlyApp.get(); });
    FocusWalk walk;
    if (same != unfinishedWalks.end()) {
        if (started - same->lastSliceAt < focusWalkResumeSeconds && started - same->startedAt < focusWalkMaxAgeSeconds)
            walk = std::move(*same);
        unfinishedWalks.erase(same);
    }
    if (!walk.startedAt) {
        walk.onlyApp = onlyApp;
        walk.startedAt = started;
        std::vector<Accessible> apps;
        if (onlyApp)
            apps.push_back(onlyApp);
        else
            apps = applications();
        // Active windows first, then any window. An app that is late is passed over without a
        // call: what has the focus is found in the others, or nowhere.
        std::vector<Accessible> active, any;
        for (auto& app : apps) {
            if (late(app.get(), false)) continue;
            for (auto& window : childrenOf(app.get())) {
                auto s = statesOf(window.get());
                if (!s) continue;
                if (s->active) active.push_back(window);
                any.push_back(std::move(window));
            }
        }
        for (auto it = any.rbegin(); it != any.rend(); ++it) walk.pending.push_back({*it, 0});
        walk.pending.push_back({Accessible{}, -1});
        for (auto it = active.rbegin(); it != active.rend(); ++it) walk.pending.push_back({*it, 0});
    }
    // Depth first through showing nodes; a focused editable text ends the walk.
    bool outOfTime = false;
    while (!walk.pending.empty()) {
        if (monotonicSeconds() > deadline) {
            outOfTime = true;
            break;
        }
        auto [node, depth, embedded] = std::move(walk.pending.back());
        walk.pending.pop_back();
        if (depth < 0) {
            // A container is the answer only of a walk that looked everywhere it could be.
            if (walk.anyFocused) return walk.anyFocused;
            continue;
        }
        if (++walk.visited > focusWalkNodeBound) break;
        if (depth > 64) continue;
        auto s = statesOf(node.get());
        if (!s || s->defunct) continue;
        const bool shown = depth == 0 || onScreen(node.get(), *s);
        std::vector<Accessible> children;
        if (!shown && !embedded) {
            // Not on screen, unless it holds an embedded page that does not say so.
            if (!quirksOf(node.get()).hiddenEmbeds || roleOf(node.get()) != ATSPI_ROLE_FILLER) continue;
            const std::string bus = busOf(node.get());
            for (auto& child : childrenOf(node.get()))
                if (!bus.empty() && busOf(child.get()) != bus) children.push_back(std::move(child));
            if (children.empty()) continue;
            embedded = true;
        }
        if (s->focused) {
            if (isTextLike(node.get())) return node;
            // The focused pane of an embedded page says more than the app's view that holds it.
            if (!walk.anyFocused || (embedded && !shown)) walk.anyFocused = node;
        }
        if (children.empty()) children = childrenOf(node.get());
        // Below the first node of the page that is on screen, the page's nodes say so again.
        embedded = embedded && !shown;
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            walk.pending.push_back({std::move(*it), depth + 1, embedded});
    }
    if (!outOfTime) return walk.anyFocused;
    // A walk cut short by its bound could not say what has the focus in time; the next one of the
    // same scope goes on from here.
    if (bounded()) {
        ++unanswered;
        walk.lastSliceAt = monotonicSeconds();
        if (unfinishedWalks.size() >= maxUnfinishedWalks) unfinishedWalks.erase(unfinishedWalks.begin());
        unfinishedWalks.push_back(std::move(walk));
    }
    return {};
}

Accessible AtspiDesktop::Impl::hitTest(const Accessible& start, Point point) {
    Accessible current = start;
    for (int depth = 0; depth < hitTestDepthBound; ++depth) {
        AtspiComponent* component = atspi_accessible_get_component_iface(current.get());
        if (!component) break;
        atspi::Error error;
        AtspiAccessible* next = atspi_component_get_accessible_at_point(component, static_cast<gint>(point.x),
                                                                        static_cast<gint>(point.y),
                                                                        ATSPI_COORD_TYPE_SCREEN, error.out());
        g_object_unref(component);
        if (error.failed() || !next) break;
        Accessible child = Accessible::adopt(next);
        if (child.get() == current.get()) break;
        current = std::move(child);
    }
    return current;
}

Accessible AtspiDesktop::Impl::elementAt(Point point, const Accessible& onlyApp) {
    std::vector<Accessible> apps;
    if (onlyApp) {
        apps.push_back(onlyApp);
    } else {
        apps = applications();
        // Without a stacking order from the bus, the app with the focus is taken to be on top.
        if (Accessible f = focused) {
            Accessible top = applicationOf(f.get());
            std::stable_partition(apps.begin(), apps.end(),
                                  [&](const Accessible& a) { return a.get() == top.get(); });
        }
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& app : apps) {
            for (auto& window : childrenOf(app.get())) {
                auto s = statesOf(window.get());
                if (!s || !s->showing || (pass == 0 && !s->active)) continue;
                auto box = extentsOf(window.get());
                if (!box || !box->contains(point)) continue;
                return hitTest(window, point);
            }
        }
    }
    return {};
}

// --- Workspace ---------------------------------------------------------------------------------------

std::optional<int32_t> AtspiDesktop::Impl::activeWindowPid() {
    if (!x) return std::nullopt;
    Window root = DefaultRootWindow(x);
    if (auto active = x11::windowProperty(x, root, netActiveWindow))
        if (auto pid = x11::pidOfWindow(x, *active)) return pid;
    // No window manager: the window holding the keyboard focus.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    if (focus != None && focus != PointerRoot && focus != root)
        if (auto pid = x11::pidOfWindow(x, focus)) return pid;
    return std::nullopt;
}

std::optional<int32_t> AtspiDesktop::Impl::frontmostPid() {
    if (auto pid = activeWindowPid()) return pid;
    if (Accessible f = focusOfThisRead()) return pidOf(f.get());
    return std::nullopt;
}

RunningApp AtspiDesktop::Impl::describe(int32_t pid) {
    auto it = appCache.find(pid);
    if (it != appCache.end() && processinfo::isRunning(pid)) return it->second;
    if (!entriesLoaded) {
        entries = processinfo::loadDesktopEntries(processinfo::xdgDataDirs());
        entriesLoaded = true;
    }
    RunningApp app;
    app.pid = pid;
    auto exe = processinfo::executableName(pid);
    auto comm = processinfo::commandName(pid);
    std::optional<processinfo::DesktopEntry> entry;
    if (exe) entry = processinfo::entryForProgram(entries, *exe);
    if (!entry && comm) entry = processinfo::entryForProgram(entries, *comm);
    if (entry) {
        app.bundleID = entry->id;
        app.name = entry->name;
    } else {
        // No desktop entry: the program's own name identifies it.
        if (exe)
            app.bundleID = *exe;
        else if (comm)
            app.bundleID = *comm;
        app.name = comm ? comm : exe;
    }
    if (appCache.size() > 256) appCache.clear();
    appCache[pid] = app;
    return app;
}

// --- AtspiDesktop ------------------------------------------------------------------------------------

AtspiDesktop::AtspiDesktop() : AtspiDesktop(Options{}) {}

AtspiDesktop::AtspiDesktop(Options options) : impl_(std::make_shared<Impl>(options)) {}

AtspiDesktop::~AtspiDesktop() = default;

bool AtspiDesktop::isConnected() const {
    return impl_->connected;
}

void AtspiDesktop::pumpEvents() {
    auto held = impl_->hold();
    impl_->pump();
}

void AtspiDesktop::forgetFocus() {
    auto held = impl_->hold();
    impl_->focused.reset();
    impl_->lastText.reset();
    impl_->lastCaretHolder = {};
    impl_->searchedContainer.reset();
    impl_->readLookup = {};
}

int AtspiDesktop::focusWalks() const {
    auto held = impl_->hold();
    return impl_->walks;
}

uint64_t AtspiDesktop::unansweredCalls() const {
    auto held = impl_->hold();
    return impl_->unanswered;
}

bool AtspiDesktop::isProcessStopped(int32_t pid) const {
    return processinfo::isStopped(pid);
}

bool AtspiDesktop::setPatient(bool patient) {
    auto held = impl_->hold();
    // Only the owner thread's calls are bounded short; the others wait as the element allows.
    if (std::this_thread::get_id() != impl_->ownerThread) return false;
    const bool before = impl_->patient;
    impl_->patient = patient;
    if (patient && !before) impl_->patientUntil = monotonicSeconds() + impl_->options.patientStretchSeconds;
    return before;
}

ElementRef AtspiDesktop::systemWideElement() {
    auto held = impl_->hold();
    if (!impl_->connected) return nullptr;
    impl_->pump();
    ++impl_->readGeneration;
    return makeAtspiElement(impl_, {});
}

ElementRef AtspiDesktop::applicationElement(int32_t pid) {
    auto held = impl_->hold();
    Accessible app = impl_->applicationForPid(pid);
    if (!app) return nullptr;
    return makeAtspiElement(impl_, std::move(app));
}

std::optional<RunningApp> AtspiDesktop::frontmostApplication() {
    auto held = impl_->hold();
    auto pid = impl_->frontmostPid();
    if (!pid || *pid <= 0) return std::nullopt;
    return impl_->describe(*pid);
}

std::optional<RunningApp> AtspiDesktop::runningApplication(int32_t pid) {
    auto held = impl_->hold();
    if (!processinfo::isRunning(pid)) return std::nullopt;
    return impl_->describe(pid);
}

std::vector<RunningApp> AtspiDesktop::runningApplications() {
    auto held = impl_->hold();
    std::vector<RunningApp> out;
    std::set<int32_t> seen;
    for (auto& app : impl_->applications())
        if (auto pid = impl_->pidOf(app.get()); pid && seen.insert(*pid).second)
            out.push_back(impl_->describe(*pid));
    return out;
}

std::vector<int32_t> AtspiDesktop::childProcessIDs(int32_t pid) {
    return processinfo::childProcesses(pid);
}

std::vector<Screen> AtspiDesktop::screens() {
    auto held = impl_->hold();
    if (!impl_->x) return {};
    Screen s;
    const int n = DefaultScreen(impl_->x);
    s.frame = Rect{0, 0, static_cast<double>(DisplayWidth(impl_->x, n)),
                   static_cast<double>(DisplayHeight(impl_->x, n))};
    return {s};
}

bool AtspiDesktop::isAccessibilityTrusted(bool prompt) {
    auto held = impl_->hold();
    Impl& d = *impl_;
    const double t = monotonicSeconds();
    if (!d.trustCheckedAt || t - *d.trustCheckedAt > trustCacheSeconds || prompt) {
        auto status = session::probeAccessibilityBus();
        d.trusted = status.granted() && d.connected;
        d.trustCheckedAt = t;
        if (!d.trusted && (prompt || !d.trustExplained)) {
            std::string help = session::accessibilityHelp(status);
            if (help.empty()) help = "Velmarin could not join the accessibility bus.";
            clog("permissions: " + help);
            d.trustExplained = true;
        }
    }
    return d.trusted;
}

bool AtspiDesktop::isInputMonitoringTrusted() {
    auto held = impl_->hold();
    Impl& d = *impl_;
    if (!d.inputChecked) {
        d.inputChecked = true;
        d.inputTrusted = false;
        if (d.x) {
            int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
            const bool xi2 = XQueryExtension(d.x, "XInputExtension", &opcode, &event, &error) &&
                             XIQueryVersion(d.x, &major, &minor) == Success;
            int tev = 0, terr = 0, tmaj = 0, tmin = 0;
            const bool xtest = XTestQueryExtension(d.x, &tev, &terr, &tmaj, &tmin);
            d.inputTrusted = xi2 && xtest;
        }
        if (!d.inputTrusted) {
            auto check = session::checkDisplay();
            clog("permissions: " +
                 check.problem.value_or(
                     "the X server lacks the XInput2 or XTEST extension Velmarin needs for keys"));
        }
    }
    return d.inputTrusted;
}

bool AtspiDesktop::requestInputMonitoring() {
    auto held = impl_->hold();
    impl_->inputChecked = false;
    return isInputMonitoringTrusted();
}

bool AtspiDesktop::openURL(const std::string& url) {
    // Only web addresses go to the opener, as one argument and never through a shell.
    if (!(url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0)) return false;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return false;
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

double AtspiDesktop::now() {
    return monotonicSeconds();
}

void AtspiDesktop::sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace corvel
