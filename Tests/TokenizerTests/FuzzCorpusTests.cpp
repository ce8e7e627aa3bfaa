#include "FuzzCorpus.hpp"

TEST(FuzzCorpus, EveryInputIsRejectedOrReadWithoutCrashing) {
    replayFuzzCorpus(std::filesystem::path(VELMARIN_SOURCE_DIR) / "Tests/TokenizerTests/fuzz/corpus");
}
