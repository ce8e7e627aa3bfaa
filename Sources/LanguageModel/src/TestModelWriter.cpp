// Random weights with the tensor names and shapes each architecture's loader expects, plus a small
// byte-level BPE tokenizer with a ChatML chat template.
#include "LanguageModel/TestModelWriter.hpp"

#include "ModelErrors/Errors.hpp"
#include "LanguageModel/SafeTensors.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

namespace corvel::lm {

namespace {

constexpr const char* kMerges[][2] = {{"Ġ", "t"}, {"h", "e"}, {"i", "n"}, {"Ġ", "a"},  {"e", "r"},
                                      {"o", "n"}, {"Ġt", "he"}, {"r", "e"}, {"Ġ", "s"}, {"a", "n"},
                                      {"o", "r"}, {"e", "n"}, {"Ġ", "w"}};
constexpr const char* kSpecials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string utf8(std::uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// The byte-level alphabet: printable bytes stand for themselves, the rest map to U+0100 onwards.
std::vector<std::string> byteAlphabet() {
    std::vector<std::string> table(256);
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
        bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        table[b] = utf8(printable ? static_cast<std::uint32_t>(b) : 256u + static_cast<std::uint32_t>(extra++));
    }
    return table;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw ModelError(path.filename().string() + ": cannot write");
}

void writeTokenizer(const std::filesystem::path& folder) {
    auto alphabet = byteAlphabet();
    std::ostringstream vocab;
    int id = 0;
    for (const auto& t : alphabet) {
        vocab << (id ? "," : "") << jsonString(t) << ":" << id;
        ++id;
    }
    std::ostringstream merges;
    bool first = true;
    for (const auto& m : kMerges) {
        vocab << "," << jsonString(std::string(m[0]) + m[1]) << ":" << id;
        ++id;
        merges << (first ? "" : ",") << jsonString(std::string(m[0]) + " " + m[1]);
        first = false;
    }
    std::ostringstream added;
    for (std::size_t i = 0; i < 3; ++i) {
        vocab << "," << jsonString(kSpecials[i]) << ":" << id;
        added << (i ? "," : "") << "{\"id\":" << id << ",\"content\":" << jsonString(kSpecials[i])
              << ",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,\"special\":true}";
        ++id;
    }
    std::ostringstream tok;
    tok << "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":[" << added.str()
        << "],\"normalizer\":null,\"pre_tokenizer\":{\"type\":\"ByteLevel\",\"add_prefix_space\":false,"
           "\"trim_offsets\":true,\"use_regex\":true},\"post_processor\":null,\"decoder\":{\"type\":\"ByteLevel\","
           "\"add_prefix_space\":true,\"trim_offsets\":true,\"use_regex\":true},\"model\":{\"type\":\"BPE\","
           "\"dropout\":null,\"unk_token\":null,\"continuing_subword_prefix\":null,\"end_of_word_suffix\":null,"
           "\"fuse_unk\":false,\"byte_fallback\":false,\"vocab\":{"
        << vocab.str() << "},\"merges\":[" << merges.str() << "]}}";
    writeText(folder / "tokenizer.json", tok.str());

    const std::string chatml =
        "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
        "'<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";
    std::ostringstream cfg;
    cfg << "{\"add_bos_token\":false,\"bos_token\":null,\"eos_token\":\"<|im_end|>\",\"pad_token\":\"<|endoftext|>\","
           "\"unk_token\":null,\"model_max_length\":2048,\"tokenizer_class\":\"PreTrainedTokenizerFast\","
           "\"added_tokens_decoder\":{";
    for (int i = 0; i < 3; ++i)
        cfg << (i ? "," : "") << "\"" << (id - 3 + i) << "\":{\"content\":" << jsonString(kSpecials[i])
            << ",\"lstrip\":false,\"normalized\":false,\"rstrip\":false,\"single_word\":false,\"special\":true}";
    cfg << "},\"chat_template\":" << jsonString(chatml) << "}";
    writeText(folder / "tokenizer_config.json", cfg.str());
}

class TensorWriter {
public:
    TensorWriter(const TinyModelOptions& options) : options_(options), rng_(options.seed) {}

    std::vector<float> random(std::size_t n, float stddev, float mean = 0.0f) {
        std::normal_distribution<float> dist(mean, stddev);
        std::vector<float> v(n);
        for (auto& x : v) x = dist(rng_);
        return v;
    }

    void bf16(const std::string& name, const std::vector<float>& values, std::vector<std::int64_t> shape) {
        TensorData t;
        t.dtype = DType::bf16;
        t.shape = std::move(shape);
        t.bytes.resize(values.size() * 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::uint16_t v = floatToBf16(values[i]);
            std::memcpy(t.bytes.data() + 2 * i, &v, 2);
        }
        tensors_[name] = std::move(t);
    }

    // A matrix module (`<module>.weight`), packed when the options asks for it and the columns allow.
    void matrix(const std::string& module, int rows, int cols, float stddev) {
        auto values = random(static_cast<std::size_t>(rows) * cols, stddev);
        const auto& q = options_.quantization;
        if (q && cols % q->groupSize == 0) {
            QuantizedMatrix m = quantizeAffine(values, rows, cols, *q);
            TensorData w;
            w.dtype = DType::u32;
            w.shape = {rows, static_cast<std::int64_t>(cols) * q->bits / 32};
            w.bytes.resize(m.packed.size() * 4);
            std::memcpy(w.bytes.data(), m.packed.data(), w.bytes.size());
            tensors_[module + ".weight"] = std::move(w);
            bf16(module + ".scales", m.scales, {rows, cols / q->groupSize});
            bf16(module + ".biases", m.biases, {rows, cols / q->groupSize});
        } else {
            if (q) unquantized_.push_back(module);
            bf16(module + ".weight", values, {rows, cols});
        }
    }

    void norm(const std::string& name, int n, bool onePlus) {
        bf16(name, random(n, 0.1f, onePlus ? 0.0f : 1.0f), {n});
    }

    const std::map<std::string, TensorData>& tensors() const { return tensors_; }
    const std::vector<std::string>& unquantized() const { return unquantized_; }

private:
    const TinyModelOptions& options_;
    std::mt19937_64 rng_;
    std::map<std::string, TensorData> tensors_;
    std::vector<std::string> unquantized_;
};

std::string layerTypesJson(const std::vector<bool>& sliding) {
    std::string s = "[";
    for (std::size_t i = 0; i < sliding.size(); ++i)
        s += std::string(i ? "," : "") + (sliding[i] ? "\"sliding_attention\"" : "\"full_attention\"");
    return s + "]";
}

} // namespace

void writeTinyModel(const std::filesystem::path& folder, const TinyModelOptions& options) {
    const std::string& type = options.modelType;
    const bool gemma3 = type == "gemma3_text";
    const bool gemma4 = type == "gemma4_text";
    if (type != "llama" && type != "qwen3" && !gemma3 && !gemma4) throw ModelError("no tiny model for " + type);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw ModelError("cannot create the model folder");

    const int V = TinyModelOptions::kVocabularySize;
    const int H = options.hiddenSize;
    const int L = options.numLayers;
    // Gemma 4's wrapper keeps the text model under model.language_model.
    const std::string prefix = gemma4 ? "model.language_model." : "model.";
    std::vector<bool> sliding(L, false);
    if (gemma3 || gemma4)
        for (int i = 0; i < L; ++i) sliding[i] = i % 2 == 0;
    const int firstShared = gemma4 ? L - options.kvSharedLayers : L;

    TensorWriter w(options);
    const bool onePlus = gemma3;
    w.matrix(prefix + "embed_tokens", V, H, 0.3f);
    w.norm(prefix + "norm.weight", H, onePlus);
    if (!options.tieEmbeddings) w.matrix(gemma4 ? "model.language_model.lm_head" : "lm_head", V, H, 0.3f);
    const int P = options.perLayerInput;
    if (gemma4) {
        w.matrix(prefix + "embed_tokens_per_layer", V, L * P, 0.3f);
        w.matrix(prefix + "per_layer_model_projection", L * P, H, 1.0f / std::sqrt(static_cast<float>(H)));
        w.norm(prefix + "per_layer_projection_norm.weight", P, false);
    }
    for (int i = 0; i < L; ++i) {
        const std::string l = prefix + "layers." + std::to_string(i) + ".";
        const bool full = !sliding[i];
        const int hd = gemma4 && full ? options.globalHeadDim : options.headDim;
        const int qDim = options.numHeads * hd;
        const int kvDim = options.numKvHeads * hd;
        const float inScale = 1.0f / std::sqrt(static_cast<float>(H));
        w.norm(l + "input_layernorm.weight", H, onePlus);
        w.matrix(l + "self_attn.q_proj", qDim, H, inScale);
        if (i < firstShared) {
            w.matrix(l + "self_attn.k_proj", kvDim, H, inScale);
            w.matrix(l + "self_attn.v_proj", kvDim, H, inScale);
        }
        w.matrix(l + "self_attn.o_proj", H, qDim, 1.0f / std::sqrt(static_cast<float>(qDim)));
        if (type != "llama") {
            w.norm(l + "self_attn.q_norm.weight", hd, onePlus);
            if (i < firstShared) w.norm(l + "self_attn.k_norm.weight", hd, onePlus);
        }
        w.norm(l + "post_attention_layernorm.weight", H, onePlus);
        if (gemma3 || gemma4) {
            w.norm(l + "pre_feedforward_layernorm.weight", H, onePlus);
            w.norm(l + "post_feedforward_layernorm.weight", H, onePlus);
        }
        const int I = gemma4 && i >= firstShared ? 2 * options.intermediateSize : options.intermediateSize;
        w.matrix(l + "mlp.gate_proj", I, H, inScale);
        w.matrix(l + "mlp.up_proj", I, H, inScale);
        w.matrix(l + "mlp.down_proj", H, I, 1.0f / std::sqrt(static_cast<float>(I)));
        if (gemma4) {
            w.matrix(l + "per_layer_input_gate", P, H, inScale);
            w.matrix(l + "per_layer_projection", H, P, 1.0f / std::sqrt(static_cast<float>(P)));
            w.norm(l + "post_per_layer_input_norm.weight", H, false);
            w.bf16(l + "layer_scalar", w.random(1, 0.1f, 1.0f), {1});
        }
    }
    writeSafeTensors(folder / "model.safetensors", w.tensors(), {{"format", "mlx"}});

    std::ostringstream text;
    text << "\"model_type\":\"" << type << "\",\"vocab_size\":" << V << ",\"hidden_size\":" << H
         << ",\"intermediate_size\":" << options.intermediateSize << ",\"num_hidden_layers\":" << L
         << ",\"num_attention_heads\":" << options.numHeads << ",\"num_key_value_heads\":" << options.numKvHeads
         << ",\"head_dim\":" << options.headDim << ",\"rms_norm_eps\":1e-06,\"max_position_embeddings\":2048"
         << ",\"tie_word_embeddings\":" << (options.tieEmbeddings ? "true" : "false")
         << ",\"eos_token_id\":[" << V - 3 << "," << V - 1 << "]";
    if (type == "llama" || type == "qwen3") text << ",\"rope_theta\":10000.0,\"hidden_act\":\"silu\"";
    if (gemma3)
        text << ",\"hidden_activation\":\"gelu_pytorch_tanh\",\"sliding_window\":" << options.slidingWindow
             << ",\"sliding_window_pattern\":2,\"query_pre_attn_scalar\":24,\"rope_theta\":1000000.0,"
                "\"rope_local_base_freq\":10000.0,\"rope_scaling\":{\"rope_type\":\"linear\",\"factor\":2.0},"
                "\"final_logit_softcapping\":null,\"attn_logit_softcapping\":null";
    if (gemma4)
        text << ",\"hidden_activation\":\"gelu_pytorch_tanh\",\"sliding_window\":" << options.slidingWindow
             << ",\"layer_types\":" << layerTypesJson(sliding) << ",\"global_head_dim\":" << options.globalHeadDim
             << ",\"hidden_size_per_layer_input\":" << P << ",\"vocab_size_per_layer_input\":" << V
             << ",\"num_kv_shared_layers\":" << options.kvSharedLayers
             << ",\"use_double_wide_mlp\":true,\"final_logit_softcapping\":30.0,\"rope_parameters\":{"
                "\"full_attention\":{\"partial_rotary_factor\":0.25,\"rope_theta\":1000000.0,\"rope_type\":"
                "\"proportional\"},\"sliding_attention\":{\"rope_theta\":10000.0,\"rope_type\":\"default\"}}";

    std::ostringstream config;
    config << "{";
    if (gemma4)
        config << "\"model_type\":\"gemma4\",\"architectures\":[\"Gemma4ForConditionalGeneration\"],\"text_config\":{"
               << text.str() << "}";
    else
        config << text.str();
    if (options.quantization) {
        config << ",\"quantization\":{\"group_size\":" << options.quantization->groupSize
               << ",\"bits\":" << options.quantization->bits;
        for (const auto& m : w.unquantized()) config << "," << jsonString(m) << ":false";
        config << "}";
    }
    config << "}";
    writeText(folder / "config.json", config.str());
    writeTokenizer(folder);
}

} // namespace corvel::lm
