// Word counts from a unigram list in the ARPA-like layout of onboard-data's language models:
// a "\1-grams:" section of "<count> <word>" lines. The file is outside input: its size, its
// lines and its numbers are checked, and anything odd is skipped.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

namespace corvel {

std::unordered_map<std::string, double> readUnigramCounts(const std::filesystem::path& file);

} // namespace corvel
