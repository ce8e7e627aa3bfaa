// config.json parsing with per-architecture defaults.
#include "LanguageModel/ModelConfig.hpp"

#include "ModelErrors/Errors.hpp"
#include "Support/Errors.hpp"
#include "Support/Files.hpp"

#include <simdjson.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace corvel::lm {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

[[noreturn]] void bad(const std::string& what) { throw FormatError("config.json: " + what); }

// Field lookup that prefers text_config and treats JSON null as absent.
struct Fields {
    object top;
    std::optional<object> text;

    std::optional<element> get(std::string_view key) const {
        element e;
        if (text && !(*text)[key].get(e) && !e.is_null()) return e;
        if (!top[key].get(e) && !e.is_null()) return e;
        return std::nullopt;
    }

    std::optional<double> number(std::string_view key) const {
        auto e = get(key);
        if (!e) return std::nullopt;
        double d;
        if (e->get_double().get(d) || !std::isfinite(d)) bad(std::string(key) + " is not a number");
        return d;
    }

    int integer(std::string_view key, std::optional<int> fallback, int minimum = 1, int maximum = 1 << 24) const {
        auto d = number(key);
        if (!d) {
            if (!fallback) bad("missing " + std::string(key));
            return *fallback;
        }
        if (*d != std::floor(*d) || *d < minimum || *d > maximum)
            bad(std::string(key) + " must be an integer between " + std::to_string(minimum) + " and " +
                std::to_string(maximum));
        return static_cast<int>(*d);
    }

    float real(std::string_view key, float fallback) const {
        auto d = number(key);
        return d ? static_cast<float>(*d) : fallback;
    }

    bool boolean(std::string_view key, bool fallback) const {
        auto e = get(key);
        if (!e) return fallback;
        bool b;
        if (e->get_bool().get(b)) bad(std::string(key) + " is not true or false");
        return b;
    }

    std::string string(std::string_view key, std::string fallback) const {
        auto e = get(key);
        if (!e) return fallback;
        std::string_view s;
        if (e->get_string().get(s)) bad(std::string(key) + " is not a string");
        return std::string(s);
    }
};

RopeSettings ropeFrom(element e, RopeSettings base, const std::string& what) {
    object o;
    if (e.get_object().get(o)) bad(what + " is not an object");
    for (auto f : o) {
        if (f.value.is_null()) continue;
        double d = 0;
        std::string_view s;
        if (f.key == "rope_type" || f.key == "type") {
            if (f.value.get_string().get(s)) bad(what + ".rope_type is not a string");
            base.type = std::string(s);
        } else if (f.key == "rope_theta") {
            if (f.value.get_double().get(d) || d <= 0) bad(what + ".rope_theta is not a positive number");
            base.theta = static_cast<float>(d);
        } else if (f.key == "partial_rotary_factor") {
            if (f.value.get_double().get(d) || d <= 0 || d > 1) bad(what + ".partial_rotary_factor must be in (0, 1]");
            base.partialRotaryFactor = static_cast<float>(d);
        } else if (f.key == "factor") {
            if (f.value.get_double().get(d) || d <= 0) bad(what + ".factor is not a positive number");
            base.linearFactor = static_cast<float>(d);
        }
    }
    if (base.type != "default" && base.type != "linear" && base.type != "proportional")
        bad(what + ": unsupported rope_type \"" + base.type + "\"");
    return base;
}

std::optional<QuantizationScheme> quantFrom(element e, const std::string& what) {
    bool flag;
    if (!e.get_bool().get(flag)) {
        if (flag) bad(what + " is true without bits and group_size");
        return std::nullopt;
    }
    object o;
    if (e.get_object().get(o)) bad(what + " is not an object");
    QuantizationScheme scheme;
    std::int64_t v;
    if (o["bits"].get_int64().get(v)) bad(what + ".bits is missing or not an integer");
    scheme.bits = static_cast<int>(v);
    if (o["group_size"].get_int64().get(v)) bad(what + ".group_size is missing or not an integer");
    scheme.groupSize = static_cast<int>(v);
    std::string_view mode;
    if (!o["mode"].get_string().get(mode) && mode != "affine") bad(what + ": unsupported mode \"" + std::string(mode) + "\"");
    if (!isSupported(scheme))
        bad(what + ": unsupported quantization (" + std::to_string(scheme.bits) + " bits, group size " +
            std::to_string(scheme.groupSize) + ")");
    return scheme;
}

} // namespace

std::string readModelFile(const std::filesystem::path& path, std::uint64_t maxBytes) {
    const std::string name = path.filename().string();
    try {
        return readFile(path, maxBytes);
    } catch (const FileError& e) {
        if (e.isLinkLoop())
            throw ModelError(name + ": a symbolic link that loops (too many levels of symbolic links); the model folder "
                                    "is damaged, download the model again");
        if (e.isRefused()) throw ModelError(name + ": not a regular file; the model folder is damaged, download the model again");
        if (e.isTooLarge())
            throw FormatError(name + ": larger than " + std::to_string(maxBytes >> 20) + " MiB, far more than such a file holds");
        throw ModelError(name + ": cannot read (" + e.code().message() + ")");
    }
}

bool ModelConfig::isSupportedModelType(std::string_view t) {
    return t == "llama" || t == "qwen3" || t == "gemma3_text" || t == "gemma4_text";
}

ModelConfig ModelConfig::load(const std::filesystem::path& configPath) {
    return parse(readModelFile(configPath, maxConfigBytes));
}

ModelConfig ModelConfig::parse(std::string_view json) {
    simdjson::dom::parser parser;
    simdjson::padded_string padded(json);
    element root;
    if (auto error = parser.parse(padded).get(root)) bad(std::string("malformed JSON (") + simdjson::error_message(error) + ")");
    Fields f;
    if (root.get_object().get(f.top)) bad("not a JSON object");
    element textConfig;
    if (!f.top["text_config"].get(textConfig) && !textConfig.is_null()) {
        object o;
        if (textConfig.get_object().get(o)) bad("text_config is not an object");
        f.text = o;
    }

    ModelConfig c;
    c.modelType = f.string("model_type", "");
    if (c.modelType.empty()) bad("missing model_type");
    if (c.modelType == "gemma4" || c.modelType == "gemma3") c.modelType += "_text"; // wrapper without text model_type
    if (!isSupportedModelType(c.modelType)) bad("unsupported model_type \"" + c.modelType + "\"");
    const bool gemma3 = c.modelType == "gemma3_text";
    const bool gemma4 = c.modelType == "gemma4_text";

    c.vocabSize = f.integer("vocab_size", std::nullopt);
    c.hiddenSize = f.integer("hidden_size", std::nullopt);
    c.numLayers = f.integer("num_hidden_layers", std::nullopt, 1, 4096);
    c.numHeads = f.integer("num_attention_heads", std::nullopt, 1, 4096);
    c.numKvHeads = f.integer("num_key_value_heads", c.numHeads, 1, 4096);
    if (c.numHeads % c.numKvHeads != 0) bad("num_attention_heads is not a multiple of num_key_value_heads");
    if (c.hiddenSize % c.numHeads != 0 && !f.get("head_dim")) bad("missing head_dim");
    c.headDim = f.integer("head_dim", c.hiddenSize / c.numHeads, 2, 4096);
    if (c.headDim % 2 != 0) bad("head_dim must be even");
    c.intermediateSize = f.integer("intermediate_size", std::nullopt);
    c.rmsNormEps = f.real("rms_norm_eps", 1e-6f);
    // Out of range, these make every logit non-finite; the nested forms are checked likewise.
    if (!(c.rmsNormEps >= 0)) bad("rms_norm_eps is negative");
    c.tieWordEmbeddings = f.boolean("tie_word_embeddings", gemma3 || gemma4);
    c.hiddenActivation = f.string("hidden_activation", f.string("hidden_act", gemma3 || gemma4 ? "gelu_pytorch_tanh" : "silu"));
    if (c.hiddenActivation != "silu" && c.hiddenActivation != "gelu_pytorch_tanh" && c.hiddenActivation != "gelu_tanh")
        bad("unsupported activation \"" + c.hiddenActivation + "\"");
    // Projection biases change every layer's output; refusing them beats silently ignoring them.
    if (f.boolean("attention_bias", false) || f.boolean("mlp_bias", false))
        bad("attention_bias/mlp_bias are not supported");
    c.finalLogitSoftcap = f.real("final_logit_softcapping", 0.0f);
    c.attnLogitSoftcap = f.real("attn_logit_softcapping", 0.0f);
    c.queryPreAttnScalar = f.real("query_pre_attn_scalar", 0.0f);
    if (c.finalLogitSoftcap < 0 || c.attnLogitSoftcap < 0 || c.queryPreAttnScalar < 0) bad("negative soft-cap or scalar");

    // RoPE: the classic flat fields, then rope_scaling, then per-kind rope_parameters.
    RopeSettings rope;
    rope.theta = f.real("rope_theta", gemma3 || gemma4 ? 1000000.0f : 10000.0f);
    if (!(rope.theta > 0)) bad("rope_theta is not a positive number");
    rope.partialRotaryFactor = f.real("partial_rotary_factor", 1.0f);
    if (auto scaling = f.get("rope_scaling")) rope = ropeFrom(*scaling, rope, "rope_scaling");
    c.ropeFull = rope;
    c.ropeSliding = RopeSettings{"default", f.real("rope_local_base_freq", 10000.0f), 1.0f, 1.0f};
    if (!(c.ropeSliding.theta > 0)) bad("rope_local_base_freq is not a positive number");
    if (auto params = f.get("rope_parameters")) {
        object o;
        if (params->get_object().get(o)) bad("rope_parameters is not an object");
        element full, sliding;
        bool perKind = false;
        if (!o["full_attention"].get(full)) {
            c.ropeFull = ropeFrom(full, RopeSettings{}, "rope_parameters.full_attention");
            perKind = true;
        }
        if (!o["sliding_attention"].get(sliding)) {
            c.ropeSliding = ropeFrom(sliding, RopeSettings{}, "rope_parameters.sliding_attention");
            perKind = true;
        }
        if (!perKind) c.ropeFull = c.ropeSliding = ropeFrom(*params, rope, "rope_parameters");
    }

    c.slidingWindow = f.integer("sliding_window", 0, 0, 1 << 30);
    if (auto types = f.get("layer_types")) {
        simdjson::dom::array a;
        if (types->get_array().get(a)) bad("layer_types is not an array");
        for (auto t : a) {
            std::string_view s;
            if (t.get_string().get(s)) bad("layer_types holds a non-string");
            if (s == "full_attention")
                c.layerTypes.push_back(LayerKind::full);
            else if (s == "sliding_attention")
                c.layerTypes.push_back(LayerKind::sliding);
            else
                bad("unknown layer type \"" + std::string(s) + "\"");
        }
        if (static_cast<int>(c.layerTypes.size()) != c.numLayers) bad("layer_types does not list every layer");
    } else if (gemma3 || gemma4) {
        int pattern = f.integer("sliding_window_pattern", gemma3 ? 6 : 5, 1, 4096);
        for (int i = 0; i < c.numLayers; ++i)
            c.layerTypes.push_back((i + 1) % pattern == 0 ? LayerKind::full : LayerKind::sliding);
    } else {
        c.layerTypes.assign(c.numLayers, LayerKind::full);
    }
    for (auto k : c.layerTypes)
        if (k == LayerKind::sliding && c.slidingWindow <= 0) bad("sliding layers need a positive sliding_window");

    if (gemma4) {
        c.globalHeadDim = f.integer("global_head_dim", c.headDim, 2, 4096);
        c.attentionKEqV = f.boolean("attention_k_eq_v", false);
        c.numGlobalKvHeads = f.integer("num_global_key_value_heads", c.numKvHeads, 1, 4096);
        if (c.numHeads % c.numGlobalKvHeads != 0) bad("num_attention_heads is not a multiple of num_global_key_value_heads");
        c.hiddenSizePerLayerInput = f.integer("hidden_size_per_layer_input", 0, 0);
        c.vocabSizePerLayerInput = f.integer("vocab_size_per_layer_input", c.vocabSize, 0);
        c.numKvSharedLayers = f.integer("num_kv_shared_layers", 0, 0, c.numLayers - 1);
        c.useDoubleWideMlp = f.boolean("use_double_wide_mlp", false);
        if (c.globalHeadDim % 2 != 0) bad("global_head_dim must be even");
    }

    if (auto eos = f.get("eos_token_id")) {
        std::int64_t v;
        simdjson::dom::array a;
        if (!eos->get_int64().get(v)) {
            c.eosTokenIds.push_back(static_cast<int>(v));
        } else if (!eos->get_array().get(a)) {
            for (auto x : a) {
                if (x.get_int64().get(v)) bad("eos_token_id holds a non-integer");
                c.eosTokenIds.push_back(static_cast<int>(v));
            }
        } else {
            bad("eos_token_id is neither an integer nor a list");
        }
    }

    // Beyond any real model's (a few million), or nonsense: as if unstated.
    if (auto positions = f.number("max_position_embeddings"); positions && *positions >= 1 && *positions <= (1 << 24))
        c.maxPositionEmbeddings = static_cast<int>(*positions);

    element q;
    if ((!f.top["quantization"].get(q) && !q.is_null()) || (!f.top["quantization_config"].get(q) && !q.is_null())) {
        object o;
        if (q.get_object().get(o)) bad("quantization is not an object");
        bool haveDefault = false;
        for (auto field : o) {
            std::string key(field.key);
            if (key == "bits" || key == "group_size" || key == "mode") {
                haveDefault = true;
                continue;
            }
            element value = field.value;
            if (value.is_object() || value.is_bool()) c.quantizationOverrides[key] = quantFrom(value, "quantization." + key);
        }
        if (haveDefault) c.quantization = quantFrom(q, "quantization");
    }
    return c;
}

std::optional<QuantizationScheme> ModelConfig::quantizationFor(const std::string& modulePath) const {
    auto it = quantizationOverrides.find(modulePath);
    if (it != quantizationOverrides.end()) return it->second;
    return quantization;
}

} // namespace corvel::lm
