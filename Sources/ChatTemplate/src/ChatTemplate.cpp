// Chat template front end: parses once, then renders conversations with the variables that
// model chat templates expect.
#include "ChatTemplate/ChatTemplate.hpp"

#include "JinjaInterpreter.hpp"
#include "JinjaParser.hpp"

#include <cmath>

namespace corvel::lm {

using jinja::Value;

namespace {

template <class Json> Value fromJson(const Json& j, const TemplateLimits& limits, int depth) {
    if (depth > limits.maxNestingDepth) throw TemplateError("chat template context is nested too deeply");
    switch (j.type()) {
    case nlohmann::json::value_t::null:
        return Value::none();
    case nlohmann::json::value_t::boolean:
        return Value::boolean(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
        return Value::integer(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
        uint64_t u = j.template get<uint64_t>();
        if (u <= static_cast<uint64_t>(INT64_MAX)) return Value::integer(static_cast<int64_t>(u));
        return Value::number(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
        return Value::number(j.template get<double>());
    case nlohmann::json::value_t::string:
        return Value::string(j.template get<std::string>());
    case nlohmann::json::value_t::array: {
        if (j.size() > limits.maxCollectionSize)
            throw TemplateError("chat template context has a list that is too long");
        std::vector<Value> items;
        items.reserve(j.size());
        for (const auto& item : j)
            items.push_back(fromJson(item, limits, depth + 1));
        return Value::list(std::move(items));
    }
    case nlohmann::json::value_t::object: {
        if (j.size() > limits.maxCollectionSize)
            throw TemplateError("chat template context has an object that is too large");
        Value d = Value::newDict();
        for (auto it = j.begin(); it != j.end(); ++it)
            d.dictObj().set(Value::string(it.key()), fromJson(it.value(), limits, depth + 1));
        return d;
    }
    default:
        throw TemplateError("chat template context holds a value JSON cannot express");
    }
}

} // namespace

struct ChatTemplate::Impl {
    jinja::TemplateAst ast;
    TemplateLimits limits;

    std::string render(const jinja::DictObj& context) const {
        jinja::Interpreter interpreter(limits);
        return interpreter.render(ast, context);
    }

    template <class Json> std::string renderJson(const Json& context) const {
        if (!context.is_object()) throw TemplateError("chat template context must be a JSON object");
        Value root = fromJson(context, limits, 0);
        return render(root.dictObj());
    }
};

ChatTemplate::ChatTemplate(std::string_view source, TemplateLimits limits) : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    impl_->ast = jinja::parseTemplate(source, limits.maxNestingDepth);
}

ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;

std::string ChatTemplate::render(const std::vector<ChatMessage>& messages,
                                 const ChatTemplateOptions& options) const {
    std::vector<Value> list;
    list.reserve(messages.size());
    for (const auto& m : messages) {
        Value message = Value::newDict();
        message.dictObj().set(Value::string("role"), Value::string(m.role));
        message.dictObj().set(Value::string("content"), Value::string(m.content));
        list.push_back(std::move(message));
    }
    jinja::DictObj context;
    context.set(Value::string("messages"), Value::list(std::move(list)));
    context.set(Value::string("add_generation_prompt"), Value::boolean(options.addGenerationPrompt));
    context.set(Value::string("bos_token"), Value::string(options.bosToken));
    context.set(Value::string("eos_token"), Value::string(options.eosToken));
    // Templates test these with "is not none" as well as for truth, so they are none, not absent.
    context.set(Value::string("tools"), Value::none());
    context.set(Value::string("documents"), Value::none());
    if (options.enableThinking)
        context.set(Value::string("enable_thinking"), Value::boolean(*options.enableThinking));
    return impl_->render(context);
}

std::string ChatTemplate::render(const nlohmann::ordered_json& context) const {
    return impl_->renderJson(context);
}

std::string ChatTemplate::render(const nlohmann::json& context) const {
    return impl_->renderJson(context);
}

} // namespace corvel::lm
