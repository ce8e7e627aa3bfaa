// Templates built to exhaust the stack or the CPU: each ends with TemplateError, and the
// renderer, the parser and the destructor of the syntax tree stay within bounded depth.
#include "ChatTemplate/ChatTemplate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvel::lm {
namespace {

using Json = nlohmann::ordered_json;

std::string errorOf(const std::string& source, const Json& context = Json::object(),
                    const TemplateLimits& limits = {}) {
    try {
        ChatTemplate(source, limits).render(context);
    } catch (const TemplateError& e) {
        return e.what();
    }
    return "(rendered)";
}

std::string repeated(std::string_view piece, int times) {
    std::string out;
    out.reserve(piece.size() * static_cast<size_t>(times));
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Chains are parsed by loops, yet give trees as deep as they are long.
TEST(ChatTemplateHostile, LongChainsAreRefusedWithoutExhaustingTheStack) {
    struct Case {
        const char* name;
        std::string source;
    };
    const Case cases[] = {
        {"filters", "{{ 1" + repeated("|abs", 100000) + " }}"},
        {"additions", "{{ 1" + repeated("+1", 300000) + " }}"},
        {"concatenations", "{{ 1" + repeated("~1", 300000) + " }}"},
        {"attributes", "{{ x" + repeated(".a", 100000) + " }}"},
        {"subscripts", "{{ x" + repeated("[0]", 100000) + " }}"},
        {"calls", "{{ range" + repeated("(1)", 100000) + " }}"},
        {"and", "{{ 1" + repeated(" and 1", 100000) + " }}"},
        {"or", "{{ 1" + repeated(" or 1", 100000) + " }}"},
        {"in a block", "{% set y = 1" + repeated("*1", 300000) + " %}"},
        {"nested in blocks",
         repeated("{% if 1 %}", 100) + "{{ 1" + repeated("|abs", 40) + " }}" + repeated("{% endif %}", 100)},
    };
    for (const auto& c : cases) {
        std::string message = errorOf(c.source);
        EXPECT_NE(message.find("nested too deeply"), std::string::npos) << c.name << ": " << message;
    }
    // What real templates nest stays well inside the bound.
    EXPECT_EQ(ChatTemplate("{{ -1" + repeated("|abs", 100) + " }}").render(Json::object()), "1");
    EXPECT_EQ(ChatTemplate("{{ 0" + repeated("+1", 100) + " }}").render(Json::object()), "100");
}

// Values nested by a loop, and values that hold themselves, are printed, compared and freed
// without unbounded recursion (and, under LeakSanitizer, without leaking the cycle).
TEST(ChatTemplateHostile, DeepAndCyclicValuesFailCleanlyAndAreFreed) {
    const std::string deep =
        "{% set ns = namespace(l=[]) %}{% for i in range(100000) %}{% set ns.l = [ns.l] %}{% endfor %}";
    EXPECT_EQ(ChatTemplate(deep + "{{ ns.l|length }}").render(Json::object()), "1");
    EXPECT_NE(errorOf(deep + "{{ ns.l }}").find("nested too deeply"), std::string::npos);
    EXPECT_NE(errorOf(deep + "{{ ns.l == [ns.l] }}").find("nested too deeply"), std::string::npos);
    EXPECT_NE(errorOf(deep + "{{ ns.l|tojson }}").find("nested too deeply"), std::string::npos);

    const std::string cycle = "{% set l = [1] %}{% set _ = l.append(l) %}";
    EXPECT_EQ(ChatTemplate(cycle + "{{ l|length }}{{ l == l }}").render(Json::object()), "2True");
    EXPECT_NE(errorOf(cycle + "{{ l }}").find("nested too deeply"), std::string::npos);
    const std::string dictCycle = "{% set d = {} %}{% set _ = d.update is defined %}"
                                  "{% set ns = namespace(d=d) %}{% set ns.me = ns %}";
    EXPECT_EQ(ChatTemplate(dictCycle + "{{ ns.me.me.me is defined }}").render(Json::object()), "True");
    // Context values can be made cyclic too.
    Json context = {{"messages", Json::array({Json::object({{"role", "user"}})})}};
    EXPECT_EQ(ChatTemplate("{% set _ = messages.append(messages) %}{{ messages|length }}").render(context),
              "2");
}

// The budget counts the size of what an operation reads, not only the steps: each of these
// reads a 1 MB string 100,000 times and must stop on the budget long before that. (A tenth of
// the default budget keeps the test short; the loop's steps alone stay well inside it.)
TEST(ChatTemplateHostile, WorkOnLargeValuesIsChargedBySize) {
    TemplateLimits limits;
    limits.maxWork = 5'000'000;
    const std::string setup = "{% set s = 'ab' * 500000 %}{% set t = 'ab' * 499999 ~ 'ac' %}";
    const char* const operations[] = {
        "{% if s == t %}{% endif %}",
        "{% if s < t %}{% endif %}",
        "{% if 'abc' in s %}{% endif %}",
        "{% if s|length > 0 %}{% endif %}",
        "{% if s.count('ba') > 0 %}{% endif %}",
        "{% if s.find('abac') > 0 %}{% endif %}",
        "{% if s[7] %}{% endif %}",
        "{% if s is eq(t) %}{% endif %}",
        "{% if {s: 1}[s] %}{% endif %}",
        "{% if [s] == [t] %}{% endif %}",
        "{% if (s|string).startswith('b') %}{% endif %}",
    };
    for (const char* op : operations) {
        std::string message =
            errorOf(setup + "{% for i in range(100000) %}" + op + "{% endfor %}", Json::object(), limits);
        EXPECT_NE(message.find("evaluation budget"), std::string::npos) << op << ": " << message;
    }
    // The same loop over small strings finishes within that budget.
    EXPECT_EQ(ChatTemplate("{% set s = 'ab' %}{% for i in range(100000) %}{% if s == 'ac' %}x{% endif %}"
                           "{% endfor %}.",
                           limits)
                  .render(Json::object()),
              ".");
}

} // namespace
} // namespace corvel::lm
