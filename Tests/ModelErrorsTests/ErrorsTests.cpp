#include "ModelErrors/Errors.hpp"

#include <gtest/gtest.h>

TEST(LanguageModelErrors, FormatErrorIsAModelError) {
    try {
        throw corvel::lm::FormatError("config.json: missing model_type");
    } catch (const corvel::lm::ModelError& e) {
        EXPECT_STREQ(e.what(), "config.json: missing model_type");
        return;
    }
    FAIL() << "not caught as ModelError";
}
