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

using RestorationTable = std::map<std::string, std::vector<std::string>>;

RestorationTable lowerRows(std::initializer_list<std::pair<std::string, std::string>> rows) {
    RestorationTable table;
    for (const auto& [plain, marked] : rows) {
        std::vector<std::string> forms = text::graphemes(marked);
        table[plain] = forms;
        // Upper-case pairs follow the lower-case ones, in the same order.
        std::vector<std::string> upper;
        for (const auto& f : forms)
            upper.push_back(text::uppercased(f));
        table[text::uppercased(plain)] = upper;
    }
    return table;
}

// Plain letter -> the marked letters the writer leaves it standing for.
const std::map<std::string, RestorationTable, std::less<>>& restorationTables() {
    static const std::map<std::string, RestorationTable, std::less<>> tables{
        {"pl", lowerRows({{"a", "\u0105"},
                          {"c", "\u0107"},
                          {"e", "\u0119"},
                          {"l", "\u0142"},
                          {"n", "\u0144"},
                          {"o", "\u00f3"},
                          {"s", "\u015b"},
                          {"z", "\u017a\u017c"}})},
        {"ru", lowerRows({{"\u0435", "\u0451"}})},
        {"cs", lowerRows({{"a", "\u00e1"},
                          {"c", "\u010d"},
                          {"d", "\u010f"},
                          {"e", "\u00e9\u011b"},
                          {"i", "\u00ed"},
                          {"n", "\u0148"},
                          {"o", "\u00f3"},
                          {"r", "\u0159"},
                          {"s", "\u0161"},
                          {"t", "\u0165"},
                          {"u", "\u00fa\u016f"},
                          {"y", "\u00fd"},
                          {"z", "\u017e"}})},
        {"vi", lowerRows({{"a", "\u00e0\u00e1\u1ea3\u00e3\u1ea1\u0103\u1eb1\u1eaf\u1eb3\u1eb5\u1eb7\u00e2"
                                "\u1ea7\u1ea5\u1ea9\u1eab\u1ead"},
                          {"e", "\u00e8\u00e9\u1ebb\u1ebd\u1eb9\u00ea\u1ec1\u1ebf\u1ec3\u1ec5\u1ec7"},
                          {"i", "\u00ec\u00ed\u1ec9\u0129\u1ecb"},
                          {"o", "\u00f2\u00f3\u1ecf\u00f5\u1ecd\u00f4\u1ed3\u1ed1\u1ed5\u1ed7\u1ed9\u01a1"
                                "\u1edd\u1edb\u1edf\u1ee1\u1ee3"},
                          {"u", "\u00f9\u00fa\u1ee7\u0169\u1ee5\u01b0\u1eeb\u1ee9\u1eed\u1eef\u1ef1"},
                          {"y", "\u1ef3\u00fd\u1ef7\u1ef9\u1ef5"},
                          {"d", "\u0111"}})},
        // Turkish is listed in full: its plain i stands for the dotless one, its plain I for the
        // dotted capital, so no upper-case rows are derived.
        {"tr",
         {{"c", {"\u00e7"}},
          {"g", {"\u011f"}},
          {"i", {"\u0131"}},
          {"o", {"\u00f6"}},
          {"s", {"\u015f"}},
          {"u", {"\u00fc"}},
          {"C", {"\u00c7"}},
          {"G", {"\u011e"}},
          {"I", {"\u0130"}},
          {"O", {"\u00d6"}},
          {"S", {"\u015e"}},
          {"U", {"\u00dc"}}}},
    };
    return tables;
}

} // namespace

bool isRestoration(std::string_view original, std::string_view corrected, std::string_view code) {
    auto table = restorationTables().find(code);
    if (table == restorationTables().end()) return false;
    std::vector<std::string> from = text::graphemes(text::nfc(original));
    std::vector<std::string> to = text::graphemes(text::nfc(corrected));
    if (from.size() != to.size() || from.empty()) return false;
    bool differed = false;
    for (size_t i = 0; i < from.size(); ++i) {
        if (from[i] == to[i]) continue;
        auto row = table->second.find(from[i]);
        if (row == table->second.end()) return false;
        if (std::find(row->second.begin(), row->second.end(), to[i]) == row->second.end()) return false;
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
