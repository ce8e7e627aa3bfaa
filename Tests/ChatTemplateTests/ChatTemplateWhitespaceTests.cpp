// Whitespace control decides where newlines and indentation land in a prompt, so it is
// compared with the reference on random mixes of text, markers ("-", "+") and nested tags.
#include "ChatTemplateTestSupport.hpp"
#include "ChatTemplate/ChatTemplate.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corvel::lm {
namespace {

class WhitespaceMix {
  public:
    explicit WhitespaceMix(uint32_t seed) : rng_(seed) {}

    std::string templateSource() { return body(0) + pick({"", "\n", "\n\n", " "}); }

  private:
    std::string pick(std::initializer_list<const char*> options) {
        return *(options.begin() + rng_() % options.size());
    }
    std::string marker() { return pick({"", "", "-", "+"}); }
    std::string text() {
        return pick({"a", " ", "\n", "  \n", "\t", "\n\n", "  ", "b\n  ", " \n \n", "\r\n", "x  "});
    }

    std::string piece(int depth) {
        int r = static_cast<int>(rng_() % 100);
        if (r < 35) return text();
        if (r < 50) return "{{" + pick({"", "-"}) + " 'v' " + pick({"", "-"}) + "}}";
        if (r < 60) return "{#" + marker() + " c " + marker() + "#}";
        if (r < 65) return "{%" + marker() + " set q = 1 " + marker() + "%}";
        if (depth < 3 && r < 85)
            return "{%" + marker() + " if true " + marker() + "%}" + body(depth + 1) + "{%" + marker() +
                   " else " + marker() + "%}E{%" + marker() + " endif " + marker() + "%}";
        if (depth < 3)
            return "{%" + marker() + " for i in [1, 2] " + marker() + "%}" + body(depth + 1) + "{%" +
                   marker() + " endfor " + marker() + "%}";
        return text();
    }
    std::string body(int depth) {
        std::string s;
        for (int n = 1 + static_cast<int>(rng_() % 5); n > 0; --n)
            s += piece(depth);
        return s;
    }

    std::mt19937 rng_;
};

TEST(ChatTemplateWhitespace, RandomMixesMatchTheReference) {
    WhitespaceMix mix(4242);
    std::vector<testing::ReferenceCase> cases;
    for (int i = 0; i < 400; ++i)
        cases.push_back({mix.templateSource(), nlohmann::ordered_json::object()});
    auto reference = testing::renderWithReference(cases);
    ASSERT_EQ(reference.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(reference[i].output) << cases[i].templateSource << "\n" << reference[i].error;
        EXPECT_EQ(ChatTemplate(cases[i].templateSource).render(cases[i].context), *reference[i].output)
            << "template: " << nlohmann::json(cases[i].templateSource).dump();
    }
}

} // namespace
} // namespace corvel::lm
