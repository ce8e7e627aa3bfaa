#include "CoreModel/TextContext.hpp"

#include "CoreModel/WebsiteHost.hpp"
#include "Support/Text.hpp"

#include <algorithm>

namespace corvel {
namespace {

// Splits at the caret, moving back to the start of the character the offset falls into.
// Both steps look only at the text up to the caret and around it: a long document costs no more
// per keystroke than converting the caret offset.
std::pair<std::string, std::string> splitAtCaret(const std::string& text, int64_t cursorOffset) {
    size_t byte = text::byteOffsetForUtf16(text, std::max<int64_t>(cursorOffset, 0)); // clamps at the end
    byte = text::graphemeBoundaryAtOrBefore(text, byte);
    return {text.substr(0, byte), text.substr(byte)};
}

bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::canonicallyEqual(*a, *b);
}

bool isSchemeChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 3986 host characters (reg-name, IP literal) plus percent escapes; anything else means the
// address does not parse.
bool isHostChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos ||
           static_cast<unsigned char>(c) >= 0x80;
}

} // namespace

TextContext::TextContext(std::string fullText, int64_t cursorOffset, std::optional<Rect> caretRect,
                         std::optional<std::string> appBundleID, std::optional<std::string> websiteHost,
                         bool isSecure, bool isEditable, std::optional<double> fontSize,
                         std::optional<std::string> fontName, bool caretIsKnown, bool caretFromMarker,
                         std::optional<Rect> fieldFrame, FieldKind fieldKind,
                         std::optional<bool> isInsideWebContent, std::optional<double> textLeft,
                         bool centredOrRightAligned, std::optional<TypedRun> typedRun)
    : fullText_(std::move(fullText)), cursorOffset_(cursorOffset), caretRect_(caretRect),
      appBundleID_(std::move(appBundleID)), websiteHost_(std::move(websiteHost)), isSecure_(isSecure),
      isEditable_(isEditable), fontSize_(fontSize), fontName_(std::move(fontName)),
      caretIsKnown_(caretIsKnown), caretFromMarker_(caretFromMarker), fieldFrame_(fieldFrame),
      fieldKind_(fieldKind), isInsideWebContent_(isInsideWebContent), textLeft_(textLeft),
      centredOrRightAligned_(centredOrRightAligned), typedRun_(std::move(typedRun)) {
    auto [before, after] = splitAtCaret(fullText_, cursorOffset_);
    prefix_ = std::move(before);
    suffix_ = std::move(after);
}

bool TextContext::operator==(const TextContext& o) const {
    return text::canonicallyEqual(fullText_, o.fullText_) && cursorOffset_ == o.cursorOffset_ &&
           caretRect_ == o.caretRect_ && optionalTextEqual(appBundleID_, o.appBundleID_) &&
           optionalTextEqual(websiteHost_, o.websiteHost_) && isSecure_ == o.isSecure_ &&
           isEditable_ == o.isEditable_ && fontSize_ == o.fontSize_ &&
           optionalTextEqual(fontName_, o.fontName_) && caretIsKnown_ == o.caretIsKnown_ &&
           caretFromMarker_ == o.caretFromMarker_ && fieldFrame_ == o.fieldFrame_ &&
           fieldKind_ == o.fieldKind_ && text::canonicallyEqual(prefix_, o.prefix_) &&
           isInsideWebContent_ == o.isInsideWebContent_ && text::canonicallyEqual(suffix_, o.suffix_) &&
           textLeft_ == o.textLeft_ && centredOrRightAligned_ == o.centredOrRightAligned_ &&
           typedRun_ == o.typedRun_;
}

std::optional<std::string> TextContext::normalizedWebsiteHost(std::string_view address) {
    // scheme ":" "//" authority path-abempty [ "?" query ] [ "#" fragment ]
    size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (size_t i = 0; i < colon; ++i)
        if (!isSchemeChar(address[i], i == 0)) return std::nullopt;
    std::string scheme = text::lowercased(address.substr(0, colon));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = address.substr(colon + 1);
    if (!text::startsWith(rest, "//")) return std::nullopt;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        host = host.substr(0, close + 1);
    } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
        std::string_view port = host.substr(c + 1);
        for (char ch : port)
            if (ch < '0' || ch > '9') return std::nullopt;
        host = host.substr(0, c);
    }
    std::string decoded;
    for (size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (!isHostChar(c)) return std::nullopt;
        if (c == '%') {
            if (i + 2 >= host.size()) return std::nullopt;
            int hi = hexValue(host[i + 1]), lo = hexValue(host[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            decoded.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    if (decoded.empty()) return std::nullopt;
    return WebsiteHost::canonical(decoded);
}

} // namespace corvel
