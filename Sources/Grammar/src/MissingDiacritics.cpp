// Prompt wording for writers who type without diacritics.
#include "Grammar/MissingDiacritics.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace corvel::MissingDiacritics {

namespace {

// What the writer substitutes, as the prompt lists it.
const std::map<std::string, std::string, std::less<>>& substitutionLists() {
    static const std::map<std::string, std::string, std::less<>> lists{
        {"pl", "\u0105\u2192a, \u0107\u2192c, \u0119\u2192e, \u0142\u2192l, \u0144\u2192n, \u00f3\u2192o, "
               "\u015b\u2192s, and \u017a/\u017c\u2192z"},
        {"ru", "\u0451\u2192\u0435"},
        {"tr",
         "\u00e7\u2192c, \u011f\u2192g, \u0131\u2192i, \u0130\u2192I, \u00f6\u2192o, \u015f\u2192s, and "
         "\u00fc\u2192u"},
        {"cs", "Czech accented letters\u2192their plain Latin counterparts"},
        {"vi", "Vietnamese marked vowels\u2192plain vowels and \u0111\u2192d"},
    };
    return lists;
}

using Table = std::map<std::string, std::vector<std::string>, std::less<>>;

// Plain letter to the marked letters a writer of the language types as it.
const std::map<std::string, Table, std::less<>>& substitutions() {
    static const std::map<std::string, Table, std::less<>> tables = [] {
        std::map<std::string, Table, std::less<>> t;
        t["pl"] = {{"a", {"ą"}}, {"c", {"ć"}}, {"e", {"ę"}}, {"l", {"ł"}},
                   {"n", {"ń"}}, {"o", {"ó"}}, {"s", {"ś"}}, {"z", {"ź", "ż"}}};
        t["ru"] = {{"\u0435", {"\u0451"}}};
        t["cs"] = {{"a", {"á"}},      {"c", {"č"}}, {"d", {"ď"}}, {"e", {"é", "ě"}}, {"i", {"í"}},
                   {"n", {"ň"}},      {"o", {"ó"}}, {"r", {"ř"}}, {"s", {"š"}},      {"t", {"ť"}},
                   {"u", {"ú", "ů"}}, {"y", {"ý"}}, {"z", {"ž"}}};
        t["vi"] = {
            {"a", {"à", "á", "ả", "ã", "ạ", "ă", "ằ", "ắ", "ẳ", "ẵ", "ặ", "â", "ầ", "ấ", "ẩ", "ẫ", "ậ"}},
            {"e", {"è", "é", "ẻ", "ẽ", "ẹ", "ê", "ề", "ế", "ể", "ễ", "ệ"}},
            {"i", {"ì", "í", "ỉ", "ĩ", "ị"}},
            {"o", {"ò", "ó", "ỏ", "õ", "ọ", "ô", "ồ", "ố", "ổ", "ỗ", "ộ", "ơ", "ờ", "ớ", "ở", "ỡ", "ợ"}},
            {"u", {"ù", "ú", "ủ", "ũ", "ụ", "ư", "ừ", "ứ", "ử", "ữ", "ự"}},
            {"y", {"ỳ", "ý", "ỷ", "ỹ", "ỵ"}},
            {"d", {"đ"}}};
        // Upper-case rows for the four languages above; Turkish is listed in full below because
        // its plain i and I stand for different letters.
        for (auto& [code, table] : t) {
            Table upper;
            for (const auto& [plain, marked] : table) {
                std::vector<std::string> up;
                for (const auto& m : marked)
                    up.push_back(text::uppercased(m));
                upper[text::uppercased(plain)] = up;
            }
            table.insert(upper.begin(), upper.end());
        }
        t["tr"] = {{"c", {"ç"}}, {"g", {"ğ"}}, {"i", {"ı"}}, {"o", {"ö"}}, {"s", {"ş"}}, {"u", {"ü"}},
                   {"C", {"Ç"}}, {"G", {"Ğ"}}, {"I", {"İ"}}, {"O", {"Ö"}}, {"S", {"Ş"}}, {"U", {"Ü"}}};
        // The literals above are precomposed already; compose anyway so the table can never
        // disagree with the composed texts it is compared with.
        for (auto& [code, table] : t)
            for (auto& [plain, marked] : table)
                for (auto& m : marked)
                    m = text::nfc(m);
        return t;
    }();
    return tables;
}

} // namespace

std::optional<std::string> preferenceDescription(std::string_view code) {
    static const std::map<std::string, std::string, std::less<>> texts{
        {"pl",
         "Treat a, c, e, l, n, o, s, and z as intentional substitutes for Polish letters such as \u0105, "
         "\u0107, \u0119, \u0142, \u0144, \u00f3, \u015b, \u017a, and \u017c."},
        {"ru", "Treat \u0435 as an intentional substitute for \u0451, except when another correction is also "
               "needed."},
        {"tr",
         "Treat c, g, i, o, s, and u as intentional substitutes for \u00e7, \u011f, \u0131/\u0130, \u00f6, "
         "\u015f, and \u00fc."},
        {"cs",
         "Treat plain Latin letters as intentional substitutes for Czech acute accents, carons, and \u016f."},
        {"vi",
         "Treat plain vowels and d as intentional substitutes for Vietnamese vowel/tone marks and \u0111. "
         "Context can still be ambiguous."},
    };
    auto it = texts.find(code);
    if (it == texts.end()) return std::nullopt;
    return it->second;
}

bool isRestoration(std::string_view original, std::string_view corrected, std::string_view code) {
    auto tableIt = substitutions().find(code);
    if (tableIt == substitutions().end()) return false;
    const Table& table = tableIt->second;
    const auto a = text::graphemes(text::nfc(original));
    const auto b = text::graphemes(text::nfc(corrected));
    if (a.size() != b.size() || a.empty()) return false;
    bool differed = false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        auto row = table.find(a[i]);
        if (row == table.end()) return false;
        if (std::find(row->second.begin(), row->second.end(), b[i]) == row->second.end()) return false;
        differed = true;
    }
    return differed;
}

const std::set<std::string>& supportedLanguages() {
    static const std::set<std::string> codes = [] {
        std::set<std::string> out;
        for (const auto& [code, list] : substitutionLists())
            out.insert(code);
        return out;
    }();
    return codes;
}

std::optional<std::string> promptInstruction(std::string_view code, std::string_view name) {
    auto it = substitutionLists().find(code);
    if (it == substitutionLists().end()) return std::nullopt;
    std::string out = " The writer intentionally types ";
    out += name;
    out += " without diacritics (";
    out += it->second;
    out += "). ";
    out += "Treat only those substitutions as correct and do not restore their marks; still ";
    out += "correct every other grammar, spelling, casing, and punctuation mistake.";
    return out;
}

} // namespace corvel::MissingDiacritics
