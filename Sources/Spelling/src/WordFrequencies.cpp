// Reader of unigram counts.
#include "WordFrequencies.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"

#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace corvel {

namespace {
constexpr uintmax_t maxFileBytes = 64u << 20;
constexpr size_t maxWords = 2'000'000;
constexpr size_t maxWordBytes = 200;
} // namespace

std::unordered_map<std::string, double> readUnigramCounts(const std::filesystem::path& file) {
    std::unordered_map<std::string, double> counts;
    std::istringstream in;
    try {
        in.str(readFile(file, maxFileBytes));
    } catch (const FileError&) {
        clog("spelling: frequency list skipped (missing, not a regular file or too large)");
        return counts;
    }
    std::string line;
    bool inUnigrams = false;
    while (std::getline(in, line) && counts.size() < maxWords) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '\\') {
            if (inUnigrams) break; // the next section
            inUnigrams = line == "\\1-grams:";
            continue;
        }
        if (!inUnigrams || line.empty()) continue;
        size_t space = line.find(' ');
        if (space == std::string::npos || space == 0) continue;
        uint64_t count = 0;
        auto [end, err] = std::from_chars(line.data(), line.data() + space, count);
        if (err != std::errc() || end != line.data() + space) continue;
        std::string word = line.substr(space + 1);
        if (word.empty() || word.size() > maxWordBytes || word.find(' ') != std::string::npos) continue;
        if (word.front() == '<' || !text::isValidUtf8(word)) continue; // <unk>, <s>, <num>
        double& slot = counts[word];
        slot += static_cast<double>(count);
    }
    return counts;
}

} // namespace corvel
