// Tokenizer behaviour on small tokenizer files built here: SentencePiece-style BPE with byte
// fallback, byte-level BPE with a split pattern, added-token rules, tokenizer_config.json,
// the vocabulary view, and clear errors for malformed or unsupported files.
#include "ModelErrors/Errors.hpp"
#include "Tokenizer/Tokenizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvel::lm::FormatError;
using corvel::lm::ModelError;
using corvel::lm::Tokenizer;
using corvel::lm::TokenizerConfig;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

json addedToken(int id, const std::string& content, bool special, json flags = json::object()) {
    json t = {{"id", id},        {"content", content},  {"special", special},  {"lstrip", false},
              {"rstrip", false}, {"normalized", false}, {"single_word", false}};
    for (auto& [k, v] : flags.items())
        t[k] = v;
    return t;
}

// SentencePiece-style BPE as Gemma ships it: spaces become "▁" in the normalizer, characters
// missing from the vocabulary fall back to "<0xNN>" byte tokens, bos comes from the template.
json sentencePieceTokenizer() {
    json vocab = {{"<pad>", 0}, {"<eos>", 1}, {"<bos>", 2}, {"<unk>", 3}};
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        vocab[name] = 4 + b;
    }
    Strings pieces = {"▁",  "h",    "e",     "l",      "o",  "w",  "r",    "d",  "he",
                      "ll", "hell", "hello", "▁hello", "▁w", "or", "▁wor", "ld", "▁world"};
    for (size_t i = 0; i < pieces.size(); ++i)
        vocab[pieces[i]] = 260 + static_cast<int>(i);
    json merges = json::array({json::array({"h", "e"}), json::array({"l", "l"}), json::array({"he", "ll"}),
                               json::array({"hell", "o"}), json::array({"▁", "hello"}),
                               json::array({"▁", "w"}), json::array({"o", "r"}), json::array({"▁w", "or"}),
                               json::array({"l", "d"}), json::array({"▁wor", "ld"})});
    return {
        {"version", "1.0"},
        {"added_tokens", json::array({addedToken(0, "<pad>", true), addedToken(1, "<eos>", true),
                                      addedToken(2, "<bos>", true), addedToken(3, "<unk>", true),
                                      addedToken(278, "<start_of_turn>", true)})},
        {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}}},
        {"pre_tokenizer",
         {{"type", "Split"},
          {"pattern", {{"String", " "}}},
          {"behavior", "MergedWithPrevious"},
          {"invert", false}}},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single", json::array({{{"SpecialToken", {{"id", "<bos>"}, {"type_id", 0}}}},
                                  {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
          {"pair", json::array()},
          {"special_tokens", {{"<bos>", {{"id", "<bos>"}, {"ids", {2}}, {"tokens", {"<bos>"}}}}}}}},
        {"decoder",
         {{"type", "Sequence"},
          {"decoders", json::array({{{"type", "Replace"}, {"pattern", {{"String", "▁"}}}, {"content", " "}},
                                    {{"type", "ByteFallback"}},
                                    {{"type", "Fuse"}}})}}},
        {"model",
         {{"type", "BPE"},
          {"unk_token", "<unk>"},
          {"fuse_unk", true},
          {"byte_fallback", true},
          {"vocab", vocab},
          {"merges", merges}}},
    };
}

// The printable stand-in of each byte in byte-level vocabularies ("Ġ" for a space).
std::string byteLevelChar(int b) {
    int extra = 0;
    for (int x = 0; x < b; ++x)
        if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || (x >= 174 && x <= 255))) ++extra;
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra);
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Byte-level BPE as Qwen and Llama ship it: the split pattern runs first, then every byte is
// one symbol.
json byteLevelTokenizer() {
    json vocab = json::object();
    for (int b = 0; b < 256; ++b)
        vocab[byteLevelChar(b)] = b;
    Strings extra = {"Ġt", "he", "Ġthe", "in", "Ġin"};
    for (size_t i = 0; i < extra.size(); ++i)
        vocab[extra[i]] = 256 + static_cast<int>(i);
    json merges = json::array({"Ġ t", "h e", "Ġt he", "i n", "Ġ in"});
    const char* pattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    json byteLevel = {
        {"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}};
    return {
        {"added_tokens",
         json::array({addedToken(261, "<|endoftext|>", true), addedToken(262, "<|im_start|>", true),
                      addedToken(263, "<think>", false)})},
        {"normalizer", {{"type", "NFC"}}},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers", json::array({{{"type", "Split"},
                                          {"pattern", {{"Regex", pattern}}},
                                          {"behavior", "Isolated"},
                                          {"invert", false}},
                                         byteLevel})}}},
        {"post_processor", byteLevel},
        {"decoder", byteLevel},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}},
    };
}

Strings tokenStrings(const Tokenizer& t, const std::vector<int32_t>& ids) {
    Strings out;
    for (int32_t id : ids)
        out.emplace_back(t.tokenString(id));
    return out;
}

std::string expectFormatError(const std::string& tokenizerJson, const std::string& configJson = {}) {
    try {
        Tokenizer::fromJson(tokenizerJson, configJson);
    } catch (const FormatError& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong error type: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no error";
    return {};
}

// --- SentencePiece-style BPE -------------------------------------------------------------------

TEST(Tokenizer, SentencePieceStyleEncodesWithMergesAndByteFallback) {
    Tokenizer t = Tokenizer::fromJson(sentencePieceTokenizer().dump());
    EXPECT_EQ(tokenStrings(t, t.encode("hello world")), (Strings{"<bos>", "hello", "▁world"}));
    EXPECT_EQ(tokenStrings(t, t.encode("hello world", false)), (Strings{"hello", "▁world"}));
    // "H" and "€" are not in the vocabulary: their UTF-8 bytes stand in.
    EXPECT_EQ(tokenStrings(t, t.encode("Hello €", false)),
              (Strings{"<0x48>", "e", "ll", "o", "▁", "<0xE2>", "<0x82>", "<0xAC>"}));
    EXPECT_EQ(t.decode(t.encode("Hello € world")), "<bos>Hello € world");
    EXPECT_EQ(t.decode(t.encode("Hello € world"), true), "Hello € world");
    // A byte run that is not UTF-8 decodes to one U+FFFD per byte token.
    EXPECT_EQ(
        t.decode(std::vector<int32_t>{*t.tokenToId("<0xE2>"), *t.tokenToId("<0x82>"), *t.tokenToId("h")}),
        "\xEF\xBF\xBD\xEF\xBF\xBDh");
}

TEST(Tokenizer, VocabularyViewUndoesMarkersAndByteTokens) {
    Tokenizer t = Tokenizer::fromJson(sentencePieceTokenizer().dump());
    EXPECT_EQ(t.vocabularySize(), 279u);
    EXPECT_EQ(t.tokenText(*t.tokenToId("▁hello")), " hello");
    EXPECT_EQ(t.tokenText(*t.tokenToId("<0x0A>")), "\n");
    EXPECT_EQ(t.tokenText(*t.tokenToId("<0xE2>")), "\xE2"); // one byte of a longer character
    EXPECT_EQ(t.tokenString(*t.tokenToId("▁hello")), "▁hello");
    EXPECT_TRUE(t.isSpecial(*t.tokenToId("<start_of_turn>")));
    EXPECT_TRUE(t.isSpecial(2));
    EXPECT_FALSE(t.isSpecial(*t.tokenToId("hello")));
    EXPECT_EQ(t.tokenText(-1), "");
    EXPECT_EQ(t.tokenText(100000), "");
    EXPECT_EQ(t.idToToken(278), "<start_of_turn>");
    EXPECT_EQ(t.idToToken(279), std::nullopt);
    EXPECT_EQ(t.tokenToId("nope"), std::nullopt);
    EXPECT_EQ(t.unkId(), 3); // from the model when the config names none

    Tokenizer b = Tokenizer::fromJson(byteLevelTokenizer().dump());
    EXPECT_EQ(b.tokenText(*b.tokenToId("Ġthe")), " the");
    EXPECT_EQ(b.tokenText(*b.tokenToId("Ċ")), "\n");
    EXPECT_EQ(b.tokenText(*b.tokenToId("<|im_start|>")), "<|im_start|>");
}

// --- Byte-level BPE -----------------------------------------------------------------------------

TEST(Tokenizer, ByteLevelSplitsByPatternThenMergesBytes) {
    Tokenizer t = Tokenizer::fromJson(byteLevelTokenizer().dump());
    EXPECT_EQ(tokenStrings(t, t.encode("the thin")), (Strings{"t", "he", "Ġt", "h", "in"}));
    EXPECT_EQ(tokenStrings(t, t.encode("in the\n")), (Strings{"in", "Ġthe", "Ċ"}));
    // No post-processor ids: encoding with special tokens adds nothing.
    EXPECT_EQ(t.encode("in the", true), t.encode("in the", false));
    // NFC first: a decomposed é encodes like the composed one.
    EXPECT_EQ(t.encode("e\xCC\x81"), t.encode("\xC3\xA9"));
    EXPECT_EQ(t.decode(t.encode("Grüße 😀 in the\n\tend")), "Grüße 😀 in the\n\tend");
    // Half of a character decodes to U+FFFD instead of broken UTF-8.
    auto ids = t.encode("😀");
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(t.decode(std::vector<int32_t>(ids.begin(), ids.begin() + 2)), "\xEF\xBF\xBD");
}

TEST(Tokenizer, InvalidUtf8InputIsEncodedAsReplacementCharacters) {
    for (const json& file : {sentencePieceTokenizer(), byteLevelTokenizer()}) {
        Tokenizer t = Tokenizer::fromJson(file.dump());
        EXPECT_EQ(t.encode("a\xFF"
                           "b\xC3"),
                  t.encode("a\xEF\xBF\xBD"
                           "b\xEF\xBF\xBD"));
        EXPECT_EQ(t.encode("\xE2\x82"), t.encode("\xEF\xBF\xBD"));
        EXPECT_FALSE(t.encode(std::string("\0\x80\xBF\xF8", 4)).empty());
    }
}

// --- Added tokens -------------------------------------------------------------------------------

struct AddedCase {
    const char* name;
    json flags;
    std::string text;
    Strings expected;
};

TEST(Tokenizer, AddedTokensAreMatchedBeforeTheModelWithTheirRules) {
    const std::vector<AddedCase> cases = {
        {"plain", json::object(), "he [X] he", {"he", "▁", "[X]", "▁", "he"}},
        {"lstrip", {{"lstrip", true}}, "he  [X] he", {"he", "[X]", "▁", "he"}},
        {"rstrip", {{"rstrip", true}}, "he [X]  he", {"he", "▁", "[X]", "he"}},
        {"single word, inside a word",
         {{"single_word", true}},
         "he[X]he",
         {"he", "<0x5B>", "<0x58>", "<0x5D>", "he"}},
        {"single word, standing alone", {{"single_word", true}}, "he [X] he", {"he", "▁", "[X]", "▁", "he"}},
        {"longest match wins", json::object(), "[X][X]X]", {"[X]", "[X]", "<0x58>", "<0x5D>"}},
    };
    for (const auto& c : cases) {
        json file = sentencePieceTokenizer();
        file["added_tokens"].push_back(addedToken(279, "[X]", false, c.flags));
        Tokenizer t = Tokenizer::fromJson(file.dump());
        EXPECT_EQ(tokenStrings(t, t.encode(c.text, false)), c.expected) << c.name;
    }
}

TEST(Tokenizer, NormalizedAddedTokensMatchNormalizedText) {
    json file = sentencePieceTokenizer();
    // Written with a space, matched after spaces became "▁".
    file["added_tokens"].push_back(addedToken(279, "o w", false, {{"normalized", true}}));
    Tokenizer t = Tokenizer::fromJson(file.dump());
    // It reads back in its normalized form, yet is found by the text it was written as.
    EXPECT_EQ(tokenStrings(t, t.encode("hello world", false)), (Strings{"hell", "o▁w", "or", "ld"}));
    EXPECT_EQ(t.tokenToId("o w"), 279);
    EXPECT_EQ(t.decode(t.encode("hello world", false)), "hello world");
}

TEST(Tokenizer, AddedTokenAlreadyInVocabularyKeepsItsVocabularyId) {
    json file = sentencePieceTokenizer();
    file["added_tokens"].push_back(addedToken(400, "hello", false));
    file["added_tokens"].push_back(addedToken(401, "hello", true)); // repeated content: ignored
    Tokenizer t = Tokenizer::fromJson(file.dump());
    EXPECT_EQ(t.tokenToId("hello"), 271);
    EXPECT_EQ(t.vocabularySize(), 279u);
    EXPECT_EQ(tokenStrings(t, t.encode("he hello", false)), (Strings{"he", "▁", "hello"}));
    EXPECT_FALSE(t.isSpecial(271));
}

TEST(Tokenizer, SpecialTokensInTextAndDecodeSkipping) {
    Tokenizer t = Tokenizer::fromJson(byteLevelTokenizer().dump());
    auto ids = t.encode("<|im_start|>in<think> the<|endoftext|>");
    EXPECT_EQ(tokenStrings(t, ids), (Strings{"<|im_start|>", "in", "<think>", "Ġthe", "<|endoftext|>"}));
    EXPECT_EQ(t.decode(ids), "<|im_start|>in<think> the<|endoftext|>");
    EXPECT_EQ(t.decode(ids, true), "in<think> the"); // <think> is added but not special
    // A near miss is ordinary text, one byte token per byte here.
    EXPECT_EQ(t.decode(t.encode("<|im_start|")), "<|im_start|");
    EXPECT_EQ(t.encode("<|im_start|").size(), 11u);
    // Unknown ids are left out rather than failing.
    EXPECT_EQ(t.decode(std::vector<int32_t>{-5, 99999, *t.tokenToId("in")}), "in");
}

// --- tokenizer_config.json ----------------------------------------------------------------------

TEST(TokenizerConfig, SpecialTokensFlagsAndTemplates) {
    auto c = TokenizerConfig::parse(R"({
        "bos_token": {"content": "<bos>", "lstrip": false},
        "eos_token": "<eos>",
        "unk_token": null,
        "add_bos_token": false,
        "model_max_length": 1000000000000000019884624838656,
        "additional_special_tokens": ["<a>", {"content": "<b>"}],
        "extra_special_tokens": {"image_token": "<c>"},
        "chat_template": [{"name": "default", "template": "D"}, {"name": "tool_use", "template": "T"}]
    })");
    EXPECT_EQ(c.bosToken, "<bos>");
    EXPECT_EQ(c.eosToken, "<eos>");
    EXPECT_EQ(c.unkToken, std::nullopt);
    EXPECT_EQ(c.addBosToken, false);
    EXPECT_EQ(c.addEosToken, std::nullopt);
    EXPECT_EQ(c.additionalSpecialTokens, (Strings{"<a>", "<b>", "<c>"}));
    EXPECT_EQ(TokenizerConfig::parse(R"({"extra_special_tokens": ["<x>"]})").additionalSpecialTokens,
              (Strings{"<x>"}));
    EXPECT_EQ(c.chatTemplate(), "D");
    EXPECT_EQ(c.chatTemplate("tool_use"), "T");
    EXPECT_EQ(c.chatTemplate("other"), std::nullopt);

    EXPECT_EQ(TokenizerConfig::parse(R"({"chat_template": "inline"})").chatTemplate(), "inline");
    EXPECT_EQ(TokenizerConfig::parse(R"({"chat_template": "inline"})", "from file").chatTemplate(),
              "from file");
    EXPECT_EQ(TokenizerConfig::parse("", "from file").chatTemplate(), "from file");
    EXPECT_EQ(TokenizerConfig::parse("{}").chatTemplate(), std::nullopt);
}

TEST(TokenizerConfig, MalformedConfigsAreFormatErrors) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"{", "JSON"},
        {"[]", "JSON object"},
        {R"({"bos_token": 5})", "bos_token"},
        {R"({"bos_token": {"lstrip": true}})", "bos_token"},
        {R"({"add_bos_token": "yes"})", "add_bos_token"},
        {R"({"additional_special_tokens": "<a>"})", "additional_special_tokens"},
        {R"({"chat_template": 3})", "chat_template"},
        {R"({"chat_template": [{"name": "default"}]})", "chat_template"},
        {R"({"added_tokens_decoder": {"x": {"content": "a"}}})", "added_tokens_decoder"},
    };
    for (const auto& [text, mentions] : cases) {
        try {
            TokenizerConfig::parse(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(mentions), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("tokenizer_config.json"), std::string::npos) << e.what();
        }
    }
}

TEST(Tokenizer, ConfigNamesSpecialsAndDecidesBosAndEos) {
    const std::string file = sentencePieceTokenizer().dump();
    Tokenizer noBos =
        Tokenizer::fromJson(file, R"({"bos_token": "<bos>", "eos_token": "<eos>", "add_bos_token": false})");
    EXPECT_EQ(tokenStrings(noBos, noBos.encode("hello")), (Strings{"hello"}));
    EXPECT_EQ(noBos.bosId(), 2);
    EXPECT_EQ(noBos.eosId(), 1);
    EXPECT_EQ(noBos.eosToken(), "<eos>");

    Tokenizer withEos =
        Tokenizer::fromJson(file, R"({"bos_token": "<bos>", "eos_token": "<eos>", "add_eos_token": true})");
    EXPECT_EQ(tokenStrings(withEos, withEos.encode("hello")), (Strings{"<bos>", "hello", "<eos>"}));
    EXPECT_EQ(tokenStrings(withEos, withEos.encode("hello", false)), (Strings{"hello"}));

    // Config-only added tokens are matched too.
    Tokenizer extra = Tokenizer::fromJson(
        file, R"({"added_tokens_decoder": {"300": {"content": "<extra>", "special": true}}})");
    EXPECT_EQ(extra.encode("<extra>", false), (std::vector<int32_t>{300}));
    EXPECT_TRUE(extra.isSpecial(300));
    EXPECT_EQ(extra.vocabularySize(), 301u);
}

TEST(Tokenizer, FromFolderReadsConfigAndTemplateFile) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("velmarin-tokenizer-folder-" + std::to_string(getpid()));
    fs::create_directories(dir);
    EXPECT_THROW(Tokenizer::fromFolder(dir), ModelError);
    std::ofstream(dir / "tokenizer.json") << sentencePieceTokenizer().dump();
    EXPECT_EQ(Tokenizer::fromFolder(dir).chatTemplate(), std::nullopt);
    std::ofstream(dir / "tokenizer_config.json") << R"({"eos_token": "<eos>", "chat_template": "inline"})";
    EXPECT_EQ(Tokenizer::fromFolder(dir).chatTemplate(), "inline");
    std::ofstream(dir / "chat_template.jinja") << "{{ messages }}";
    Tokenizer t = Tokenizer::fromFolder(dir);
    EXPECT_EQ(t.chatTemplate(), "{{ messages }}");
    EXPECT_EQ(t.eosId(), 1);
    std::ofstream(dir / "chat_template.jinja") << "{{ \xFF }}";
    EXPECT_THROW(Tokenizer::fromFolder(dir), FormatError);
    std::ofstream(dir / "tokenizer.json") << "{\"model\": {\"type\": \"WordPiece\"}}";
    fs::remove(dir / "chat_template.jinja");
    EXPECT_THROW(Tokenizer::fromFolder(dir), FormatError);
    fs::remove_all(dir);
}

// Each tokenizer file replaced by a FIFO: the load ends at once with an error naming the file,
// instead of waiting on the FIFO or going on without the file.
TEST(Tokenizer, FromFolderRefusesAFifoInPlaceOfAnyFile) {
    namespace fs = std::filesystem;
    for (const char* name : {"tokenizer.json", "tokenizer_config.json", "chat_template.jinja"}) {
        fs::path dir = fs::temp_directory_path() / ("velmarin-tokenizer-fifo-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / "tokenizer.json") << sentencePieceTokenizer().dump();
        std::ofstream(dir / "tokenizer_config.json") << R"({"eos_token": "<eos>"})";
        std::ofstream(dir / "chat_template.jinja") << "{{ messages }}";
        fs::remove(dir / name);
        ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
        try {
            Tokenizer::fromFolder(dir);
            ADD_FAILURE() << name << ": a FIFO was accepted";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
        }
        fs::remove_all(dir);
    }
}

// --- Malformed and unsupported tokenizer.json ---------------------------------------------------

TEST(Tokenizer, MalformedOrUnsupportedFilesAreFormatErrors) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* mentions;
    };
    const std::vector<Case> cases = {
        {"no model", [](json& j) { j.erase("model"); }, "\"model\""},
        {"unigram model", [](json& j) { j["model"]["type"] = "Unigram"; },
         "unsupported model type \"Unigram\""},
        {"unknown normalizer",
         [](json& j) {
             j["normalizer"] = {{"type", "Precompiled"}};
         },
         "unsupported normalizer"},
        {"unknown pre-tokenizer",
         [](json& j) {
             j["pre_tokenizer"] = {{"type", "Bogus"}};
         },
         "unsupported pre-tokenizer"},
        {"unknown decoder",
         [](json& j) {
             j["decoder"] = {{"type", "WordPiece"}};
         },
         "unsupported decoder"},
        {"unknown post-processor",
         [](json& j) {
             j["post_processor"] = {{"type", "Bogus"}};
         },
         "unsupported post-processor"},
        {"unknown split behavior", [](json& j) { j["pre_tokenizer"]["behavior"] = "Sideways"; },
         "split behavior"},
        {"pattern that does not compile",
         [](json& j) {
             j["pre_tokenizer"]["pattern"] = {{"Regex", "(unclosed"}};
         },
         "does not compile"},
        {"merge of an unknown token",
         [](json& j) {
             j["model"]["merges"].push_back({"zz", "h"});
         },
         "missing from the vocabulary"},
        {"merge making an unknown token",
         [](json& j) {
             j["model"]["merges"].push_back({"d", "h"});
         },
         "missing from the vocabulary"},
        {"merge without a space", [](json& j) { j["model"]["merges"].push_back("hello"); }, "one space"},
        {"negative id", [](json& j) { j["model"]["vocab"]["x"] = -1; }, "out of range"},
        {"string id", [](json& j) { j["model"]["vocab"]["x"] = "7"; }, "not an integer"},
        {"huge id", [](json& j) { j["model"]["vocab"]["x"] = 2000000000; }, "token ids reach"},
        {"added token without id", [](json& j) { j["added_tokens"][0].erase("id"); }, "\"id\""},
        {"template naming an undefined token",
         [](json& j) { j["post_processor"]["single"][0]["SpecialToken"]["id"] = "<cls>"; }, "\"<cls>\""},
        {"template id outside the vocabulary",
         [](json& j) { j["post_processor"]["special_tokens"]["<bos>"]["ids"] = {5000}; },
         "outside the vocabulary"},
        {"vocab not an object", [](json& j) { j["model"]["vocab"] = json::array(); }, "model.vocab"},
    };
    for (const auto& c : cases) {
        json file = sentencePieceTokenizer();
        c.change(file);
        std::string message = expectFormatError(file.dump());
        EXPECT_NE(message.find(c.mentions), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find("tokenizer.json"), std::string::npos) << c.name << ": " << message;
    }
    EXPECT_NE(expectFormatError("{\"model\": ").find("not valid JSON"), std::string::npos);
    EXPECT_NE(expectFormatError("").find("not valid JSON"), std::string::npos);
    EXPECT_NE(expectFormatError("[1, 2]").find("top level"), std::string::npos);
    std::string truncated = byteLevelTokenizer().dump();
    EXPECT_NE(expectFormatError(truncated.substr(0, truncated.size() / 2)).find("not valid JSON"),
              std::string::npos);
}

TEST(Tokenizer, RunawayPatternFailsInsteadOfHanging) {
    json file = byteLevelTokenizer();
    file["pre_tokenizer"]["pretokenizers"][0]["pattern"] = {{"Regex", "(a|aa)+$"}};
    Tokenizer t = Tokenizer::fromJson(file.dump());
    EXPECT_THROW(t.encode(std::string(200, 'a') + "b"), FormatError);
}

// Unicode properties in patterns follow ICU's character data, which knows characters newer than
// PCRE2's tables: a pattern that removes \p{S} (or keeps \P{L}...) sees them as their category.
TEST(Tokenizer, PatternPropertiesKnowCharactersOfUnicode15) {
    struct Case {
        const char* pattern;
        const char* character;
        bool removed;
    };
    const Case cases[] = {
        {"\\p{S}", "🩷", true},  // U+1FA77 PINK HEART
        {"\\p{So}", "🩷", true},
        {"\\p{L}", "𞓐", true},   // U+1E4D0 NAG MUNDARI LETTER O
        {"[\\p{Lo}x]", "𞓐", true},
        {"\\p{N}", "𑽐", true},   // U+11F50 KAWI DIGIT ZERO
        {"\\p{Nd}+", "𑽐", true},
        {"\\P{L}", "𞓐", false},
        {"[^\\p{L}\\p{N}]", "𑽐", false},
        {"\\p{L}", "🩷", false},
    };
    for (const auto& c : cases) {
        json file = sentencePieceTokenizer();
        file["normalizer"] = nullptr;
        file["pre_tokenizer"] = {{"type", "Split"},
                                 {"pattern", {{"Regex", c.pattern}}},
                                 {"behavior", "Removed"},
                                 {"invert", false}};
        Tokenizer t = Tokenizer::fromJson(file.dump());
        // Kept, the character shows as its byte tokens (it is not in the vocabulary); removed,
        // only letters of the vocabulary remain.
        const auto tokens = tokenStrings(t, t.encode(std::string("h") + c.character + "e", false));
        const bool bytesShow = std::any_of(tokens.begin(), tokens.end(),
                                           [](const std::string& token) { return token.rfind("<0x", 0) == 0; });
        EXPECT_EQ(bytesShow, !c.removed) << c.pattern << " " << c.character;
    }
}

// Every rewriting step is bounded by how much it can lengthen a text: files whose normalizer,
// decoder or post-processor could grow without bound are refused when they load.
TEST(Tokenizer, StepsThatCouldGrowWithoutBoundAreRefused) {
    const json doubling = {{"type", "Replace"}, {"pattern", {{"String", "o"}}}, {"content", "oo"}};
    const json doublingRegex = {{"type", "Replace"}, {"pattern", {{"Regex", "o"}}}, {"content", "oo"}};
    auto sequence = [](const char* key, const json& step, int count) {
        json steps = json::array();
        for (int i = 0; i < count; ++i)
            steps.push_back(step);
        return json{{"type", "Sequence"}, {key, steps}};
    };
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
    };
    const Case refused[] = {
        {"40 doubling normalizers", [&](json& f) { f["normalizer"] = sequence("normalizers", doubling, 40); }},
        {"40 doubling decoders", [&](json& f) { f["decoder"] = sequence("decoders", doublingRegex, 40); }},
        {"nested doubling sequences",
         [&](json& f) {
             f["normalizer"] = sequence("normalizers", sequence("normalizers", doubling, 5), 5);
         }},
        {"a huge replacement",
         [&](json& f) {
             f["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "."}}}, {"content", std::string(500, 'x')}};
         }},
        {"a huge prefix",
         [&](json& f) { f["normalizer"] = {{"type", "Prepend"}, {"prepend", std::string(1000, 'x')}}; }},
        {"100,000 special tokens",
         [&](json& f) {
             json single = json::array({{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}});
             for (int i = 0; i < 100000; ++i)
                 single.push_back({{"SpecialToken", {{"id", "<bos>"}, {"type_id", 0}}}});
             f["post_processor"] = {{"type", "TemplateProcessing"},
                                    {"single", single},
                                    {"special_tokens", {{"<bos>", {{"id", "<bos>"}, {"ids", {2}}, {"tokens", {"<bos>"}}}}}}};
         }},
        {"one special token of many ids",
         [&](json& f) {
             f["post_processor"] = {
                 {"type", "TemplateProcessing"},
                 {"single", json::array({{{"SpecialToken", {{"id", "<bos>"}, {"type_id", 0}}}},
                                         {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
                 {"special_tokens",
                  {{"<bos>", {{"id", "<bos>"}, {"ids", std::vector<int>(100000, 2)}, {"tokens", {"<bos>"}}}}}}};
         }},
    };
    for (const auto& c : refused) {
        json file = sentencePieceTokenizer();
        c.edit(file);
        std::string message = expectFormatError(file.dump());
        EXPECT_TRUE(message.find("more than") != std::string::npos) << c.name << ": " << message;
    }
    // Steps real files use stay well inside the bounds and keep working.
    json file = sentencePieceTokenizer();
    file["normalizer"] = {{"type", "Sequence"},
                          {"normalizers", json::array({{{"type", "NFKC"}},
                                                       {{"type", "Lowercase"}},
                                                       {{"type", "Prepend"}, {"prepend", "▁"}},
                                                       {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}},
                                                       doubling})}};
    Tokenizer t = Tokenizer::fromJson(file.dump());
    EXPECT_EQ(t.decode(t.encode("Hello", false)), " helloo");
}

// --- Sharing ------------------------------------------------------------------------------------

TEST(Tokenizer, ConcurrentUseOfOneTokenizerAgrees) {
    const Tokenizer t = Tokenizer::fromJson(byteLevelTokenizer().dump());
    const std::string text = "in the thin <|im_start|> Grüße 😀 ";
    const auto expected = t.encode(text);
    std::vector<std::thread> threads;
    std::vector<int> agreed(8, 0);
    for (size_t i = 0; i < agreed.size(); ++i) {
        threads.emplace_back([&, i] {
            Tokenizer copy = t; // copies share the loaded state
            bool ok = copy.tokenText(*copy.tokenToId("Ġthe")) == " the";
            for (int n = 0; n < 200; ++n)
                ok = ok && copy.encode(text) == expected && copy.decode(expected) == text;
            agreed[i] = ok;
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(std::count(agreed.begin(), agreed.end(), 1), 8);
}

} // namespace

namespace {

// Damaged files from the network: whatever the damage, loading either works or reports a
// FormatError, and a loaded tokenizer encodes and decodes random bytes without failing.
TEST(Tokenizer, DamagedFilesAndRandomInputNeverCrash) {
    const std::string original = sentencePieceTokenizer().dump();
    std::mt19937 random(1234);
    int loaded = 0, rejected = 0;
    for (int round = 0; round < 1000; ++round) {
        std::string damaged = original;
        int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t at = random() % damaged.size();
            switch (random() % 3) {
            case 0:
                damaged[at] = static_cast<char>(random() % 256);
                break;
            case 1:
                damaged.erase(at, 1 + random() % 8);
                break;
            default:
                damaged.insert(at, 1, "{}[],:\"0"[random() % 8]);
                break;
            }
        }
        try {
            Tokenizer t = Tokenizer::fromJson(damaged);
            ++loaded;
            std::string input;
            for (int i = 0; i < 40; ++i)
                input += static_cast<char>(random() % 256);
            auto ids = t.encode(input);
            (void)t.decode(ids);
            (void)t.decode(ids, true);
            for (int32_t id = -1; id < static_cast<int32_t>(t.vocabularySize()) + 1; id += 37)
                (void)t.tokenText(id);
        } catch (const FormatError&) {
            ++rejected;
        }
    }
    EXPECT_GT(loaded, 0);
    EXPECT_GT(rejected, 0);
}

} // namespace

// --- Sizes no real tokenizer has ------------------------------------------------------------------

namespace {

// A byte-level tokenizer.json written directly: millions of entries are too many for a JSON tree.
std::string bulkTokenizer(size_t vocabularyEntries, size_t merges, const std::string& firstMerge = "a b") {
    std::string out = R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2)";
    out.reserve(vocabularyEntries * 16 + merges * 6 + 64);
    for (size_t i = 3; i < vocabularyEntries; ++i) out += ",\"t" + std::to_string(i) + "\":" + std::to_string(i);
    out += R"(},"merges":[)";
    for (size_t i = 0; i < merges; ++i) {
        if (i) out += ',';
        out += '"' + (i == 0 ? firstMerge : std::string("a b")) + '"';
    }
    out += "]}}";
    return out;
}

} // namespace

// A file inside the size limit can still list millions of entries; each costs memory for as long
// as the model is loaded. Counts far beyond any real tokenizer are refused before they are kept.
TEST(Tokenizer, VocabulariesAndMergeListsBeyondAnyRealTokenizerAreRefused) {
    constexpr size_t vocabularyLimit = size_t{1} << 20, mergeLimit = size_t{1} << 21;
    std::string message = expectFormatError(bulkTokenizer(vocabularyLimit + 1, 1));
    EXPECT_NE(message.find("model.vocab has 1048577 tokens, more than the 1048576"), std::string::npos) << message;
    message = expectFormatError(bulkTokenizer(3, mergeLimit + 1));
    EXPECT_NE(message.find("model.merges has 2097153 merges, more than the 2097152"), std::string::npos) << message;
    // At the limits themselves such a file loads.
    EXPECT_NO_THROW(Tokenizer::fromJson(bulkTokenizer(vocabularyLimit, mergeLimit)));

    // Added tokens, listed in either file.
    constexpr size_t addedLimit = size_t{1} << 18;
    std::string listed = bulkTokenizer(3, 1);
    listed.pop_back();
    listed += R"(,"added_tokens":[)";
    std::string decoder = R"({"added_tokens_decoder":{)";
    for (size_t i = 0; i <= addedLimit; ++i) {
        if (i) listed += ',', decoder += ',';
        listed += R"({"id":)" + std::to_string(3 + i) + R"(,"content":"a"})";
        decoder += '"' + std::to_string(3 + i) + R"(":{"content":"<x)" + std::to_string(i) + R"(>"})";
    }
    listed += "]}";
    decoder += "}}";
    message = expectFormatError(listed);
    EXPECT_NE(message.find("added_tokens has 262145 tokens, more than the 262144"), std::string::npos) << message;
    message = expectFormatError(bulkTokenizer(3, 1), decoder);
    EXPECT_NE(message.find("added_tokens_decoder lists more than the 262144"), std::string::npos) << message;
}

// The first merge that does not fit the vocabulary is the one reported, however long the list.
TEST(Tokenizer, TheFirstUnknownMergeOfALongListIsReported) {
    for (const std::string first : {"zz b", "b b"}) {
        const std::string message = expectFormatError(bulkTokenizer(3, 600'000, first));
        EXPECT_NE(message.find("merge \"" + first + "\""), std::string::npos) << message;
    }
}
