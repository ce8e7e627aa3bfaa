// Replays the fuzz corpus through the fuzz entry under the normal build, so inputs that once
// crashed the template engine stay fixed.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(FuzzCorpus, EveryInputIsRejectedOrReadWithoutCrashing) {
    const auto folder = std::filesystem::path(VELMARIN_SOURCE_DIR) / "Tests/ChatTemplateTests/fuzz/corpus";
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << entry.path().filename();
        ++count;
    }
    EXPECT_GE(count, 4u);
}
