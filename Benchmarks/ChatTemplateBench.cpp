// Cost of chat-template parsing and rendering; the model runner renders a prompt for every
// completion request, so rendering sits on the keystroke path.
#include "ChatTemplate/ChatTemplate.hpp"

#include <benchmark/benchmark.h>

namespace {

const char* const kChatML =
    "{%- for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>' + '\\n' }}{%- endfor %}{%- if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{%- "
    "endif %}";

// A template in the style of tool-calling models: namespace scans, string methods, tojson.
const char* const kToolStyle = R"({%- if messages[0].role == 'system' %}
    {{- '<|im_start|>system\n' + messages[0].content + '<|im_end|>\n' }}
{%- endif %}
{%- set ns = namespace(last_query_index=messages|length - 1) %}
{%- for message in messages[::-1] %}
    {%- if message.role == 'user' and not message.content.startswith('<tool_response>') %}
        {%- set ns.last_query_index = (messages|length - 1) - loop.index0 %}
        {%- break %}
    {%- endif %}
{%- endfor %}
{%- for message in messages %}
    {%- if message.role == 'user' or (message.role == 'system' and not loop.first) %}
        {{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>\n' }}
    {%- elif message.role == 'assistant' %}
        {%- set content = message.content %}
        {%- if '</think>' in content %}
            {%- set content = content.split('</think>')[-1].lstrip('\n') %}
        {%- endif %}
        {{- '<|im_start|>assistant\n' + content }}
        {%- if message.tool_calls %}{{- message.tool_calls | tojson }}{%- endif %}
        {{- '<|im_end|>\n' }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}{{- '<|im_start|>assistant\n' }}
    {%- if enable_thinking is defined and enable_thinking is false %}{{- '<think>\n\n</think>\n\n' }}{%- endif %}
{%- endif %})";

std::vector<corvel::lm::ChatMessage> prompt(int turns) {
    std::vector<corvel::lm::ChatMessage> messages = {
        {"system",
         "Continue the user's text with the most likely next words. Reply with the continuation only."}};
    for (int i = 0; i < turns; ++i) {
        messages.push_back({"user", "Dear Anna, thank you for the lovely flowers you sent last week. They"});
        messages.push_back({"assistant", "<think>\nshort\n</think>\n\nbrightened the whole room."});
    }
    messages.push_back({"user", "I was thinking we could meet on Thursday afternoon to talk about the"});
    return messages;
}

void BM_ParseToolStyle(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(corvel::lm::ChatTemplate(kToolStyle));
}
BENCHMARK(BM_ParseToolStyle);

void BM_RenderChatMLSystemAndUser(benchmark::State& state) {
    corvel::lm::ChatTemplate t(kChatML);
    auto messages = prompt(0);
    corvel::lm::ChatTemplateOptions options;
    for (auto _ : state)
        benchmark::DoNotOptimize(t.render(messages, options));
}
BENCHMARK(BM_RenderChatMLSystemAndUser);

void BM_RenderToolStyle(benchmark::State& state) {
    corvel::lm::ChatTemplate t(kToolStyle);
    auto messages = prompt(static_cast<int>(state.range(0)));
    corvel::lm::ChatTemplateOptions options;
    options.enableThinking = false;
    for (auto _ : state)
        benchmark::DoNotOptimize(t.render(messages, options));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * static_cast<int64_t>(messages.size())));
}
BENCHMARK(BM_RenderToolStyle)->Arg(0)->Arg(10);

} // namespace

BENCHMARK_MAIN();
