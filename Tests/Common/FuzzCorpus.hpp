// Replays a fuzz target's seed corpus through its entry point under the normal build, so inputs
// that once crashed a reader stay fixed even where the fuzzers are not built.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Every file in `folder` must be rejected or read without crashing; the folder must hold at
// least `minimumCount` inputs, so an emptied corpus cannot pass unnoticed.
inline void replayFuzzCorpus(const std::filesystem::path& folder, std::size_t minimumCount = 4) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << entry.path().filename();
        ++count;
    }
    EXPECT_GE(count, minimumCount);
}
