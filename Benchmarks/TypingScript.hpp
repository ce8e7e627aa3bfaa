// The typing both keystroke-road benchmarks use, so the simulated and the real desktop are
// compared on the same keys: a sentence typed key by key, 120 ms apart, with a pause after each
// word's space long enough for the answer.
#pragma once

#include <string>
#include <vector>

namespace corvel::bench {

constexpr double kKeyInterval = 0.12;
constexpr double kWordPause = 2.5;
inline const std::vector<std::string> kWords{"It",   "was", "a",      "truth",  "universally", "acknowledged",
                                             "that", "a",   "single", "man",    "in",          "possession",
                                             "of",   "a",   "good",   "fortune"};

} // namespace corvel::bench
