// Legacy character sets through ICU converters, failing instead of substituting.
#include "Support/Charset.hpp"

#include "Support/Text.hpp"

#include <memory>
#include <unicode/ucnv.h>

namespace corvel::charset {

namespace {

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Hunspell spells its sets "ISO8859-2" and "microsoft-cp1251"; ICU knows them as
// "ISO-8859-2" and "windows-1251".
std::string icuName(std::string_view name) {
    std::string upper = text::uppercased(name);
    if (text::startsWith(upper, "ISO8859-")) return "ISO-8859-" + upper.substr(8);
    if (text::startsWith(upper, "MICROSOFT-CP")) return "windows-" + upper.substr(12);
    return std::string(name);
}

Converter open(std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter c(ucnv_open(icuName(name).c_str(), &status));
    if (U_FAILURE(status) || !c) return nullptr;
    status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return nullptr;
    return c;
}

} // namespace

bool isUtf8(std::string_view name) {
    std::string upper = text::uppercased(name);
    return upper.empty() || upper == "UTF-8" || upper == "UTF8";
}

std::optional<std::string> fromUtf8(std::string_view utf8, std::string_view name) {
    if (isUtf8(name)) return std::string(utf8);
    Converter c = open(name);
    if (!c) return std::nullopt;
    std::u16string units = text::toUtf16(utf8);
    std::string out(units.size() * 4 + 8, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucnv_fromUChars(c.get(), out.data(), static_cast<int32_t>(out.size()),
                                reinterpret_cast<const UChar*>(units.data()),
                                static_cast<int32_t>(units.size()), &status);
    if (U_FAILURE(status) || n < 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> toUtf8(std::string_view bytes, std::string_view name) {
    if (isUtf8(name)) {
        if (!text::isValidUtf8(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    Converter c = open(name);
    if (!c) return std::nullopt;
    std::u16string units(bytes.size() * 2 + 8, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n =
        ucnv_toUChars(c.get(), reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                      bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status) || n < 0) return std::nullopt;
    units.resize(static_cast<size_t>(n));
    return text::fromUtf16(units);
}

} // namespace corvel::charset
