// One AT-SPI accessible behind the attribute-shaped Element calls. Offsets cross this file in
// UTF-16 units on the Element side and in the element's own unit on the bus side; rectangles are
// requested in screen coordinates only (Qt answers window-relative requests in screen
// coordinates anyway). A password field is asked its role and states, nothing more.
// Qt's headers before the X11 ones the internal header brings.
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>

#include "AtspiInternal.hpp"
#include "PlatformLinux/ElementSubroles.hpp"

#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace corvel {

using atspi::Accessible;
using textunits::OffsetUnit;

namespace {

constexpr int maxUnitedCharacters = 64;
// Points to pixels at the X server's customary 96 dots per inch.
constexpr double pixelsPerPoint = 96.0 / 72.0;
constexpr int maxTextBytes = 16 << 20;

// The size of the desktop's general font, in the points Qt gives it: a Qt line edit reports no
// font, and draws in the desktop's unless its app set another.
std::optional<double> desktopFontPoints() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
    const double points = QFontDatabase::systemFont(QFontDatabase::GeneralFont).pointSizeF();
    if (!(points > 0 && points < 200)) return std::nullopt;
    return points;
}

struct RoleNames {
    std::string role;
    std::optional<std::string> subrole;
};

bool isTextRole(AtspiRole r) {
    return r == ATSPI_ROLE_TEXT || r == ATSPI_ROLE_ENTRY || r == ATSPI_ROLE_EDITBAR ||
           r == ATSPI_ROLE_PASSWORD_TEXT || r == ATSPI_ROLE_DOCUMENT_TEXT || r == ATSPI_ROLE_PARAGRAPH ||
           r == ATSPI_ROLE_SPIN_BUTTON;
}

// `textual`: the element has a Text interface.
RoleNames mapRole(AtspiRole r, const AtspiDesktop::Impl::States& s, bool textual) {
    switch (r) {
    case ATSPI_ROLE_PASSWORD_TEXT:
        return {"AXTextField", "AXSecureTextField"};
    case ATSPI_ROLE_APPLICATION:
        return {"AXApplication", {}};
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_ALERT:
        return {"AXWindow", {}};
    case ATSPI_ROLE_COMBO_BOX:
        return {"AXComboBox", {}};
    case ATSPI_ROLE_DOCUMENT_WEB:
        // An editable document is a field of its own (a mail composer's body, a page in design
        // mode); it holds its text itself once its paragraphs were deleted.
        if (s.editable && textual) return {s.multiLine ? "AXTextArea" : "AXTextField", {}};
        return {"AXWebArea", {}};
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
        return {"AXButton", {}};
    case ATSPI_ROLE_MENU_ITEM:
        return {"AXMenuItem", {}};
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
        return {"AXStaticText", {}};
    case ATSPI_ROLE_HEADING:
        return {"AXHeading", {}};
    case ATSPI_ROLE_LINK:
        return {"AXLink", {}};
    case ATSPI_ROLE_LIST:
        return {"AXList", {}};
    case ATSPI_ROLE_TOOL_BAR:
        return {"AXToolbar", {}};
    case ATSPI_ROLE_ARTICLE:
        return {"AXGroup", "AXDocumentArticle"};
    // A presentation's slide view: the text boxes on its slides are its children.
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
        return {"AXGroup", "AXDocumentPresentation"};
    default:
        break;
    }
    // Web documents read their paragraphs as static text when they are not editable.
    if (!s.editable && (r == ATSPI_ROLE_PARAGRAPH || r == ATSPI_ROLE_BLOCK_QUOTE))
        return {"AXStaticText", {}};
    // Line edits and editors report TEXT in both toolkits (there is no entry role); Qt sets
    // MULTI_LINE only on editors, so anything not multi-line is a single-line field. Any other
    // element that is editable and has a Text interface is a rich-text field (a web page's
    // contenteditable: Chromium gives it no EditableText interface; we type through keys).
    if ((isTextRole(r) && (s.editable || r == ATSPI_ROLE_TEXT || r == ATSPI_ROLE_ENTRY)) ||
        (textual && s.editable))
        return {s.multiLine ? "AXTextArea" : "AXTextField", {}};
    return {"AXGroup", {}};
}

// The element's object attributes. Asked as a list: libatspi's table form answered Firefox's first
// request for an element with an empty table (a cached one) while the list held its attributes.
std::map<std::string, std::string, std::less<>> objectAttributes(AtspiAccessible* acc) {
    std::map<std::string, std::string, std::less<>> out;
    atspi::Error error;
    GArray* list = atspi_accessible_get_attributes_as_array(acc, error.out());
    if (!list) return out;
    for (guint i = 0; i < list->len; ++i) {
        gchar* entry = g_array_index(list, gchar*, i);
        if (!entry) continue;
        const std::string_view pair = entry;
        const size_t colon = pair.find(':');
        if (colon != std::string_view::npos && text::isValidUtf8(pair))
            out.emplace(std::string(pair.substr(0, colon)), std::string(pair.substr(colon + 1)));
        g_free(entry);
    }
    g_array_free(list, TRUE);
    return out;
}

// What the element says of itself beyond its role (ElementSubroles).
std::optional<std::string> webSubrole(AtspiAccessible* acc, AtspiRole role) {
    std::string extended;
    if (role == ATSPI_ROLE_EXTENDED) {
        atspi::Error error;
        atspi::takeString(atspi_accessible_get_role_name(acc, error.out()), extended);
    }
    const auto attrs = objectAttributes(acc);
    auto attribute = [&](std::string_view key) -> std::string_view {
        auto it = attrs.find(key);
        return it == attrs.end() ? std::string_view() : std::string_view(it->second);
    };
    return elementsubroles::subrole({attribute("xml-roles"), attribute("text-input-type"), extended});
}

std::optional<std::string> rawText(AtspiText* t, int64_t start, int64_t end) {
    atspi::Error error;
    gchar* s = atspi_text_get_text(t, static_cast<gint>(start), static_cast<gint>(end), error.out());
    if (error.failed() || !s) {
        if (s) g_free(s);
        return std::nullopt;
    }
    std::string out;
    atspi::takeString(s, out);
    // Another app's text: cap it, and never pass on bytes that are not UTF-8.
    if (out.size() > static_cast<size_t>(maxTextBytes)) out.resize(maxTextBytes);
    if (!text::isValidUtf8(out)) out = text::fromUtf16(text::toUtf16(out));
    return out;
}

std::optional<int64_t> queryCharacterCount(AtspiText* t) {
    atspi::Error error;
    gint n = atspi_text_get_character_count(t, error.out());
    if (error.failed() || n < 0) return std::nullopt;
    return n;
}

bool hasAstral(std::string_view s) {
    return text::utf16Length(s) != text::scalarCount(s);
}

bool isZero(const Rect& r) {
    return r.width == 0 && r.height == 0;
}

Rect unite(const Rect& a, const Rect& b) {
    double x0 = std::min(a.minX(), b.minX()), y0 = std::min(a.minY(), b.minY());
    double x1 = std::max(a.maxX(), b.maxX()), y1 = std::max(a.maxY(), b.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

// An element, or "no value" for none (our own process's elements are never handed out).
AttributeAnswer elementAnswer(ElementRef e) {
    return e ? AttributeAnswer::ok(std::move(e)) : AttributeAnswer::fail(AXError::noValue);
}

template <typename T> atspi::Ref<T> iface(T* p) {
    return atspi::Ref<T>::adopt(p);
}

class AtspiElement final : public Element {
  public:
    AtspiElement(std::shared_ptr<AtspiDesktop::Impl> d, Accessible acc)
        : d_(std::move(d)), acc_(std::move(acc)) {
        timeoutMs_ = d_->defaultTimeoutMs;
    }
    // The last handle may go on any thread; letting go of the accessible reaches libatspi.
    ~AtspiElement() override {
        auto held = d_->hold();
        acc_.reset();
    }

    AttributeAnswer attribute(std::string_view name) override;
    AttributeAnswer parameterizedAttribute(std::string_view name, const AttributeValue& parameter) override;
    std::optional<bool> isAttributeSettable(std::string_view name) override;
    AXError setAttribute(std::string_view name, const AttributeValue& value) override;
    std::optional<std::vector<std::string>> attributeNames() override;
    std::optional<std::vector<std::string>> parameterizedAttributeNames() override;
    ElementRef elementAtPosition(Point point) override;
    std::optional<int32_t> pid() override;
    void setMessagingTimeout(double seconds) override {
        if (std::isfinite(seconds) && seconds > 0)
            timeoutMs_ = std::clamp(static_cast<int>(seconds * 1000), 1, 60000);
    }
    bool isSameElement(const Element& other) const override {
        auto* o = dynamic_cast<const AtspiElement*>(&other);
        return o && o->acc_.get() == acc_.get();
    }

  private:
    AtspiDesktop::Impl& d() const {
        d_->applyTimeout(timeoutMs_, a());
        d_->pump();
        return *d_;
    }
    // Roles do not change; asked once per handle.
    AtspiRole knownRole() const {
        if (!role_) role_ = d_->roleOf(a());
        return *role_;
    }
    AtspiAccessible* a() const { return acc_.get(); }
    ElementRef wrap(Accessible acc) const {
        if (!acc || d_->isOwn(acc.get())) return nullptr;
        return makeAtspiElement(d_, std::move(acc));
    }
    AttributeAnswer systemWideAttribute(std::string_view name);
    atspi::Ref<AtspiText> textIface() const { return iface(atspi_accessible_get_text_iface(a())); }

    // The element's text from toolkit offset `start` to `end` (-1: the end), as the app means it.
    std::optional<std::string> getText(AtspiText* t, int64_t start, int64_t end);
    // The element's offset unit as far as known: learnt from its text, else fixed by its toolkit.
    OffsetUnit unit() const;
    // The element's offset unit, learnt from a prefix of its text that was asked for `asked` units.
    OffsetUnit resolveUnit(AtspiText* t, int64_t asked, const std::string& prefix);
    // Whether UTF-16 offset `at` falls between the two halves of a surrogate pair.
    bool splitsPair(AtspiText* t, int64_t at);
    // The element's character count, kept until it reports a change.
    std::optional<int64_t> characterCount(AtspiText* t);
    // getText, answered from the piece read last when it holds the range.
    std::optional<std::string> pieceText(AtspiText* t, int64_t start, int64_t end);
    const std::u16string* pieceUnits(int64_t start, int64_t end, int64_t& from) const;
    OffsetUnit unitFromWholeText(AtspiText* t);
    // Offsets converted between the element's unit and UTF-16.
    std::optional<std::vector<int64_t>> toUtf16(AtspiText* t, const std::vector<int64_t>& toolkit);
    std::optional<std::vector<int64_t>> fromUtf16(AtspiText* t, const std::vector<int64_t>& utf16);

    std::optional<std::string> value(AtspiText* t);
    std::optional<TextRange> selection(AtspiText* t);
    std::optional<std::pair<int64_t, int64_t>> toolkitSelection(AtspiText* t);
    std::optional<Rect> screenBox(const std::function<AtspiRect*(AtspiCoordType, GError**)>& ask);
    std::optional<Rect> characterBox(AtspiText* t, int64_t offset);
    Rect onDrawnLine(Rect box);
    bool isQtLineEdit();
    std::optional<Rect> caretBox(AtspiText* t, int64_t offset);
    std::optional<Rect> lineCaretBox(AtspiText* t, int64_t offset);
    std::optional<int64_t> startOfLine(AtspiText* t, int64_t offset);
    std::optional<Rect> rangeBox(AtspiText* t, int64_t start, int64_t end);
    TextRange wholeCharacters(AtspiText* t, TextRange range);
    std::optional<Rect> pairBox(AtspiText* t, int64_t start);
    AttributeAnswer bounds(AtspiText* t, TextRange range);
    AXError replace(AtspiText* t, int64_t start, int64_t end, const std::string& with,
                    TextRange caretAfterUtf16);
    OffsetUnit insertionUnit(AtspiText* t);

    std::shared_ptr<AtspiDesktop::Impl> d_;
    Accessible acc_;
    int timeoutMs_ = 250;
    mutable std::optional<AtspiRole> role_;
    mutable std::optional<OffsetUnit> toolkitUnit_;
};

// --- Units -------------------------------------------------------------------------------------------

OffsetUnit AtspiElement::unit() const {
    if (!toolkitUnit_) toolkitUnit_ = d_->toolkitUnit(a());
    const OffsetUnit fixed = *toolkitUnit_;
    if (fixed == OffsetUnit::paddedUtf16) return fixed;
    const OffsetUnit learnt = d_->cachedUnit(a());
    return learnt != OffsetUnit::unknown ? learnt : fixed;
}

std::optional<int64_t> AtspiElement::characterCount(AtspiText* t) {
    const auto now = std::chrono::steady_clock::now();
    if (auto& known = d_->knownCount;
        known && known->acc.get() == a() && now - known->at < AtspiDesktop::Impl::pieceLifetime)
        return known->count;
    auto count = queryCharacterCount(t);
    if (count) d_->knownCount = AtspiDesktop::Impl::KnownCount{acc_, *count, now};
    return count;
}

const std::u16string* AtspiElement::pieceUnits(int64_t start, int64_t end, int64_t& from) const {
    const auto& piece = d_->piece;
    if (!piece || piece->acc.get() != a() || !textunits::countsUtf16(unit()) ||
        std::chrono::steady_clock::now() - piece->at >= AtspiDesktop::Impl::pieceLifetime)
        return nullptr;
    if (start < piece->start || end > piece->start + static_cast<int64_t>(piece->units.size()) || end < start)
        return nullptr;
    from = start - piece->start;
    return &piece->units;
}

std::optional<std::string> AtspiElement::pieceText(AtspiText* t, int64_t start, int64_t end) {
    int64_t from = 0;
    if (const std::u16string* units = pieceUnits(start, end, from))
        return text::fromUtf16(std::u16string_view(*units).substr(static_cast<size_t>(from),
                                                                   static_cast<size_t>(end - start)));
    return getText(t, start, end);
}

std::optional<std::string> AtspiElement::getText(AtspiText* t, int64_t start, int64_t end) {
    if (end < 0 && d_->quirksOf(a()).textToEndByCount) {
        // Asked now rather than kept: the whole text is what a count from before a change would cut.
        auto count = queryCharacterCount(t);
        if (!count) return std::nullopt;
        d_->knownCount = AtspiDesktop::Impl::KnownCount{acc_, *count, std::chrono::steady_clock::now()};
        end = *count;
        if (start >= end) return std::string();
    }
    auto s = rawText(t, start, end);
    if (s && unit() == OffsetUnit::paddedUtf16) *s = textunits::withoutPadding(*s, start <= 0);
    return s;
}

OffsetUnit AtspiElement::unitFromWholeText(AtspiText* t) {
    auto count = characterCount(t);
    auto whole = getText(t, 0, -1);
    if (!count || !whole) return OffsetUnit::unknown;
    OffsetUnit u = textunits::detect(*count, *whole);
    d_->noteUnit(a(), u);
    return u;
}

OffsetUnit AtspiElement::resolveUnit(AtspiText* t, int64_t asked, const std::string& prefix) {
    OffsetUnit u = unit();
    if (u != OffsetUnit::unknown || !hasAstral(prefix)) return u;
    u = textunits::detect(asked, prefix);
    if (u != OffsetUnit::unknown) {
        d_->noteUnit(a(), u);
        return u;
    }
    // The prefix ended before the asked offset: decide from the whole text and its length.
    return unitFromWholeText(t);
}

std::optional<std::vector<int64_t>> AtspiElement::toUtf16(AtspiText* t, const std::vector<int64_t>& toolkit) {
    if (textunits::countsUtf16(unit())) return toolkit;
    if (const auto* known = d_->snapshot(a())) {
        if (!known->astral) return toolkit;
        const OffsetUnit u = d_->cachedUnit(a());
        if (u != OffsetUnit::unknown) {
            std::vector<int64_t> out;
            for (int64_t k : toolkit)
                out.push_back(textunits::toUtf16(u, k, known->text));
            return out;
        }
    }
    int64_t most = 0;
    for (int64_t k : toolkit)
        most = std::max(most, k);
    if (most == 0) return toolkit;
    auto prefix = getText(t, 0, most);
    if (!prefix) return std::nullopt;
    OffsetUnit u = resolveUnit(t, most, *prefix);
    std::vector<int64_t> out;
    for (int64_t k : toolkit)
        out.push_back(textunits::toUtf16(u, k, *prefix));
    return out;
}

std::optional<std::vector<int64_t>> AtspiElement::fromUtf16(AtspiText* t, const std::vector<int64_t>& utf16) {
    if (textunits::countsUtf16(unit())) return utf16;
    if (const auto* known = d_->snapshot(a())) {
        if (!known->astral) return utf16;
        const OffsetUnit u = d_->cachedUnit(a());
        if (u != OffsetUnit::unknown) {
            std::vector<int64_t> out;
            for (int64_t k : utf16)
                out.push_back(textunits::fromUtf16(u, k, known->text));
            return out;
        }
    }
    int64_t most = 0;
    for (int64_t k : utf16)
        most = std::max(most, k);
    if (most == 0) return utf16;
    // `most` units of either kind cover at least `most` UTF-16 units.
    auto prefix = getText(t, 0, most);
    if (!prefix) return std::nullopt;
    OffsetUnit u = resolveUnit(t, most, *prefix);
    std::vector<int64_t> out;
    for (int64_t k : utf16)
        out.push_back(textunits::fromUtf16(u, k, *prefix));
    return out;
}

OffsetUnit AtspiElement::insertionUnit(AtspiText* t) {
    OffsetUnit u = unit();
    if (u == OffsetUnit::unknown) u = unitFromWholeText(t);
    // Nothing outside the BMP yet, so the offsets do not tell, and the toolkit is none whose unit
    // its name fixes: an ATK-based one, which reads the length argument as bytes.
    return u == OffsetUnit::unknown ? OffsetUnit::scalars : u;
}

// --- Reads -------------------------------------------------------------------------------------------

std::optional<std::string> AtspiElement::value(AtspiText* t) {
    std::optional<std::string> whole;
    if (auto& lent = d_->lentText; lent && lent->acc.get() == a()) {
        if (std::chrono::steady_clock::now() - lent->at < std::chrono::milliseconds(50)) whole = std::move(lent->text);
        lent.reset();
    }
    if (!whole) whole = getText(t, 0, -1);
    if (!whole) return std::nullopt;
    if (unit() == OffsetUnit::unknown && hasAstral(*whole))
        if (auto count = characterCount(t)) d_->noteUnit(a(), textunits::detect(*count, *whole));
    d_->remember(a(), *whole);
    return whole;
}

std::optional<std::pair<int64_t, int64_t>> AtspiElement::toolkitSelection(AtspiText* t) {
    atspi::Error error;
    gint n = atspi_text_get_n_selections(t, error.out());
    if (!error.failed() && n > 0) {
        AtspiRange* r = atspi_text_get_selection(t, 0, error.out());
        if (!error.failed() && r) {
            std::pair<int64_t, int64_t> out{std::min(r->start_offset, r->end_offset),
                                            std::max(r->start_offset, r->end_offset)};
            g_free(r);
            if (out.first >= 0 && out.second > out.first) return out;
        } else if (r) {
            g_free(r);
        }
    }
    error.clear();
    gint caret = atspi_text_get_caret_offset(t, error.out());
    if (error.failed() || caret < 0) return std::nullopt;
    return std::pair<int64_t, int64_t>{caret, caret};
}

std::optional<TextRange> AtspiElement::selection(AtspiText* t) {
    auto sel = toolkitSelection(t);
    if (!sel) return std::nullopt;
    auto converted = toUtf16(t, {sel->first, sel->second});
    if (!converted) return std::nullopt;
    return TextRange{(*converted)[0], (*converted)[1] - (*converted)[0]};
}

// A box in screen coordinates through `ask`: a toolkit that answers only in window coordinates (or
// refuses screen ones) is asked for those, and its box moved by its window's origin.
std::optional<Rect> AtspiElement::screenBox(const std::function<AtspiRect*(AtspiCoordType, GError**)>& ask) {
    const bool screen = d_->quirksOf(a()).screenBoxes;
    atspi::Error error;
    if (screen) {
        AtspiRect* r = ask(ATSPI_COORD_TYPE_SCREEN, error.out());
        if (!error.failed()) return toRect(r);
        if (r) g_free(r);
    }
    AtspiRect* r = ask(ATSPI_COORD_TYPE_WINDOW, error.out());
    if (error.failed()) {
        if (r) g_free(r);
        return std::nullopt;
    }
    auto box = toRect(r);
    if (!box || isZero(*box)) return box;
    return d_->fromWindow(a(), *box);
}

std::optional<Rect> AtspiElement::characterBox(AtspiText* t, int64_t offset) {
    auto box = screenBox([&](AtspiCoordType type, GError** error) {
        return atspi_text_get_character_extents(t, static_cast<gint>(offset), type, error);
    });
    if (box && !isZero(*box)) return onDrawnLine(*box);
    return box;
}

// A Qt line edit gives every character box at the widget's top-left corner plus the glyph's place
// in its text layout, one line of its font high, and draws that line centred in the widget
// ((height - line + 1) / 2 lower) after the style's frame and its own margin: the box is moved to
// where the glyphs are. The frame is Qt's default style's.
constexpr double qtLineEditTextInset = 2 /* frame */ + 2 /* the line edit's margin */;

bool AtspiElement::isQtLineEdit() {
    using toolkitquirks::Toolkit;
    const Toolkit toolkit = d_->quirksOf(a()).toolkit;
    if (knownRole() != ATSPI_ROLE_TEXT || (toolkit != Toolkit::qt5 && toolkit != Toolkit::qt6)) return false;
    const auto states = d_->statesOf(a());
    return states && !states->multiLine;
}

Rect AtspiElement::onDrawnLine(Rect box) {
    if (!isQtLineEdit()) return box;
    const auto field = d_->extentsOf(a());
    if (!field || std::abs(box.y - field->y) > 1 || box.height + 2 > field->height) return box;
    box.y = field->y + std::floor((field->height - box.height + 1) / 2);
    box.x += qtLineEditTextInset;
    return box;
}

// The caret before toolkit offset `offset`, as a zero-width box. Qt answers an empty box for the
// end of the text: then the previous character's trailing edge stands in, or the field's own
// top-left corner when the text is empty.
std::optional<Rect> AtspiElement::caretBox(AtspiText* t, int64_t offset) {
    auto box = characterBox(t, offset);
    if (box && !isZero(*box)) return Rect{box->x, box->y, 0, box->height};
    if (!box && d_->quirksOf(a()).lineCaretFromFont) return lineCaretBox(t, offset);
    auto count = characterCount(t);
    if (!count || offset < *count) return std::nullopt;
    if (offset > 0) {
        std::optional<Rect> previous;
        std::optional<std::string> ch;
        if (textunits::countsUtf16(unit()) && offset >= 2) {
            ch = pieceText(t, offset - 2, offset);
            if (ch && text::scalarCount(*ch) == 1) previous = pairBox(t, offset - 2);
        }
        if (!previous) {
            previous = characterBox(t, offset - 1);
            ch = pieceText(t, offset - 1, offset);
        }
        if (previous && !isZero(*previous)) {
            if (ch && *ch == "\n") {
                // After a line break the caret starts the next line, at the left edge of the line
                // the break ends.
                double left = previous->x;
                if (auto lineStart = startOfLine(t, offset - 1))
                    if (auto start = characterBox(t, *lineStart); start && !isZero(*start)) left = start->x;
                return Rect{left, previous->y + previous->height, 0, previous->height};
            }
            return Rect{previous->x + previous->width, previous->y, 0, previous->height};
        }
        return std::nullopt;
    }
    auto field = d_->extentsOf(a());
    if (!field || field->isEmpty()) return std::nullopt;
    // Height of one line of the field's font when it says, else the field's (capped) height.
    double lineHeight = std::min(field->height, 24.0);
    atspi::Error error;
    if (GHashTable* attrs = atspi_text_get_default_attributes(t, error.out())) {
        if (auto* size = static_cast<const char*>(g_hash_table_lookup(attrs, "size"))) {
            double pt = std::atof(size);
            if (pt > 1 && pt < 400)
                lineHeight = std::min(field->height,
                                      std::ceil((d_->quirksOf(a()).sizeInPixels ? pt : pt * pixelsPerPoint) * 1.25));
        }
        g_hash_table_unref(attrs);
    }
    return Rect{field->x, field->y, 0, lineHeight};
}

// An entry that gives no character boxes (GTK 4's): its caret where its text, laid out in its
// font from the left edge of its extents (after an icon there), ends before the caret. Its
// default text attributes name the font; Qt measures the text in the same fonts the toolkit's
// font matching finds.
std::optional<Rect> AtspiElement::lineCaretBox(AtspiText* t, int64_t offset) {
    // Between an icon and the text, as the toolkit's default theme spaces them.
    constexpr double iconSpacing = 6;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
    const auto states = d_->statesOf(a());
    if (!states || states->multiLine || offset < 0) return std::nullopt;
    auto area = d_->extentsOf(a());
    if (!area || area->isEmpty()) return std::nullopt;
    auto whole = getText(t, 0, -1);
    auto count = characterCount(t);
    if (!whole || !count || offset > *count) return std::nullopt;
    auto before = offset == *count ? whole : getText(t, 0, offset);
    if (!before) return std::nullopt;
    std::optional<double> pixels;
    std::string family;
    atspi::Error error;
    if (GHashTable* attrs = atspi_text_get_default_attributes(t, error.out())) {
        if (auto* size = static_cast<const char*>(g_hash_table_lookup(attrs, "size"))) {
            const double given = std::atof(size);
            if (given > 1 && given < 400) pixels = toolkitquirks::fontPixels(d_->quirksOf(a()), given, d_->fontResolution);
        }
        if (auto* name = static_cast<const char*>(g_hash_table_lookup(attrs, "family-name"));
            name && text::isValidUtf8(name) && std::string_view(name).size() < 256)
            family = name;
        g_hash_table_unref(attrs);
    }
    if (!pixels || family.empty()) return std::nullopt;
    // Icons inside the entry are children of it with boxes of their own.
    double left = area->x, right = area->maxX();
    for (auto& child : d_->childrenOf(a())) {
        if (d_->roleOf(child.get()) != ATSPI_ROLE_IMAGE) continue;
        auto icon = d_->extentsOf(child.get());
        if (!icon || icon->isEmpty() || icon->x < area->x - 1 || icon->maxX() > area->maxX() + 1) continue;
        if (icon->midX() < area->midX())
            left = std::max(left, icon->maxX() + iconSpacing);
        else
            right = std::min(right, icon->x - iconSpacing);
    }
    if (right <= left) return std::nullopt;
    const Rect laidOut{left, area->y, right - left, area->height};
    QFont font(QString::fromStdString(family));
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(*pixels))));
    const QFontMetricsF metrics(font);
    const bool atEnd = offset == *count;
    const double lineHeight = std::ceil(metrics.height());
    // A text this long is wider than any entry: scrolled, with its caret at the end or unknown.
    constexpr size_t maxMeasured = 4096;
    if (text::scalarCount(*whole) > maxMeasured) {
        if (!atEnd) return std::nullopt;
        return toolkitquirks::lineCaret(laidOut, laidOut.width + 1, laidOut.width + 1, true, lineHeight);
    }
    return toolkitquirks::lineCaret(laidOut, metrics.horizontalAdvance(QString::fromStdString(*before)),
                                    metrics.horizontalAdvance(QString::fromStdString(*whole)), atEnd, lineHeight);
}

// The toolkit offset where the line holding toolkit offset `offset` starts: the text before it is
// searched backwards a piece at a time, so a caret late in a long document reads only its line.
std::optional<int64_t> AtspiElement::startOfLine(AtspiText* t, int64_t offset) {
    constexpr int64_t piece = 4096;
    int64_t end = offset;
    while (end > 0) {
        const int64_t start = std::max<int64_t>(0, end - piece);
        auto before = getText(t, start, end);
        if (!before) return std::nullopt;
        const size_t lastBreak = before->rfind('\n');
        if (lastBreak != std::string::npos) {
            // Counted back from the piece's end, which is where it was asked to end whatever its
            // first character was.
            const std::string_view line = std::string_view(*before).substr(lastBreak + 1);
            const auto units = static_cast<int64_t>(textunits::countsUtf16(unit()) ? text::utf16Length(line)
                                                                                  : text::scalarCount(line));
            return std::max<int64_t>(0, end - units);
        }
        end = start;
    }
    return 0;
}

std::optional<Rect> AtspiElement::rangeBox(AtspiText* t, int64_t start, int64_t end) {
    if (end - start == 1) {
        auto box = characterBox(t, start);
        if (!box || isZero(*box)) return std::nullopt;
        return box;
    }
    std::optional<Rect> whole = screenBox([&](AtspiCoordType type, GError** error) {
        return atspi_text_get_range_extents(t, static_cast<gint>(start), static_cast<gint>(end), type, error);
    });
    if (whole && !isZero(*whole)) return onDrawnLine(*whole);
    std::optional<Rect> united;
    for (int64_t i = start; i < end && i < start + maxUnitedCharacters; ++i)
        if (auto box = characterBox(t, i); box && !isZero(*box))
            united = united ? unite(*united, *box) : *box;
    return united;
}

// A character outside the BMP in an element that counts UTF-16 units: Qt gives its first unit a
// box of the font's usual advance, and its second unit a box that starts where the next
// character starts; the character spans from the first to that.
std::optional<Rect> AtspiElement::pairBox(AtspiText* t, int64_t start) {
    auto first = characterBox(t, start);
    if (!first || isZero(*first)) return std::nullopt;
    auto second = characterBox(t, start + 1);
    if (second && !isZero(*second) && second->y == first->y && second->x > first->x)
        return Rect{first->x, first->y, second->x - first->x, first->height};
    return first;
}

// A range that starts or ends between the two halves of a surrogate pair is widened to the whole
// character (a caret after an emoji asks for the "character before" as one unit).
TextRange AtspiElement::wholeCharacters(AtspiText* t, TextRange range) {
    int64_t start = range.location, end = range.end();
    if (const auto* known = d_->snapshot(a()); !known && textunits::countsUtf16(unit())) {
        // Offsets are the element's own: only the characters at the two ends need a look, so a
        // range of a long text costs no read of the text before it.
        if (splitsPair(t, start)) --start;
        if (end != start && splitsPair(t, end)) ++end;
        return TextRange{start, end - start};
    }
    const std::string* text = nullptr;
    std::optional<std::string> fetched;
    if (const auto* known = d_->snapshot(a())) {
        if (!known->astral) return range;
        text = &known->text;
    } else {
        fetched = getText(t, 0, range.end() + 1);
        if (!fetched || !hasAstral(*fetched)) return range;
        text = &*fetched;
    }
    const std::u16string units = text::toUtf16(*text);
    auto splits = [&](int64_t at) {
        return at > 0 && at < static_cast<int64_t>(units.size()) &&
               (units[static_cast<size_t>(at)] & 0xFC00) == 0xDC00 &&
               (units[static_cast<size_t>(at - 1)] & 0xFC00) == 0xD800;
    };
    if (splits(start)) --start;
    if (splits(end)) ++end;
    return TextRange{start, end - start};
}

// In an element that counts UTF-16 units, `at` falls inside a character when the first of the two
// units around it begins one outside the BMP.
bool AtspiElement::splitsPair(AtspiText* t, int64_t at) {
    if (at <= 0) return false;
    int64_t from = 0;
    if (const std::u16string* units = pieceUnits(at - 1, at + 1, from))
        return ((*units)[static_cast<size_t>(from)] & 0xFC00) == 0xD800 &&
               ((*units)[static_cast<size_t>(from + 1)] & 0xFC00) == 0xDC00;
    // As handed over: a padding toolkit's text between two such characters begins with the first
    // one's padding, which would be gone from getText's.
    auto around = rawText(t, at - 1, at + 1);
    return around && textunits::insideCharacter(*around);
}

AttributeAnswer AtspiElement::bounds(AtspiText* t, TextRange range) {
    if (range.location < 0 || range.length < 0) return AttributeAnswer::fail(AXError::illegalArgument);
    if (range.length > 0) range = wholeCharacters(t, range);
    auto offsets = fromUtf16(t, {range.location, range.end()});
    if (!offsets) return AttributeAnswer::fail(AXError::cannotComplete);
    const int64_t start = (*offsets)[0], end = (*offsets)[1];
    if (end == start) {
        auto box = caretBox(t, start);
        return box ? AttributeAnswer::ok(*box) : AttributeAnswer::fail(AXError::noValue);
    }
    if (textunits::countsUtf16(unit()) && end - start >= 2) {
        if (auto s = pieceText(t, start, end)) {
            const std::u32string scalars = text::toScalars(*s);
            if (!scalars.empty() && scalars.back() > 0xFFFF) {
                auto tail = pairBox(t, end - 2);
                if (scalars.size() == 1)
                    return tail ? AttributeAnswer::ok(*tail) : AttributeAnswer::fail(AXError::noValue);
                auto head = rangeBox(t, start, end - 2);
                if (head && tail) return AttributeAnswer::ok(unite(*head, *tail));
            }
        }
    }
    auto box = rangeBox(t, start, end);
    return box ? AttributeAnswer::ok(*box) : AttributeAnswer::fail(AXError::noValue);
}

AttributeAnswer AtspiElement::systemWideAttribute(std::string_view name) {
    AtspiDesktop::Impl& desk = d();
    if (name == "AXRole") return AttributeAnswer::ok("AXSystemWide");
    if (name == "AXFocusedUIElement") {
        if (ElementRef e = wrap(desk.caretHolder(desk.focusOfThisRead()))) return AttributeAnswer::ok(e);
        return AttributeAnswer::fail(AXError::noValue);
    }
    if (name == "AXFocusedApplication") {
        Accessible app;
        if (Accessible f = desk.focusOfThisRead()) app = desk.applicationOf(f.get());
        if (!app)
            if (auto pid = desk.frontmostPid()) app = desk.applicationForPid(*pid);
        if (ElementRef e = wrap(std::move(app))) return AttributeAnswer::ok(e);
        return AttributeAnswer::fail(AXError::noValue);
    }
    return AttributeAnswer::fail(AXError::attributeUnsupported);
}

AttributeAnswer AtspiElement::attribute(std::string_view name) {
    auto held = d_->hold();
    if (!d_->connected) return AttributeAnswer::fail(AXError::apiDisabled);
    if (!acc_) return systemWideAttribute(name);
    TimedCall call(*d_, a());
    if (call.refused()) return AttributeAnswer::fail(AXError::cannotComplete);
    AtspiDesktop::Impl& desk = d();
    const AtspiRole role = knownRole();
    if (role == ATSPI_ROLE_INVALID) return AttributeAnswer::fail(AXError::invalidElement);
    const bool fromStates = name == "AXRole" || name == "AXSubrole" || name == "AXFocused" || name == "AXHidden" ||
                            name == "AXEnabled";
    // A password field is asked its role and states, nothing else: its caret offset, extents or
    // character count would each give away the password's length.
    if (role == ATSPI_ROLE_PASSWORD_TEXT && !fromStates) return AttributeAnswer::fail(AXError::noValue);

    if (fromStates) {
        auto states = desk.statesOf(a());
        if (!states) return AttributeAnswer::fail(AXError::cannotComplete);
        if (states->defunct) return AttributeAnswer::fail(AXError::invalidElement);
        if (name == "AXFocused") return AttributeAnswer::ok(states->focused);
        if (name == "AXHidden") return AttributeAnswer::ok(!states->visible);
        if (name == "AXEnabled") return AttributeAnswer::ok(states->enabled);
        // A password field is asked nothing of its text.
        const bool textual = role != ATSPI_ROLE_PASSWORD_TEXT && static_cast<bool>(textIface());
        // A rich-text body its toolkit marks editable only in its text attributes is a field.
        if (textual && !states->editable && desk.editableByAttributes(a())) states->editable = states->multiLine = true;
        RoleNames names = mapRole(role, *states, textual);
        if (name == "AXRole") return AttributeAnswer::ok(names.role);
        if (!names.subrole &&
            (role == ATSPI_ROLE_LANDMARK || role == ATSPI_ROLE_SECTION || role == ATSPI_ROLE_ENTRY ||
             role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_PANEL || role == ATSPI_ROLE_EXTENDED))
            names.subrole = desk.subroleOf(a(), [&] { return webSubrole(a(), role); });
        if (!names.subrole) return AttributeAnswer::fail(AXError::noValue);
        return AttributeAnswer::ok(*names.subrole);
    }
    if (name == "AXTitle" || name == "AXDescription") {
        atspi::Error error;
        std::string s;
        gchar* raw = name == "AXTitle" ? atspi_accessible_get_name(a(), error.out())
                                       : atspi_accessible_get_description(a(), error.out());
        if (!atspi::takeString(raw, s) || error.failed() || s.empty())
            return AttributeAnswer::fail(AXError::noValue);
        return AttributeAnswer::ok(std::move(s));
    }
    if (name == "AXIdentifier") {
        atspi::Error error;
        std::string s;
        if (!atspi::takeString(atspi_accessible_get_accessible_id(a(), error.out()), s) || s.empty())
            return AttributeAnswer::fail(AXError::noValue);
        return AttributeAnswer::ok(std::move(s));
    }
    if (name == "AXPlaceholderValue") {
        const auto attrs = objectAttributes(a());
        auto found = attrs.find("placeholder-text");
        if (found == attrs.end() || found->second.empty()) return AttributeAnswer::fail(AXError::noValue);
        return AttributeAnswer::ok(found->second);
    }
    if (name == "AXURL") {
        auto doc = iface(atspi_accessible_get_document_iface(a()));
        if (!doc) return AttributeAnswer::fail(AXError::noValue);
        for (const char* key : {"DocURL", "URI"}) {
            atspi::Error error;
            std::string s;
            if (atspi::takeString(atspi_document_get_document_attribute_value(
                                      doc.get(), const_cast<gchar*>(key), error.out()),
                                  s) &&
                !s.empty() && text::isValidUtf8(s))
                return AttributeAnswer::ok(std::move(s));
        }
        return AttributeAnswer::fail(AXError::noValue);
    }
    if (name == "AXPosition" || name == "AXSize" || name == "AXFrame") {
        auto box = desk.extentsOf(a());
        if (!box) return AttributeAnswer::fail(AXError::noValue);
        // A window that says it is shorter than it is drawn is put right from the X window.
        if (role == ATSPI_ROLE_FRAME && desk.quirksOf(a()).screenBoxes)
            if (auto whole = desk.wholeWindowOf(a(), *box)) box = whole;
        if (name == "AXPosition") return AttributeAnswer::ok(Point{box->x, box->y});
        if (name == "AXSize") return AttributeAnswer::ok(Size{box->width, box->height});
        return AttributeAnswer::ok(*box);
    }
    if (name == "AXParent") {
        if (role == ATSPI_ROLE_APPLICATION) return AttributeAnswer::fail(AXError::noValue);
        atspi::Error error;
        Accessible parent = Accessible::adopt(atspi_accessible_get_parent(a(), error.out()));
        if (!parent || desk.roleOf(parent.get()) == ATSPI_ROLE_DESKTOP_FRAME)
            return AttributeAnswer::fail(AXError::noValue);
        return elementAnswer(wrap(std::move(parent)));
    }
    if (name == "AXChildren" || name == "AXWindows") {
        std::vector<ElementRef> out;
        for (auto& c : desk.childrenOf(a())) {
            if (name == "AXWindows") {
                AtspiRole r = desk.roleOf(c.get());
                if (!(r == ATSPI_ROLE_FRAME || r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_DIALOG)) continue;
            }
            if (ElementRef e = wrap(std::move(c))) out.push_back(std::move(e));
        }
        if (name == "AXWindows" && role != ATSPI_ROLE_APPLICATION)
            return AttributeAnswer::fail(AXError::attributeUnsupported);
        return AttributeAnswer::ok(AttributeValue::elementList(out));
    }
    if (role == ATSPI_ROLE_APPLICATION) {
        if (name == "AXFocusedUIElement") {
            if (ElementRef e = wrap(desk.caretHolder(desk.focusedIn(a())))) return AttributeAnswer::ok(e);
            return AttributeAnswer::fail(AXError::noValue);
        }
        if (name == "AXFocusedWindow" || name == "AXMainWindow") {
            Accessible fallback;
            for (auto& w : desk.childrenOf(a())) {
                auto s = desk.statesOf(w.get());
                if (!s) continue;
                if (s->active) return elementAnswer(wrap(std::move(w)));
                if (!fallback && s->showing) fallback = w;
            }
            if (fallback) return elementAnswer(wrap(std::move(fallback)));
            return AttributeAnswer::fail(AXError::noValue);
        }
    }

    const bool textual = name == "AXValue" || name == "AXSelectedTextRange" || name == "AXSelectedText" ||
                         name == "AXNumberOfCharacters" || name == "AXVisibleCharacterRange";
    if (textual) {
        auto t = textIface();
        if (!t && name == "AXValue" &&
            (role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC || role == ATSPI_ROLE_HEADING)) {
            // A label without a Text interface says its text as its name.
            atspi::Error error;
            std::string s;
            if (!atspi::takeString(atspi_accessible_get_name(a(), error.out()), s) || s.empty() ||
                !text::isValidUtf8(s))
                return AttributeAnswer::fail(AXError::noValue);
            return AttributeAnswer::ok(std::move(s));
        }
        if (!t) return AttributeAnswer::fail(AXError::attributeUnsupported);
        if (name == "AXValue") {
            auto v = value(t.get());
            return v ? AttributeAnswer::ok(std::move(*v)) : AttributeAnswer::fail(AXError::cannotComplete);
        }
        if (name == "AXSelectedTextRange") {
            auto sel = selection(t.get());
            return sel ? AttributeAnswer::ok(*sel) : AttributeAnswer::fail(AXError::cannotComplete);
        }
        if (name == "AXSelectedText") {
            auto sel = toolkitSelection(t.get());
            if (!sel) return AttributeAnswer::fail(AXError::cannotComplete);
            if (sel->first == sel->second) return AttributeAnswer::ok(std::string());
            auto s = getText(t.get(), sel->first, sel->second);
            return s ? AttributeAnswer::ok(std::move(*s)) : AttributeAnswer::fail(AXError::cannotComplete);
        }
        if (textunits::countsUtf16(unit()))
            if (auto count = characterCount(t.get())) {
                if (name == "AXNumberOfCharacters") return AttributeAnswer::ok(*count);
                return AttributeAnswer::ok(TextRange{0, *count});
            }
        auto v = value(t.get());
        if (!v) return AttributeAnswer::fail(AXError::cannotComplete);
        const auto length = static_cast<int64_t>(text::utf16Length(*v));
        d_->lentText = AtspiDesktop::Impl::LentText{acc_, *v, std::chrono::steady_clock::now()};
        if (name == "AXNumberOfCharacters") return AttributeAnswer::ok(length);
        return AttributeAnswer::ok(TextRange{0, length});
    }
    return AttributeAnswer::fail(AXError::attributeUnsupported);
}

AttributeAnswer AtspiElement::parameterizedAttribute(std::string_view name, const AttributeValue& parameter) {
    auto held = d_->hold();
    if (!d_->connected) return AttributeAnswer::fail(AXError::apiDisabled);
    if (!acc_) return AttributeAnswer::fail(AXError::parameterizedAttributeUnsupported);
    TimedCall call(*d_, a());
    if (call.refused()) return AttributeAnswer::fail(AXError::cannotComplete);
    d();
    // Nothing of a password field's text is asked: no boxes, strings or edits.
    if (knownRole() == ATSPI_ROLE_PASSWORD_TEXT) return AttributeAnswer::fail(AXError::noValue);
    auto t = textIface();
    if (!t) return AttributeAnswer::fail(AXError::parameterizedAttributeUnsupported);

    if (name == "AXBoundsForRange") {
        auto r = parameter.range();
        if (!r) return AttributeAnswer::fail(AXError::illegalArgument);
        return bounds(t.get(), *r);
    }
    if (name == "AXStringForRange" || name == "AXAttributedStringForRange") {
        auto given = parameter.range();
        if (!given || given->location < 0 || given->length < 0)
            return AttributeAnswer::fail(AXError::illegalArgument);
        const TextRange whole = wholeCharacters(t.get(), *given);
        const TextRange* r = &whole;
        auto offsets = fromUtf16(t.get(), {r->location, r->end()});
        if (!offsets) return AttributeAnswer::fail(AXError::cannotComplete);
        auto count = characterCount(t.get());
        if (!count || (*offsets)[1] > *count) return AttributeAnswer::fail(AXError::illegalArgument);
        auto s = getText(t.get(), (*offsets)[0], (*offsets)[1]);
        if (!s) return AttributeAnswer::fail(AXError::cannotComplete);
        if (constexpr int64_t pieceAtLeast = 64;
            textunits::countsUtf16(unit()) && (*offsets)[1] - (*offsets)[0] >= pieceAtLeast) {
            std::u16string units = text::toUtf16(*s);
            if (static_cast<int64_t>(units.size()) == (*offsets)[1] - (*offsets)[0])
                d_->piece = AtspiDesktop::Impl::TextPiece{acc_, (*offsets)[0], std::move(units),
                                                          std::chrono::steady_clock::now()};
        }
        if (name == "AXStringForRange") return AttributeAnswer::ok(std::move(*s));
        AttributeDictionary font, paragraph;
        atspi::Error error;
        gint runStart = 0, runEnd = 0;
        if (GHashTable* attrs = atspi_text_get_attribute_run(t.get(), static_cast<gint>((*offsets)[0]), TRUE,
                                                             &runStart, &runEnd, error.out())) {
            if (auto* size = static_cast<const char*>(g_hash_table_lookup(attrs, "size"))) {
                double pt = std::atof(size);
                if (pt > 0 && pt < 1000)
                    font["AXFontSize"] =
                        toolkitquirks::fontPixels(d().quirksOf(a()), pt, d().fontResolution);
            }
            if (auto* family = static_cast<const char*>(g_hash_table_lookup(attrs, "family-name"));
                family && text::isValidUtf8(family))
                font["AXFontName"] = std::string(family);
            // How the paragraph's lines are aligned, in the toolkit's words; only those are kept.
            if (auto* justification = static_cast<const char*>(g_hash_table_lookup(attrs, "justification")))
                for (std::string_view known : {"left", "right", "center", "fill"})
                    if (justification == known) paragraph["AXTextAlignment"] = std::string(known);
            g_hash_table_unref(attrs);
        }
        if (!font.count("AXFontSize") && isQtLineEdit())
            if (auto points = desktopFontPoints())
                font["AXFontSize"] =
                    textunits::fontPixels(*points, d().quirksOf(a()).qtFivePoints, d().fontResolution);
        if (!font.empty()) paragraph["AXFont"] = font;
        auto attrs = std::make_shared<const AttributeDictionary>(std::move(paragraph));
        return AttributeAnswer::ok(AttributedText{std::move(*s), attrs});
    }
    if (name == "AXReplaceRangeWithText") {
        const AttributeDictionary* p = parameter.dictionary();
        if (!p) return AttributeAnswer::fail(AXError::illegalArgument);
        auto rangeIt = p->find("AXReplacementRange");
        auto textIt = p->find("AXReplacementText");
        if (rangeIt == p->end() || textIt == p->end()) return AttributeAnswer::fail(AXError::illegalArgument);
        TextRange range;
        if (auto given = rangeIt->second.range())
            range = *given;
        else
            return AttributeAnswer::fail(AXError::illegalArgument);
        const TextRange* r = &range;
        const std::string* with = textIt->second.string();
        if (!with || r->location < 0 || r->length < 0) return AttributeAnswer::fail(AXError::illegalArgument);
        auto offsets = fromUtf16(t.get(), {r->location, r->end()});
        if (!offsets) return AttributeAnswer::fail(AXError::cannotComplete);
        const int64_t caret = r->location + static_cast<int64_t>(text::utf16Length(*with));
        AXError e = replace(t.get(), (*offsets)[0], (*offsets)[1], *with, TextRange{caret, 0});
        return e == AXError::success ? AttributeAnswer::ok({}) : AttributeAnswer::fail(e);
    }
    return AttributeAnswer::fail(AXError::parameterizedAttributeUnsupported);
}

AXError AtspiElement::replace(AtspiText* t, int64_t start, int64_t end, const std::string& with,
                              TextRange caretAfterUtf16) {
    auto editable = iface(atspi_accessible_get_editable_text_iface(a()));
    if (!editable) return AXError::attributeUnsupported;
    d_->forgetText(a());
    auto count = characterCount(t);
    if (!count || start < 0 || end < start || end > *count) return AXError::illegalArgument;
    atspi::Error error;
    if (end > start) {
        atspi_editable_text_delete_text(editable.get(), static_cast<gint>(start), static_cast<gint>(end),
                                        error.out());
        if (error.failed()) return AXError::cannotComplete;
    }
    if (!with.empty()) {
        const int64_t length = textunits::insertionLength(insertionUnit(t), with);
        atspi_editable_text_insert_text(editable.get(), static_cast<gint>(start), with.c_str(),
                                        static_cast<gint>(length), error.out());
        if (error.failed()) return AXError::cannotComplete;
    }
    d_->forgetText(a());
    // Some editors (Qt line edits) move the caret to the end after an insertion: put it where a
    // typed replacement would leave it.
    if (auto target = fromUtf16(t, {caretAfterUtf16.location}))
        atspi_text_set_caret_offset(t, static_cast<gint>((*target)[0]), error.out());
    return AXError::success;
}

std::optional<bool> AtspiElement::isAttributeSettable(std::string_view name) {
    auto held = d_->hold();
    if (!acc_ || !d_->connected) return false;
    TimedCall call(*d_, a());
    if (call.refused()) return std::nullopt;
    AtspiDesktop::Impl& desk = d();
    if (knownRole() == ATSPI_ROLE_PASSWORD_TEXT) return false;
    auto states = desk.statesOf(a());
    if (!states) return std::nullopt;
    if (name == "AXValue" || name == "AXSelectedText") {
        auto editable = iface(atspi_accessible_get_editable_text_iface(a()));
        return editable && states->editable;
    }
    if (name == "AXSelectedTextRange") return static_cast<bool>(textIface());
    return false;
}

AXError AtspiElement::setAttribute(std::string_view name, const AttributeValue& value) {
    auto held = d_->hold();
    if (!d_->connected) return AXError::apiDisabled;
    if (!acc_) return AXError::attributeUnsupported;
    TimedCall call(*d_, a());
    if (call.refused()) return AXError::cannotComplete;
    d();
    if (knownRole() == ATSPI_ROLE_PASSWORD_TEXT) return AXError::cannotComplete;
    auto t = textIface();
    if (!t) return AXError::attributeUnsupported;
    if (name == "AXSelectedTextRange") {
        auto r = value.range();
        if (!r || r->location < 0 || r->length < 0) return AXError::illegalArgument;
        auto offsets = fromUtf16(t.get(), {r->location, r->end()});
        if (!offsets) return AXError::cannotComplete;
        auto count = characterCount(t.get());
        if (!count) return AXError::cannotComplete;
        const auto start = static_cast<gint>(std::clamp<int64_t>((*offsets)[0], 0, *count));
        const auto end = static_cast<gint>(std::clamp<int64_t>((*offsets)[1], start, *count));
        atspi::Error error;
        gboolean ok = FALSE;
        if (start == end) {
            ok = atspi_text_set_caret_offset(t.get(), start, error.out());
        } else {
            gint n = atspi_text_get_n_selections(t.get(), error.out());
            error.clear();
            ok = n > 0 ? atspi_text_set_selection(t.get(), 0, start, end, error.out())
                       : atspi_text_add_selection(t.get(), start, end, error.out());
        }
        return ok && !error.failed() ? AXError::success : AXError::cannotComplete;
    }
    if (name == "AXSelectedText") {
        const std::string* s = value.string();
        if (!s) return AXError::illegalArgument;
        auto sel = toolkitSelection(t.get());
        if (!sel) return AXError::cannotComplete;
        auto start16 = toUtf16(t.get(), {sel->first});
        if (!start16) return AXError::cannotComplete;
        const int64_t caret = (*start16)[0] + static_cast<int64_t>(text::utf16Length(*s));
        return replace(t.get(), sel->first, sel->second, *s, TextRange{caret, 0});
    }
    if (name == "AXValue") {
        const std::string* s = value.string();
        if (!s) return AXError::illegalArgument;
        auto editable = iface(atspi_accessible_get_editable_text_iface(a()));
        if (!editable) return AXError::attributeUnsupported;
        atspi::Error error;
        d_->forgetText(a());
        gboolean ok = atspi_editable_text_set_text_contents(editable.get(), s->c_str(), error.out());
        return ok && !error.failed() ? AXError::success : AXError::cannotComplete;
    }
    return AXError::attributeUnsupported;
}

std::optional<std::vector<std::string>> AtspiElement::attributeNames() {
    auto held = d_->hold();
    if (!acc_) return std::vector<std::string>{"AXRole", "AXFocusedUIElement", "AXFocusedApplication"};
    if (!d_->connected) return std::nullopt;
    d();
    std::vector<std::string> names{"AXRole",  "AXSubrole",     "AXFocused",    "AXHidden", "AXEnabled",
                                   "AXTitle", "AXDescription", "AXIdentifier", "AXParent", "AXChildren"};
    if (auto c = iface(atspi_accessible_get_component_iface(a())))
        names.insert(names.end(), {"AXPosition", "AXSize", "AXFrame"});
    if (textIface())
        names.insert(names.end(), {"AXValue", "AXSelectedTextRange", "AXSelectedText", "AXNumberOfCharacters",
                                   "AXVisibleCharacterRange", "AXPlaceholderValue"});
    if (auto doc = iface(atspi_accessible_get_document_iface(a()))) names.push_back("AXURL");
    if (knownRole() == ATSPI_ROLE_APPLICATION)
        names.insert(names.end(), {"AXWindows", "AXFocusedWindow", "AXMainWindow", "AXFocusedUIElement"});
    return names;
}

std::optional<std::vector<std::string>> AtspiElement::parameterizedAttributeNames() {
    auto held = d_->hold();
    if (!acc_ || !d_->connected) return std::vector<std::string>{};
    d();
    std::vector<std::string> names;
    if (textIface()) {
        names = {"AXBoundsForRange", "AXStringForRange", "AXAttributedStringForRange"};
        if (auto editable = iface(atspi_accessible_get_editable_text_iface(a())))
            names.push_back("AXReplaceRangeWithText");
    }
    return names;
}

ElementRef AtspiElement::elementAtPosition(Point point) {
    auto held = d_->hold();
    if (!d_->connected || !std::isfinite(point.x) || !std::isfinite(point.y)) return nullptr;
    AtspiDesktop::Impl& desk = d();
    if (!acc_) return wrap(desk.elementAt(point, {}));
    TimedCall call(*d_, a());
    if (call.refused()) return nullptr;
    if (knownRole() == ATSPI_ROLE_APPLICATION) return wrap(desk.elementAt(point, acc_));
    return wrap(desk.hitTest(acc_, point));
}

std::optional<int32_t> AtspiElement::pid() {
    auto held = d_->hold();
    if (!acc_ || !d_->connected) return std::nullopt;
    return d().pidOf(a());
}

} // namespace

ElementRef makeAtspiElement(std::shared_ptr<AtspiDesktop::Impl> impl, Accessible acc) {
    return std::make_shared<AtspiElement>(std::move(impl), std::move(acc));
}

} // namespace corvel
