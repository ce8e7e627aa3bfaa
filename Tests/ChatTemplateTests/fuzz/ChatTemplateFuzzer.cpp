// Fuzz entry for chat templates: the input is the template source. What parses is rendered
// with a small conversation, under a reduced budget so each input stays quick.
#include "ChatTemplate/ChatTemplate.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Json = nlohmann::ordered_json;
    static const Json context = Json::parse(R"({
      "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "<x>héllo</x>"},
                   {"role": "assistant", "content": "ok", "tool_calls": [{"name": "f", "arguments": {"a": [1, 2.5]}}]},
                   {"role": "tool", "content": "42"}],
      "tools": [{"name": "f", "parameters": {"a": "list"}}], "add_generation_prompt": true,
      "bos_token": "<s>", "eos_token": "</s>"})");
    corvel::lm::TemplateLimits limits;
    limits.maxWork = 2'000'000;
    limits.maxOutputBytes = 1u << 20;
    try {
        corvel::lm::ChatTemplate chatTemplate(std::string_view(reinterpret_cast<const char*>(data), size),
                                              limits);
        (void)chatTemplate.render(context);
        (void)chatTemplate.render({{"user", "hi"}, {"assistant", "there"}},
                                  corvel::lm::ChatTemplateOptions{});
    } catch (const corvel::lm::TemplateError&) {
        // Templates that do not parse or fail while rendering are expected.
    }
    return 0;
}
