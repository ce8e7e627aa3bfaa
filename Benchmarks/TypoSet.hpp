// A deterministic set of typing mistakes for measuring spelling correction: words from a word
// list, each with one or two keyboard-shaped edits (a neighbouring key, a dropped, doubled or
// swapped letter, a stray key).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace corvel::typos {

struct Typo {
    std::string typed;
    std::string intended;
};

// Lowercase ASCII words of 4 to 14 letters, in file order.
inline std::vector<std::string> readWordList(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 4 || line.size() > 14) continue;
        if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= 'a' && c <= 'z'; })) continue;
        out.push_back(line);
    }
    return out;
}

inline char neighbourKey(char c, std::mt19937& rng) {
    static const std::array<std::string, 3> rows{"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    std::string near;
    for (size_t r = 0; r < rows.size(); ++r) {
        size_t col = rows[r].find(c);
        if (col == std::string::npos) continue;
        if (col > 0) near += rows[r][col - 1];
        if (col + 1 < rows[r].size()) near += rows[r][col + 1];
        if (r > 0) {
            if (col < rows[r - 1].size()) near += rows[r - 1][col];
            if (col + 1 < rows[r - 1].size()) near += rows[r - 1][col + 1];
        }
        if (r + 1 < rows.size()) {
            if (col > 0 && col - 1 < rows[r + 1].size()) near += rows[r + 1][col - 1];
            if (col < rows[r + 1].size()) near += rows[r + 1][col];
        }
    }
    if (near.empty()) return c;
    return near[std::uniform_int_distribution<size_t>(0, near.size() - 1)(rng)];
}

// One edit at a random position: 0 neighbour key, 1 dropped letter, 2 swapped pair, 3 doubled
// letter, 4 stray neighbour key inserted.
inline std::string applyEdit(std::string w, std::mt19937& rng) {
    size_t pos = std::uniform_int_distribution<size_t>(0, w.size() - 1)(rng);
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
    case 0:
        w[pos] = neighbourKey(w[pos], rng);
        break;
    case 1:
        w.erase(pos, 1);
        break;
    case 2:
        if (pos + 1 < w.size())
            std::swap(w[pos], w[pos + 1]);
        else
            std::swap(w[pos - 1], w[pos]);
        break;
    case 3:
        w.insert(pos, 1, w[pos]);
        break;
    default:
        w.insert(pos, 1, neighbourKey(w[pos], rng));
        break;
    }
    return w;
}

// Occurrence counts of the words of an onboard-data unigram list ("<count> <word>" lines of its
// "\1-grams:" section), for the given words (0 for those it lacks).
inline std::vector<double> unigramWeights(const std::string& lmPath, const std::vector<std::string>& words) {
    std::ifstream in(lmPath);
    std::string line;
    bool on = false;
    std::vector<std::pair<std::string, double>> counts;
    while (std::getline(in, line)) {
        if (line.rfind("\\1-grams", 0) == 0) {
            on = true;
            continue;
        }
        if (on && !line.empty() && line[0] == '\\') break;
        size_t space = line.find(' ');
        if (!on || space == std::string::npos) continue;
        counts.emplace_back(line.substr(space + 1), std::stod(line.substr(0, space)));
    }
    std::sort(counts.begin(), counts.end());
    std::vector<double> out;
    for (const auto& w : words) {
        auto it = std::lower_bound(counts.begin(), counts.end(), std::make_pair(w, 0.0));
        out.push_back(it != counts.end() && it->first == w ? it->second : 0.0);
    }
    return out;
}

// `count` typos of words that `accepts` takes, each misspelled per `accepts`; one in five has
// two edits. Words are drawn uniformly, or in proportion to `weights` when given (as a typist
// meets them in running text).
inline std::vector<Typo> generate(const std::vector<std::string>& words, size_t count, uint32_t seed,
                                  const std::function<bool(const std::string&)>& accepts,
                                  const std::vector<double>& weights = {}) {
    std::mt19937 rng(seed);
    std::vector<Typo> out;
    if (words.empty()) return out;
    std::uniform_int_distribution<size_t> uniform(0, words.size() - 1);
    std::discrete_distribution<size_t> weighted(weights.begin(), weights.end());
    auto pick = [&](std::mt19937& r) { return weights.empty() ? uniform(r) : weighted(r); };
    size_t attempts = 0;
    while (out.size() < count && attempts++ < count * 50) {
        const std::string& word = words[pick(rng)];
        if (!accepts(word)) continue;
        std::string typed = applyEdit(word, rng);
        if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) typed = applyEdit(typed, rng);
        if (typed == word || typed.size() < 3 || accepts(typed)) continue;
        out.push_back({typed, word});
    }
    return out;
}

} // namespace corvel::typos
