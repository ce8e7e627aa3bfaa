// Reading tokenizer_config.json.
#include "Tokenizer/TokenizerConfig.hpp"

#include "TokenizerJson.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

namespace corvel::lm {

using namespace detail;

namespace {

namespace od = simdjson::ondemand;

constexpr std::string_view configFile = "tokenizer_config.json";

// The config is read with the on-demand parser: real configs carry numbers such as
// model_max_length 1e30 written as huge integers, which only need to be skipped, not parsed.
template <typename T> T checked(simdjson::simdjson_result<T> result, std::string_view what) {
    T value;
    if (auto error = std::move(result).get(value))
        formatFailure(configFile,
                      std::string(what) + " is malformed (" + simdjson::error_message(error) + ")");
    return value;
}

od::json_type typeOf(od::value& v, std::string_view what) {
    return checked(v.type(), what);
}

std::string stringOf(od::value& v, std::string_view what) {
    std::string_view s;
    if (v.get_string().get(s)) formatFailure(configFile, std::string(what) + " is not a string");
    return std::string(s);
}

bool boolOf(od::value& v, std::string_view what) {
    bool b = false;
    if (v.get_bool().get(b)) formatFailure(configFile, std::string(what) + " is not true or false");
    return b;
}

// Calls `onField(key, value)` for every member of an object value.
template <typename F> void forEachField(od::object object, std::string_view what, F&& onField) {
    for (auto member : object) {
        od::field f = checked(std::move(member), what);
        std::string_view rawKey = checked(f.unescaped_key(), what);
        std::string key(rawKey);
        od::value v = f.value();
        onField(key, v);
    }
}

od::object objectOf(od::value& v, std::string_view what) {
    od::object o;
    if (v.get_object().get(o)) formatFailure(configFile, std::string(what) + " is not an object");
    return o;
}

// Special tokens are written as plain strings or as {"content": ...} objects.
std::optional<std::string> specialToken(od::value& v, std::string_view key) {
    switch (typeOf(v, key)) {
    case od::json_type::null:
        return std::nullopt;
    case od::json_type::string:
        return stringOf(v, key);
    case od::json_type::object: {
        std::optional<std::string> content;
        forEachField(objectOf(v, key), key, [&](const std::string& k, od::value& inner) {
            if (k == "content") content = stringOf(inner, std::string(key) + ".content");
        });
        if (!content) formatFailure(configFile, std::string(key) + " has no \"content\"");
        return content;
    }
    default:
        formatFailure(configFile, std::string(key) + " is neither a string nor an object with \"content\"");
    }
}

AddedToken addedTokenOf(const std::string& key, od::value& v) {
    int64_t id = -1;
    auto parsed = std::from_chars(key.data(), key.data() + key.size(), id);
    if (parsed.ec != std::errc() || parsed.ptr != key.data() + key.size() || id < 0 || id > INT32_MAX)
        formatFailure(configFile, "added_tokens_decoder key " + shownText(key) + " is not a token id");
    std::string where = "added_tokens_decoder[" + key + "]";
    AddedToken token;
    token.id = static_cast<int32_t>(id);
    std::optional<bool> normalized;
    bool hasContent = false;
    forEachField(objectOf(v, where), where, [&](const std::string& k, od::value& field) {
        if (k == "content")
            token.content = stringOf(field, where + ".content"), hasContent = true;
        else if (k == "special")
            token.special = boolOf(field, where + ".special");
        else if (k == "lstrip")
            token.lstrip = boolOf(field, where + ".lstrip");
        else if (k == "rstrip")
            token.rstrip = boolOf(field, where + ".rstrip");
        else if (k == "single_word")
            token.singleWord = boolOf(field, where + ".single_word");
        else if (k == "normalized")
            normalized = boolOf(field, where + ".normalized");
    });
    if (!hasContent) formatFailure(configFile, where + " has no \"content\"");
    token.normalized = normalized.value_or(!token.special);
    return token;
}

void readChatTemplates(od::value& v, std::vector<NamedChatTemplate>& out) {
    switch (typeOf(v, "chat_template")) {
    case od::json_type::null:
        return;
    case od::json_type::string:
        out.push_back({"default", stringOf(v, "chat_template")});
        return;
    case od::json_type::array: {
        od::array list = checked(v.get_array(), "chat_template");
        for (auto itemResult : list) {
            od::value item = checked(std::move(itemResult), "chat_template entry");
            std::optional<std::string> name, source;
            forEachField(objectOf(item, "chat_template entry"), "chat_template entry",
                         [&](const std::string& k, od::value& f) {
                             if (k == "name")
                                 name = stringOf(f, "chat_template name");
                             else if (k == "template")
                                 source = stringOf(f, "chat_template template");
                         });
            if (!name || !source)
                formatFailure(configFile, "a chat_template entry lacks \"name\" or \"template\"");
            out.push_back({std::move(*name), std::move(*source)});
        }
        return;
    }
    default:
        formatFailure(configFile, "chat_template is neither a string nor a list of named templates");
    }
}

} // namespace

std::optional<std::string> TokenizerConfig::chatTemplate(std::string_view name) const {
    if (name.empty()) name = "default";
    for (const auto& t : chatTemplates)
        if (t.name == name) return t.source;
    return std::nullopt;
}

TokenizerConfig TokenizerConfig::parse(std::string_view json, std::optional<std::string> chatTemplateFile) {
    TokenizerConfig config;
    if (!json.empty()) {
        od::parser parser;
        simdjson::padded_string padded(json);
        od::document doc;
        if (auto error = parser.iterate(padded).get(doc))
            formatFailure(configFile,
                          std::string("is not valid JSON (") + simdjson::error_message(error) + ")");
        od::object top;
        if (auto error = doc.get_object().get(top))
            formatFailure(configFile,
                          std::string("is not a JSON object (") + simdjson::error_message(error) + ")");
        forEachField(top, "the top level", [&](const std::string& key, od::value& v) {
            if (key == "bos_token")
                config.bosToken = specialToken(v, key);
            else if (key == "eos_token")
                config.eosToken = specialToken(v, key);
            else if (key == "unk_token")
                config.unkToken = specialToken(v, key);
            else if (key == "pad_token")
                config.padToken = specialToken(v, key);
            else if (key == "add_bos_token" && typeOf(v, key) != od::json_type::null)
                config.addBosToken = boolOf(v, key);
            else if (key == "add_eos_token" && typeOf(v, key) != od::json_type::null)
                config.addEosToken = boolOf(v, key);
            else if (key == "clean_up_tokenization_spaces" && typeOf(v, key) != od::json_type::null)
                config.cleanUpTokenizationSpaces = boolOf(v, key);
            else if ((key == "additional_special_tokens" || key == "extra_special_tokens") &&
                     typeOf(v, key) == od::json_type::array) {
                od::array list = checked(v.get_array(), key);
                for (auto itemResult : list) {
                    od::value item = checked(std::move(itemResult), key);
                    auto token = specialToken(item, key + " entry");
                    if (token) config.additionalSpecialTokens.push_back(std::move(*token));
                }
            } else if (key == "extra_special_tokens" && typeOf(v, key) == od::json_type::object) {
                // Named extras ({"image_token": "<image_soft_token>", ...}).
                forEachField(objectOf(v, key), key, [&](const std::string& name, od::value& entry) {
                    auto token = specialToken(entry, key + "." + name);
                    if (token) config.additionalSpecialTokens.push_back(std::move(*token));
                });
            } else if (key == "additional_special_tokens" && typeOf(v, key) != od::json_type::null) {
                formatFailure(configFile, "additional_special_tokens is not a list");
            } else if (key == "added_tokens_decoder" && typeOf(v, key) != od::json_type::null) {
                forEachField(objectOf(v, key), key, [&](const std::string& idKey, od::value& entry) {
                    if (config.addedTokens.size() == maxAddedTokens)
                        formatFailure(configFile, "added_tokens_decoder lists more than the " +
                                                      std::to_string(maxAddedTokens) + " tokens a tokenizer may add");
                    config.addedTokens.push_back(addedTokenOf(idKey, entry));
                });
            } else if (key == "chat_template") {
                readChatTemplates(v, config.chatTemplates);
            }
        });
    }
    if (chatTemplateFile) {
        auto it = std::find_if(config.chatTemplates.begin(), config.chatTemplates.end(),
                               [](const NamedChatTemplate& t) { return t.name == "default"; });
        if (it != config.chatTemplates.end())
            it->source = std::move(*chatTemplateFile);
        else
            config.chatTemplates.insert(config.chatTemplates.begin(),
                                        {"default", std::move(*chatTemplateFile)});
    }
    return config;
}

} // namespace corvel::lm
