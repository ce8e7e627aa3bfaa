// The template language itself: a table of small templates with the output the reference
// renderer gives, the errors a bad or hostile template must produce, and the sandbox limits.
#include "ChatTemplateTestSupport.hpp"
#include "ChatTemplate/ChatTemplate.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace corvel::lm {
namespace {

using Json = nlohmann::ordered_json;

// Shared variables of the language table.
const Json& tableContext() {
    static const Json context = Json::parse(R"({
        "d": {"x": 1, "y": [1, 2], "name": "Ada"},
        "msgs": [{"role": "system", "content": "sys"}, {"role": "user", "content": "hi"},
                 {"role": "assistant", "content": "yo", "extra": null}, {"role": "user", "content": "bye"}],
        "n": 5, "s": "Héllo Wörld", "empty": "", "flag": false})");
    return context;
}

struct LanguageCase {
    const char* name;
    const char* source;
    const char* expected;
};

// Expected outputs are what Debian's python3-jinja2 renders with the chat-template setup
// (oracle/render_template.py); ReferenceAgreesWithTable re-checks them when it is installed.
const LanguageCase kLanguageCases[] = {
    {"trim_blocks drops the newline after a block tag", "{% if true %}\nyes\n{% endif %}\ndone", "yes\ndone"},
    {"lstrip_blocks drops indentation before a block tag", "a\n    {% if true %}\n    b\n    {% endif %}\nc",
     "a\n    b\nc"},
    {"dash markers strip white space on their side",
     "a \n  {{- 'b' -}}  \n c {%- if true %} d{% endif -%}\n e", "abc de"},
    {"plus marker keeps indentation and newline", "x\n  {%+ if true +%}\ny{% endif %}", "x\n  \ny"},
    {"comments are dropped with block trimming", "a{# note #}b\n  {# own line #}\nc{#- tight -#}  d",
     "ab\ncd"},
    {"variable tags are not lstripped", "  {{ 'x' }}\n  {{ 'y' }}", "  x\n  y"},
    {"one trailing newline is dropped and CRLF normalized", "a\r\nb\rc\n", "a\nb\nc"},
    {"raw blocks print tags literally", "{% raw %}{{ x }}{% if %}{% endraw %}", "{{ x }}{% if %}"},
    {"string escapes", "{{ 'a\\tb\\nc\\\\d\\'e\\x41\\u00e9\\d' }}", "a\tb\nc\\d'eAé\\d"},
    {"integer and float arithmetic",
     "{{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 6 / 2 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ 1 + 2 * "
     "3 }} {{ (1 + 2) * 3 }} {{ -n }} {{ 7.5 // 2 }} {{ -7.5 % 2 }}",
     "3 -4 2 3.5 3.0 1024 0.5 7 9 -5 3.0 0.5"},
    {"float printing follows Python",
     "{{ 1.0 }} {{ 0.1 + 0.2 }} {{ 1e20 }} {{ 1.5e-7 }} {{ 3.0 * 2 }} {{ 1e16 }} {{ 123456789.125 }} {{ "
     "0.0001 }}",
     "1.0 0.30000000000000004 1e+20 1.5e-07 6.0 1e+16 123456789.125 0.0001"},
    {"string concatenation and repetition",
     "{{ 'a' ~ 1 ~ none ~ true ~ nothing }} {{ 'ab' * 3 }} {{ 'a' + 'b' }} {{ [1] + [2] }} {{ 'x' 'y' }}",
     "a1NoneTrue ababab ab [1, 2] xy"},
    {"comparisons and membership",
     "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 'b' in 'abc' }} {{ 3 not in [1, 2] }} {{ 'x' in d }} {{ 1 == 1.0 }} "
     "{{ [1, 2] == [1, 2] }} {{ 'a' < 'b' }} {{ none == none }} {{ 'q' in nothing }}",
     "True False True True True True True True True False"},
    {"boolean operators return operands",
     "{{ none or 'x' }} {{ 0 and 1 }} {{ not [] }} {{ '' or [] }} {{ 'a' and 'b' }}", "x 0 True [] b"},
    {"inline if with and without else", "[{{ 'y' if n > 3 else 'n' }}][{{ 'y' if n > 9 }}]", "[y][]"},
    {"printing lists, tuples and dicts",
     "{{ [1, 'a', none, true, 1.5, {'k': 'v'}] }} {{ (1,) }} {{ ('a', \"b'c\") }} {{ {'a': [1]} }} {{ "
     "['it\\'s', 'q\"'] }}",
     "[1, 'a', None, True, 1.5, {'k': 'v'}] (1,) ('a', \"b'c\") {'a': [1]} [\"it's\", 'q\"']"},
    {"slicing and negative indices",
     "{{ [1, 2, 3, 4][1:3] }} {{ [1, 2, 3, 4][::-1] }} {{ s[1:] }} {{ s[-1] }} {{ [1, 2, 3][-2:] }} {{ [1, "
     "2, 3][:-1] }} {{ 'abcdef'[::2] }} {{ [1, 2, 3][5:] }} {{ msgs[-1].content }}",
     "[2, 3] [4, 3, 2, 1] éllo Wörld d [2, 3] [1, 2] ace [] bye"},
    {"attribute and item lookup",
     "{{ d.x }} {{ d['x'] }} {{ d.y[1] }} {{ d.y.0 }} {{ d.get('zz', 'dflt') }} {{ d.get('x') }} {{ "
     "d.missing is defined }} {{ msgs[0]['role'] }}",
     "1 1 2 1 dflt 1 False system"},
    {"undefined values print empty and are falsy",
     "[{{ nothing }}] {{ nothing is defined }} {{ nothing|length }} {{ nothing|default('dflt') }} {% for x "
     "in nothing %}x{% else %}empty{% endfor %} {{ 'y' if nothing else 'n' }} {{ nothing == nothing }} {{ "
     "[1][5] is defined }}",
     "[] False 0 dflt empty n True False"},
    {"dict literal keeps insertion order",
     "{% for k, v in {'b': 1, 'a': 2}.items() %}{{ k }}={{ v }};{% endfor %}{{ {'b': 1, 'a': 2}|list }}",
     "b=1;a=2;['b', 'a']"},
    {"loop variables",
     "{% for x in ['a', 'b', 'c'] %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 "
     "}}{{ loop.first }}{{ loop.last }}{{ loop.length }}|{% endfor %}",
     "1032TrueFalse3|2121FalseFalse3|3210FalseTrue3|"},
    {"loop neighbours and cycle",
     "{% for x in [1, 2, 3] %}{{ loop.previtem }}-{{ loop.nextitem }}-{{ loop.cycle('o', 'e') }};{% endfor "
     "%}",
     "-2-o;1-3-e;2--o;"},
    {"for with a condition and else",
     "{% for x in [1, 2, 3, 4] if x is even %}{{ x }}{{ ',' if not loop.last }}{% endfor %}|{% for x in [] "
     "%}x{% else %}none{% endfor %}",
     "2,4|none"},
    {"assignments in a loop body stay in the iteration",
     "{% set y = 1 %}{% for x in [1, 2] %}{% set y = y + x %}{{ y }}{% endfor %}{{ y }}{% if true %}{% set z "
     "= 3 %}{% endif %}{{ z }}",
     "2313"},
    {"namespace carries values out of loops",
     "{% set ns = namespace(total=0, last=none) %}{% for m in msgs %}{% set ns.total = ns.total + 1 %}{% set "
     "ns.last = m.role %}{% endfor %}{{ ns.total }} {{ ns.last }}",
     "4 user"},
    {"break and continue",
     "{% for x in range(10) %}{% if x == 2 %}{% continue %}{% endif %}{% if x > 4 %}{% break %}{% endif %}{{ "
     "x }}{% endfor %}",
     "0134"},
    {"if, elif and else",
     "{% for v in [1, 2, 3] %}{% if v == 1 %}one{% elif v == 2 %}two{% else %}many{% endif %} {% endfor %}",
     "one two many "},
    {"tuple unpacking in for and set",
     "{% set a, b = 1, 2 %}{{ a }}{{ b }} {% for k, v in [('x', 1), ('y', 2)] %}{{ k }}{{ v }}{% endfor %}",
     "12 x1y2"},
    {"set block with a filter", "{% set text | upper %}hello {{ d.name }}{% endset %}[{{ text }}]",
     "[HELLO ADA]"},
    {"macros with defaults, varargs and kwargs",
     "{% macro m(a, b=2) %}{{ a }}{{ b }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1) }}|{{ m(1, 3, 4, "
     "z=5) }}|{{ m(b=7, a=0) }}",
     "12(){}|13(4,){'z': 5}|07(){}"},
    {"call blocks pass caller",
     "{% macro wrap(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}{% call wrap('b') %}bold {{ "
     "d.name }}{% endcall %}",
     "<b>bold Ada</b>"},
    {"recursive macro",
     "{% macro fact(k) %}{% if k <= 1 %}1{% else %}{{ k * fact(k - 1)|int }}{% endif %}{% endmacro %}{{ "
     "fact(6) }}",
     "720"},
    {"filter blocks and with blocks",
     "{% filter upper %}abc {{ d.name }}{% endfilter %} {% with a = 1, b = 2 %}{{ a + b }}{% endwith %}{{ a "
     "is defined }}",
     "ABC ADA 3False"},
    {"trim and length",
     "[{{ '  x \\n'|trim }}][{{ 'xxaxx'|trim('x') }}] {{ s|length }} {{ d.y|length }} {{ d|count }} {{ "
     "empty|length }}",
     "[x][a] 11 2 3 0"},
    {"tojson", "{{ {'a': [1, 2.5, none, true], 'é': 'ü\"\\n\\t<'}|tojson }} {{ 'x'|tojson }} {{ 3|tojson }}",
     "{\"a\": [1, 2.5, null, true], \"é\": \"ü\\\"\\n\\t<\"} \"x\" 3"},
    {"tojson with indent, sort_keys and separators",
     "{{ {'b': 1, 'a': {'c': [], 'd': [1, {}]}}|tojson(indent=2, sort_keys=true) }}|{{ [1, {'a': "
     "2}]|tojson(separators=(',', ':')) }}|{{ msgs[2]|tojson(indent=4) }}",
     "{\n  \"a\": {\n    \"c\": [],\n    \"d\": [\n      1,\n      {}\n    ]\n  },\n  \"b\": "
     "1\n}|[1,{\"a\":2}]|{\n    \"role\": \"assistant\",\n    \"content\": \"yo\",\n    \"extra\": null\n}"},
    {"first, last, join, list, reverse",
     "{{ [1, 2, 3]|first }}{{ []|first }}{{ 'abc'|last }} {{ [1, 2]|join }} {{ d.y|join(', ') }} {{ "
     "msgs|join('/', attribute='role') }} {{ 'ab'|list }} {{ [1, 2]|reverse|list }} {{ s|reverse }}",
     "1c 12 1, 2 system/user/assistant/user ['a', 'b'] [2, 1] dlröW olléH"},
    {"case filters",
     "{{ s|upper }} {{ s|lower }} {{ 'hELLO world'|capitalize }} {{ 'hello big-world (x)y'|title }} {{ "
     "'straße'|upper }}",
     "HÉLLO WÖRLD héllo wörld Hello world Hello Big-World (X)y STRASSE"},
    {"replace",
     "{{ 'a-b-c'|replace('-', '+') }} {{ 'a-b-c'|replace('-', '', 1) }} {{ 'ab'|replace('', '.') }}",
     "a+b+c ab-c .a.b."},
    {"items and dictsort",
     "{% for k, v in d|items %}{{ k }};{% endfor %} {{ {'b': 1, 'A': 2, 'a': 0}|dictsort }} {{ {'b': 1, 'a': "
     "2}|dictsort(by='value') }}",
     "x;y;name; [('A', 2), ('a', 0), ('b', 1)] [('b', 1), ('a', 2)]"},
    {"selectattr, rejectattr, map, select, reject",
     "{{ msgs|selectattr('role', 'equalto', 'user')|map(attribute='content')|list }} {{ "
     "msgs|rejectattr('role', 'in', ['user', 'system'])|map(attribute='role')|join }} {{ [0, 1, 2, "
     "3]|select('odd')|list }} {{ [0, 1, '', 'a']|reject|list }} {{ msgs|selectattr('extra', "
     "'none')|list|length }} {{ msgs|selectattr('extra', 'defined')|list|length }} {{ [1, "
     "2]|map('string')|join('-') }}",
     "['hi', 'bye'] assistant [1, 3] [0, ''] 1 1 1-2"},
    {"default",
     "{{ nothing|default('d') }}{{ empty|default('d') }}{{ empty|default('d', true) }}{{ none|d('n') }}{{ "
     "flag|default('f') }}",
     "ddNoneFalse"},
    {"string, int and float conversions",
     "{{ 5|string ~ 'x' }} {{ '12'|int + 1 }} {{ 'x'|int }} {{ '1.9'|int }} {{ 3.7|int }} {{ '1.5'|float }} "
     "{{ 'abc'|float }} {{ 2|float }} {{ 'x'|int(7) }} {{ ' 42 '|int }} {{ true|int }} {{ [1]|string }}",
     "5x 13 0 1 3 1.5 0.0 2.0 7 42 1 [1]"},
    {"sort and unique",
     "{{ [3, 1, 2]|sort }} {{ ['b', 'A', 'a']|sort }} {{ ['b', 'A', 'a']|sort(case_sensitive=true) }} {{ "
     "['b', 'A', 'a', 'B']|unique|list }} {{ [{'k': 2}, {'k': "
     "1}]|sort(attribute='k')|map(attribute='k')|list }} {{ [1, 3, 2]|sort(reverse=true) }}",
     "[1, 2, 3] ['A', 'a', 'b'] ['A', 'a', 'b'] ['b', 'A'] [1, 2] [3, 2, 1]"},
    {"abs, round, min, max, sum",
     "{{ -3|abs }} {{ (-2.5)|abs }} {{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 3|round }} {{ "
     "2.1|round(0, 'ceil') }} {{ 2.9|round(0, 'floor') }} {{ [3, 1, 2]|min }} {{ ['b', 'C']|max }} {{ [1, "
     "2.5]|sum }} {{ msgs|map(attribute='content')|map('length')|sum }}",
     "3 2.5 2.0 4.0 2.67 3 3.0 2.0 1 C 3.5 10"},
    {"indent",
     "[{{ 'a\\nb\\n\\nc'|indent(2) }}][{{ 'a\\nb'|indent(2, true) }}][{{ 'a\\n\\nb'|indent('> ', blank=true) "
     "}}]",
     "[a\n  b\n\n  c][  a\n  b][a\n> \n> b]"},
    {"tests",
     "{{ 1 is number }}{{ true is number }}{{ 'a' is string }}{{ {} is mapping }}{{ [] is sequence }}{{ 'a' "
     "is iterable }}{{ none is none }}{{ nothing is undefined }}{{ false is false }}{{ 1 is true }}{{ true "
     "is true }}{{ 3 is odd }}{{ 4 is divisibleby 2 }}{{ 1 is eq 1 }}{{ 1 is ne 2 }}{{ 2 is in [1, 2] }}{{ "
     "'a' is lower }}{{ 1.5 is float }}{{ 1 is integer }}{{ true is boolean }}{{ d is sequence }}{{ nothing "
     "is iterable }}{{ n is gt 3 }}{{ n is not none }}",
     "TrueTrueTrueTrueTrueTrueTrueTrueTrueFalseTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrueTrue"},
    {"string methods",
     "{{ 'Hello'.startswith('He') }}{{ 'Hello'.endswith(('x', 'lo')) }} {{ 'a,b,,c'.split(',') }} {{ ' a  b "
     "'.split() }} {{ 'a b c'.split(' ', 1) }} [{{ '\\n x \\n'.strip() }}][{{ 'xxhixx'.lstrip('x') }}][{{ "
     "'hi\\n\\n'.rstrip('\\n') }}] {{ \"they're 2nd\".title() }} {{ 'aaa'.replace('a', 'b', 2) }} {{ "
     "s.upper() }} {{ 'A {} {b} {{x}}'.format(1, b=2) }} {{ 'x</think>y'.split('</think>')[-1] }} {{ "
     "'abcabc'.find('c') }} {{ '-'.join(['a', 'b']) }}",
     "TrueTrue ['a', 'b', '', 'c'] ['a', 'b'] ['a', 'b c'] [x][hixx][hi] They'Re 2Nd bba HÉLLO WÖRLD A 1 2 "
     "{x} y 2 a-b"},
    {"dict methods",
     "{% for k in d.keys() %}{{ k }}{% endfor %} {{ d.values()|list }} {{ d.items()|list }} {{ d['get'] is "
     "callable }}",
     "xyname [1, [1, 2], 'Ada'] [('x', 1), ('y', [1, 2]), ('name', 'Ada')] True"},
    {"filter results are one-shot generators",
     "{{ 'y' if msgs|selectattr('role', 'eq', 'nobody') else 'n' }} {% set u = msgs|selectattr('role', 'eq', "
     "'user') %}{{ u|list|length }}{{ u|list|length }} {{ msgs|map(attribute='role')|first }} {{ [3, "
     "1]|reverse|list }} {{ d.items()|length }} {{ d.keys() }} {{ (d.values()|list)[0] }} {{ 'x' is in "
     "d.keys() }} {{ msgs|rejectattr('extra', 'undefined')|map(attribute='role')|list }}",
     "y 20 system [1, 3] 3 dict_keys(['x', 'y', 'name']) 1 True ['assistant']"},
    {"chat template idioms",
     "{%- if msgs[0]['role'] == 'system' %}{%- set system = msgs[0]['content']|trim %}{%- set msgs = "
     "msgs[1:] %}{%- endif %}{{ system }}:{{ msgs|length }}{% if not date is defined %}{% set date = '26 Jul "
     "2024' %}{% endif %} {{ date }}{%- for m in msgs %}{%- if (m['role'] == 'user') != (loop.index0 % 2 == "
     "0) %}{{ raise_exception('alternate') }}{%- endif %}{%- if m['role'] not in ['system', 'user', "
     "'assistant'] %}?{% endif %} {{ m.role|upper }}={{ m.content|replace('y', 'Y') }}{%- endfor %} {{ "
     "msgs|selectattr('role', 'equalto', 'user')|list|length }} {{ msgs[-1]['role'] }} {{ "
     "msgs|selectattr('extra', 'sameas', none)|list|length }}",
     "sys:3 26 Jul 2024 USER=hi ASSISTANT=Yo USER=bYe 2 user 1"},
    {"printf-style formatting",
     "{{ '%s and %d' % ('a', 3) }}|{{ 'x=%s' % 5 }}|{{ '%5.2f|%-4s|%03d|%x|%r|%%' % (3.14159, 'ab', 7, 255, "
     "'q') }}|{{ '%(name)s is %(n)d' % {'name': 'Ada', 'n': 36} }}",
     "a and 3|x=5| 3.14|ab  |007|ff|'q'|%|Ada is 36"},
    {"batch and loop.changed",
     "{{ 'abcde'|batch(2)|list }} {{ [1, 2, 3]|batch(2, 0)|list }} {% for v in [1, 1, 2, 2, 1] %}{{ 'T' if "
     "loop.changed(v) else 'F' }}{% endfor %}",
     "[['a', 'b'], ['c', 'd'], ['e']] [[1, 2], [3, 0]] TFTFT"},
    {"tojson with ensure_ascii",
     "{{ {'é': 'ü🙂\\x7f<'}|tojson(ensure_ascii=true) }} {{ 'ü'|tojson(ensure_ascii=false) }}",
     "{\"\\u00e9\": \"\\u00fc\\ud83d\\ude42\\u007f<\"} \"ü\""},
};

void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << c.name;
}

class ChatTemplateLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(ChatTemplateLanguage, RendersLikeTheReference) {
    const LanguageCase& c = GetParam();
    ChatTemplate t(c.source);
    EXPECT_EQ(t.render(tableContext()), c.expected) << c.name << "\n" << c.source;
}

INSTANTIATE_TEST_SUITE_P(Table, ChatTemplateLanguage, ::testing::ValuesIn(kLanguageCases),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Guards the table itself: every expectation must be the reference renderer's output.
TEST(ChatTemplateLanguageTable, ReferenceAgreesWithTable) {
    std::vector<testing::ReferenceCase> cases;
    for (const auto& c : kLanguageCases)
        cases.push_back({c.source, tableContext()});
    auto results = testing::renderWithReference(cases);
    ASSERT_EQ(results.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(results[i].output) << kLanguageCases[i].name << ": " << results[i].error;
        EXPECT_EQ(*results[i].output, kLanguageCases[i].expected) << kLanguageCases[i].name;
    }
}

// The message of the TemplateError that parsing or rendering `source` raises, or a failure.
std::string errorOf(const std::string& source, const TemplateLimits& limits = {}) {
    try {
        ChatTemplate t(source, limits);
        std::string out = t.render(tableContext());
        ADD_FAILURE() << "no error for: " << source << "\nrendered " << out.size() << " bytes";
    } catch (const TemplateError& e) {
        return e.what();
    }
    return "";
}

struct ErrorCase {
    const char* source;
    std::vector<const char*> mentions; // the construct and the line
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.source;
}

class ChatTemplateErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ChatTemplateErrors, NameTheConstructAndLine) {
    std::string message = errorOf(GetParam().source);
    for (const char* part : GetParam().mentions)
        EXPECT_NE(message.find(part), std::string::npos) << "'" << part << "' missing from: " << message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatTemplateErrors,
    ::testing::Values(
        // Syntax.
        ErrorCase{"a\n{% if x %}never closed", {"line 2", "endif"}},
        ErrorCase{"{{ 1 + }}", {"line 1", "'}}'"}},
        ErrorCase{"ok\n\n{{ 'unterminated }}", {"line 3", "unterminated string"}},
        ErrorCase{"{# comment", {"line 1", "comment"}},
        ErrorCase{"{% for x in y %}{% endif %}", {"line 1", "endfor"}},
        ErrorCase{"{% endfor %}", {"unexpected 'endfor'"}}, ErrorCase{"{{ x ]] }}", {"line 1", "']'"}},
        ErrorCase{"{% break %}", {"'break' outside of a loop"}},
        // Unsupported constructs are named.
        ErrorCase{"{% include 'other.jinja' %}", {"line 1", "'include' is not supported"}},
        ErrorCase{"x\n{% frobnicate %}", {"line 2", "unknown tag 'frobnicate'"}},
        ErrorCase{"\n\n{{ messages|frobnicate }}", {"line 3", "no filter named 'frobnicate'"}},
        ErrorCase{"{{ 'x'|wordwrap(3) }}", {"filter 'wordwrap' is not supported"}},
        ErrorCase{"{{ 1 is frobnicated }}", {"no test named 'frobnicated'"}},
        ErrorCase{"{% for x in items recursive %}{% endfor %}", {"recursive for loops"}},
        ErrorCase{"{{ f(*args) }}", {"unpacking"}},
        // Runtime failures.
        ErrorCase{"a\nb\n{{ 1 / 0 }}", {"line 3", "division by zero"}},
        ErrorCase{"{{ nothing.attr }}", {"'nothing' is undefined"}},
        ErrorCase{"{{ nothing() }}", {"'nothing' is undefined"}},
        ErrorCase{"{{ nothing + 1 }}", {"'nothing' is undefined"}},
        ErrorCase{"{{ d.missing.deeper }}", {"has no attribute 'missing'"}},
        ErrorCase{"{{ 1 < 'a' }}", {"'<' not supported"}},
        ErrorCase{"{{ 'a' - 1 }}", {"unsupported operand"}},
        ErrorCase{"{% for x in none %}{% endfor %}", {"not iterable"}},
        ErrorCase{"{% set x = 5 %}{% set x.attr = 1 %}", {"non-namespace"}},
        ErrorCase{"{{ n() }}", {"not callable"}},
        ErrorCase{"{{ 9223372036854775807 + 1 }}", {"integer overflow"}},
        ErrorCase{"{{ {[1]: 2} }}", {"unhashable"}},
        ErrorCase{"{{ nothing|tojson }}", {"not JSON serializable"}}));

TEST(ChatTemplateErrors, AreFormatErrors) {
    EXPECT_THROW(ChatTemplate("{% if %}"), FormatError);
    EXPECT_THROW(ChatTemplate("{{ 1 / 0 }}").render(Json::object()), ModelError);
}

TEST(ChatTemplateRaise, MessageIsTheTemplates) {
    ChatTemplate t("{% if messages|length == 0 %}{{ raise_exception('No messages: ' ~ 0) }}{% endif %}ok");
    try {
        t.render(std::vector<ChatMessage>{}, ChatTemplateOptions{});
        FAIL() << "raise_exception did not throw";
    } catch (const TemplateError& e) {
        EXPECT_STREQ(e.what(), "No messages: 0");
    }
    EXPECT_EQ(t.render({{"user", "hi"}}, ChatTemplateOptions{}), "ok");
}

// Hostile templates end with an error, quickly and without exhausting memory or the stack.
TEST(ChatTemplateSandbox, EndlessLoopsAreBounded) {
    std::string message = errorOf("{% for a in range(100000) %}{% for b in range(100000) %}"
                                  "{% endfor %}{% endfor %}");
    EXPECT_NE(message.find("limit of 1000000 iterations"), std::string::npos) << message;

    TemplateLimits tight;
    tight.maxLoopIterations = 50;
    EXPECT_EQ(ChatTemplate("{% for i in range(50) %}.{% endfor %}", tight).render(Json::object()).size(),
              50u);
    EXPECT_THROW(ChatTemplate("{% for i in range(51) %}.{% endfor %}", tight).render(Json::object()),
                 TemplateError);
    EXPECT_NE(errorOf("{{ range(1000000)|length }}").find("range too big"), std::string::npos);
}

TEST(ChatTemplateSandbox, RecursionIsBounded) {
    std::string message = errorOf("{% macro r(k) %}{{ r(k + 1) }}{% endmacro %}\n{{ r(0) }}");
    EXPECT_NE(message.find("nested deeper than 64"), std::string::npos) << message;
    // Source nesting is bounded while parsing, long before the stack is at risk.
    std::string parens = "{{ " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }}";
    EXPECT_NE(errorOf(parens).find("nested too deeply"), std::string::npos);
    std::string ifs;
    for (int i = 0; i < 20000; ++i)
        ifs += "{% if true %}";
    EXPECT_NE(errorOf(ifs).find("nested too deeply"), std::string::npos);
    // Macro recursion multiplies expression nesting; the product is bounded too.
    std::string sum;
    for (int i = 0; i < 40; ++i)
        sum += "(1 + ";
    sum += "r(k + 1)" + std::string(40, ')');
    std::string deepMacro = "{% macro r(k) %}{{ " + sum + " }}{% endmacro %}{{ r(0) }}";
    EXPECT_NE(errorOf(deepMacro).find("evaluation nested too deeply"), std::string::npos)
        << errorOf(deepMacro);
    std::string nots = "{{ " + [] {
        std::string s;
        for (int i = 0; i < 50000; ++i)
            s += "not ";
        return s;
    }() + "1 }}";
    EXPECT_NE(errorOf(nots).find("nested too deeply"), std::string::npos);
}

TEST(ChatTemplateSandbox, OutputAndValueSizesAreBounded) {
    TemplateLimits small;
    small.maxOutputBytes = 10;
    EXPECT_EQ(ChatTemplate("{{ 'x' * 10 }}", small).render(Json::object()), "xxxxxxxxxx");
    EXPECT_THROW(ChatTemplate("{{ 'x' * 6 }}{{ 'y' * 5 }}", small).render(Json::object()), TemplateError);

    std::string huge = errorOf("{% for a in range(100000) %}{{ 'x' * 1000 }}{% endfor %}");
    EXPECT_NE(huge.find("output exceeds the size limit"), std::string::npos) << huge;
    // Doubling a string or list inside a loop hits the value limits, not the allocator.
    std::string doubling = errorOf("{% set ns = namespace(s='ab') %}{% for i in range(64) %}"
                                   "{% set ns.s = ns.s ~ ns.s %}{% endfor %}");
    EXPECT_NE(doubling.find("string value exceeds the size limit"), std::string::npos) << doubling;
    EXPECT_NE(errorOf("{{ 'ab' * 9000000000000000000 }}").find("size limit"), std::string::npos);
    std::string lists =
        errorOf("{% set l = [1] %}{% for i in range(64) %}{% set _ = l.extend(l) %}{% endfor %}");
    EXPECT_NE(lists.find("list exceeds the size limit"), std::string::npos) << lists;
}

TEST(ChatTemplateSandbox, WorkBudgetStopsLongEvaluations) {
    TemplateLimits budget;
    budget.maxWork = 20000;
    std::string busy =
        "{% for i in range(5000) %}{% if i * 2 > i + 1 and i % 3 == 0 %}{% endif %}{% endfor %}";
    EXPECT_THROW(ChatTemplate(busy, budget).render(Json::object()), TemplateError);
    EXPECT_NO_THROW(ChatTemplate(busy).render(Json::object()));
}

// Extensions over the reference setup that chat templates rely on.
TEST(ChatTemplateExtras, ListAppendMutatesInPlace) {
    ChatTemplate t(
        "{% set l = [] %}{% for m in msgs %}{% set _ = l.append(m.role[0]) %}{% endfor %}{{ l|join }}");
    EXPECT_EQ(t.render(tableContext()), "suau");
}

TEST(ChatTemplateExtras, LoopsIterateOverASnapshot) {
    // Appending to the list being iterated cannot make the loop endless.
    ChatTemplate t(
        "{% set l = [1, 2] %}{% for x in l %}{% set _ = l.append(x) %}{{ x }}{% endfor %}|{{ l|length }}");
    EXPECT_EQ(t.render(Json::object()), "12|4");
}

TEST(ChatTemplateExtras, OneTemplateRendersOnSeveralThreads) {
    ChatTemplate t("{% for m in messages %}<{{ m.role }}>{{ m.content|trim }}{% endfor %}{{ bos_token }}");
    std::vector<std::string> outputs(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outputs.size(); ++i) {
        threads.emplace_back([&, i] {
            ChatTemplateOptions options;
            options.bosToken = std::to_string(i);
            for (int n = 0; n < 200; ++n)
                outputs[i] = t.render({{"user", " hi "}, {"assistant", "yo"}}, options);
        });
    }
    for (auto& th : threads)
        th.join();
    for (size_t i = 0; i < outputs.size(); ++i)
        EXPECT_EQ(outputs[i], "<user>hi<assistant>yo" + std::to_string(i));
}

TEST(ChatTemplateExtras, StrftimeNowFormatsTheCurrentTime) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string out =
        ChatTemplate("{{ strftime_now('%Y') }}|{{ strftime_now('%d %b %Y')|length }}").render(Json::object());
    EXPECT_EQ(out.substr(0, 4), std::to_string(local.tm_year + 1900)) << out;
    EXPECT_EQ(out.substr(4), "|11");
}

TEST(ChatTemplateExtras, UnorderedJsonContextAndMoves) {
    ChatTemplate t("{% for k in d %}{{ k }}{% endfor %}:{{ d.b }}");
    nlohmann::json context = {{"d", {{"b", 1}, {"a", 2}}}};
    ChatTemplate moved = std::move(t);
    EXPECT_EQ(moved.render(context), "ab:1"); // nlohmann::json orders keys
    EXPECT_THROW(moved.render(nlohmann::json::array()), TemplateError);
}

} // namespace
} // namespace corvel::lm
