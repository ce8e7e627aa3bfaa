// Templates arrive in downloaded model folders: damaged ones must fail with TemplateError,
// never crash or throw anything else. Mutates a ChatML and a tool-calling template at random
// (fixed seed) and renders what still parses.
#include "ChatTemplate/ChatTemplate.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corvel::lm {
namespace {

using Json = nlohmann::ordered_json;

const char* const kSeeds[] = {
    "{%- for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>' + '\\n' }}{%- endfor %}{%- if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{%- "
    "endif %}",

    "{%- set ns = namespace(first=true, n=messages|length - 1) %}\n"
    "{%- for m in messages[::-1] if m.role != 'tool' %}\n"
    "  {%- if ns.first and m.content.startswith('<x>') %}{% set ns.first = false %}{% endif %}\n"
    "  {{- loop.index0 ~ ':' ~ (m.content|trim|upper)[1:5] ~ (m.tool_calls|tojson(indent=2) if m.tool_calls) "
    "}}\n"
    "  {%- if loop.last %}{% break %}{% endif %}\n"
    "{%- else %}{{ raise_exception('empty') }}\n"
    "{%- endfor %}\n"
    "{%- macro show(v, d=0) %}{% if v is mapping %}{% for k, x in v|dictsort %}{{ k }}={{ show(x, d + 1) }};"
    "{% endfor %}{% else %}{{ v|string|replace('a', 'b') }}{% endif %}{% endmacro %}\n"
    "{{ show(tools) if tools is not none }}{{ messages|selectattr('role', 'eq', "
    "'user')|map(attribute='content')|join(', ') }}",
};

const char* const kFragments[] = {
    "{%",    "%}",     "{{",        "}}",       "{#",     "#}",    "-",          "+",      "(",
    ")",     "[",      "]",         "{",        "}",      "'",     "\"",         "|",      ".",
    ",",     ":",      "=",         " is ",     " not ",  " in ",  " if ",       " else ", "endfor",
    "endif", "loop",   "ns.x",      "messages", "*",      "**",    "~",          "\\",     "0",
    "-1",    "range(", "for x in ", "set ",     "macro ", "call ", "namespace(", "\n"};

TEST(ChatTemplateRobustness, MutatedTemplatesFailCleanly) {
    Json context = Json::parse(R"({
      "messages": [{"role": "system", "content": "s"}, {"role": "user", "content": "<x>hello</x>"},
                   {"role": "assistant", "content": "a", "tool_calls": [{"name": "f", "arguments": {"a": [1, 2]}}]},
                   {"role": "tool", "content": "r"}],
      "tools": {"f": {"a": "b", "c": {"d": 1}}}, "add_generation_prompt": true})");
    TemplateLimits limits;
    limits.maxWork = 200000; // keep each accidental loop short
    std::mt19937 rng(20261217);
    int rendered = 0, rejected = 0;
    for (const char* seed : kSeeds) {
        for (int round = 0; round < 1500; ++round) {
            std::string source = seed;
            int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits && !source.empty(); ++e) {
                size_t at = rng() % (source.size() + 1);
                switch (rng() % 4) {
                case 0:
                    source.erase(at, 1 + rng() % 6);
                    break;
                case 1:
                    source.insert(at, kFragments[rng() % std::size(kFragments)]);
                    break;
                case 2: {
                    size_t from = rng() % source.size();
                    source.insert(at, source.substr(from, 1 + rng() % 12));
                    break;
                }
                default:
                    source.insert(at, 1, static_cast<char>(rng() % 256));
                    break;
                }
            }
            try {
                ChatTemplate t(source, limits);
                t.render(context);
                t.render({{"user", "hi"}}, ChatTemplateOptions{});
                ++rendered;
            } catch (const TemplateError&) {
                ++rejected;
            } catch (const std::exception& e) {
                ADD_FAILURE() << "unexpected " << typeid(e).name() << ": " << e.what() << "\nfor: " << source;
            }
        }
    }
    // Both outcomes occur, so the mutations neither all break nor all miss the syntax.
    EXPECT_GT(rendered, 100);
    EXPECT_GT(rejected, 100);
}

} // namespace
} // namespace corvel::lm
