// Loading tokenizer.json into one immutable state and running the encode/decode pipeline:
// added tokens -> normalizer -> pre-tokenizer -> BPE -> post-processor, and back.
#include "Tokenizer/Tokenizer.hpp"

#include "Bpe.hpp"
#include "Decoder.hpp"
#include "Normalizer.hpp"
#include "PreTokenizer.hpp"
#include "TokenizerAddedTokens.hpp"
#include "TokenizerJson.hpp"

#include "Support/Errors.hpp"
#include "Support/Files.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <climits>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace corvel::lm {

namespace detail {

namespace {

constexpr std::string_view tokenizerFile = "tokenizer.json";
// Files from the network: refuse sizes no real tokenizer has instead of reading them whole.
// The largest real tokenizer.json (262,000 tokens, half a million merges) is about 33 MB, its
// tokenizer_config.json about 1 MB; reading one costs a few times its size.
constexpr uintmax_t maxTokenizerJsonBytes = 64ull << 20;
constexpr uintmax_t maxConfigBytes = 16ull << 20;
constexpr uintmax_t maxTemplateBytes = 4ull << 20;
// Ids may leave gaps, but not so many that the id tables dwarf the file.
constexpr size_t idSlack = 1 << 16;
// Pieces at most this long are remembered during one encode call.
constexpr size_t cachedPieceBytes = 48;
constexpr size_t cacheFromInputBytes = 4096;

} // namespace

struct TokenizerState {
    TokenizerConfig config;
    BpeModel model;
    std::unique_ptr<Normalizer> normalizer;
    ParsedPreTokenizer preTokenizer;
    std::unique_ptr<Decoder> decoder;
    std::vector<int32_t> prefixIds; // what the post-processor puts around one sequence
    std::vector<int32_t> suffixIds;

    std::vector<AddedToken> added;
    StringIdTable addedByContent;
    AddedTokenMatcher rawMatcher;        // added tokens matched in the input as written
    AddedTokenMatcher normalizedMatcher; // added tokens matched after normalization
    std::vector<std::string> normalizedContents;

    size_t vocabularySize = 0;
    std::vector<std::string_view> tokenOfId;
    std::vector<uint8_t> special;
    std::optional<int32_t> bosId, eosId, unkId, padId;

    mutable std::once_flag textsOnce;
    mutable std::string textArena;
    mutable std::vector<uint32_t> textOffsets; // vocabularySize + 1 entries

    std::optional<int32_t> idOf(std::string_view token) const {
        int32_t id = addedByContent.find(token);
        if (id < 0) id = model.find(token);
        return id >= 0 ? std::optional<int32_t>(id) : std::nullopt;
    }

    void buildTexts() const {
        textOffsets.reserve(vocabularySize + 1);
        std::string t;
        for (size_t id = 0; id < vocabularySize; ++id) {
            textOffsets.push_back(static_cast<uint32_t>(textArena.size()));
            t.assign(tokenOfId[id]);
            if (decoder) decoder->tokenBytes(t);
            textArena += t;
        }
        textOffsets.push_back(static_cast<uint32_t>(textArena.size()));
    }

    void encodeText(std::string_view text, bool atInputStart, std::vector<int32_t>& ids,
                    std::unordered_map<std::string, std::vector<int32_t>>* cache) const;
    void encodePieces(std::string_view text, bool atInputStart, std::vector<int32_t>& ids,
                      std::unordered_map<std::string, std::vector<int32_t>>* cache) const;
};

void TokenizerState::encodeText(std::string_view text, bool atInputStart, std::vector<int32_t>& ids,
                                std::unordered_map<std::string, std::vector<int32_t>>* cache) const {
    std::string normalized(text);
    if (normalizer) normalizer->normalize(normalized);
    if (normalizedMatcher.empty()) {
        encodePieces(normalized, atInputStart, ids, cache);
        return;
    }
    std::vector<TextSegment> segments;
    normalizedMatcher.split(normalized, added, segments);
    for (const auto& s : segments) {
        if (s.addedIndex >= 0)
            ids.push_back(added[static_cast<size_t>(s.addedIndex)].id);
        else
            encodePieces(std::string_view(normalized).substr(s.begin, s.end - s.begin),
                         atInputStart && s.begin == 0, ids, cache);
    }
}

void TokenizerState::encodePieces(std::string_view text, bool atInputStart, std::vector<int32_t>& ids,
                                  std::unordered_map<std::string, std::vector<int32_t>>* cache) const {
    if (text.empty()) return;
    std::vector<PreToken> pieces;
    pieces.push_back({std::string(text), atInputStart});
    if (preTokenizer.preTokenizer) preTokenizer.preTokenizer->split(pieces);
    for (const auto& p : pieces) {
        if (cache && p.text.size() <= cachedPieceBytes) {
            auto it = cache->find(p.text);
            if (it == cache->end()) {
                std::vector<int32_t> pieceIds;
                model.tokenize(p.text, preTokenizer.byteLevel, pieceIds);
                it = cache->emplace(p.text, std::move(pieceIds)).first;
            }
            ids.insert(ids.end(), it->second.begin(), it->second.end());
        } else {
            model.tokenize(p.text, preTokenizer.byteLevel, ids);
        }
    }
}

namespace {

AddedToken parseAddedToken(simdjson::dom::element e) {
    auto o = asObject(e, tokenizerFile, "added token");
    AddedToken t;
    int64_t id = asInt(required(o, "id", tokenizerFile, "added token"), tokenizerFile, "added token id");
    if (id < 0 || id > INT32_MAX) formatFailure(tokenizerFile, "added token id is out of range");
    t.id = static_cast<int32_t>(id);
    t.content = std::string(requiredString(o, "content", tokenizerFile, "added token"));
    t.special = optionalBool(o, "special", false, tokenizerFile, "added token");
    t.lstrip = optionalBool(o, "lstrip", false, tokenizerFile, "added token");
    t.rstrip = optionalBool(o, "rstrip", false, tokenizerFile, "added token");
    t.normalized = optionalBool(o, "normalized", !t.special, tokenizerFile, "added token");
    t.singleWord = optionalBool(o, "single_word", false, tokenizerFile, "added token");
    return t;
}

// Real post-processors add a start and an end token or two; a file that would add more than
// this to every encoded text is refused.
constexpr size_t kMaxPostProcessorIds = 256;

void checkPostProcessorIds(size_t count) {
    if (count > kMaxPostProcessorIds)
        formatFailure(tokenizerFile, "post_processor adds more than " + std::to_string(kMaxPostProcessorIds) +
                                         " special tokens to every text");
}

// The ids the post-processor puts before and after a single sequence.
void parsePostProcessor(simdjson::dom::element e, const TokenizerState& state, std::vector<int32_t>& prefix,
                        std::vector<int32_t>& suffix) {
    if (e.is_null()) return;
    auto o = asObject(e, tokenizerFile, "post_processor");
    std::string_view type = typeOf(o, tokenizerFile, "post_processor");
    if (type == "ByteLevel") return; // only adjusts offsets
    if (type == "Sequence") {
        for (auto step : asArray(required(o, "processors", tokenizerFile, "Sequence post-processor"),
                                 tokenizerFile, "processors")) {
            std::vector<int32_t> p, s;
            parsePostProcessor(step, state, p, s);
            prefix.insert(prefix.begin(), p.begin(), p.end());
            suffix.insert(suffix.end(), s.begin(), s.end());
            checkPostProcessorIds(prefix.size() + suffix.size());
        }
        return;
    }
    if (type == "RobertaProcessing" || type == "BertProcessing") {
        auto idOfPair = [&](std::string_view key) {
            auto pair = asArray(required(o, key, tokenizerFile, std::string(type)), tokenizerFile, key);
            if (pair.size() != 2)
                formatFailure(tokenizerFile,
                              std::string(type) + "." + std::string(key) + " is not [token, id]");
            int64_t id =
                asInt(pair.at(1).value_unsafe(), tokenizerFile, std::string(type) + "." + std::string(key));
            if (id < 0 || id > INT32_MAX)
                formatFailure(tokenizerFile, std::string(type) + " id is out of range");
            return static_cast<int32_t>(id);
        };
        prefix.push_back(idOfPair("cls"));
        suffix.push_back(idOfPair("sep"));
        return;
    }
    if (type == "TemplateProcessing") {
        std::unordered_map<std::string, std::vector<int32_t>> specials;
        if (auto st = field(o, "special_tokens")) {
            for (auto [name, value] : asObject(*st, tokenizerFile, "TemplateProcessing.special_tokens")) {
                auto entry = asObject(value, tokenizerFile, "TemplateProcessing special token");
                std::vector<int32_t> ids;
                for (auto idElement :
                     asArray(required(entry, "ids", tokenizerFile, "TemplateProcessing special token"),
                             tokenizerFile, "ids")) {
                    int64_t id = asInt(idElement, tokenizerFile, "TemplateProcessing special token id");
                    if (id < 0 || id > INT32_MAX)
                        formatFailure(tokenizerFile, "TemplateProcessing id is out of range");
                    ids.push_back(static_cast<int32_t>(id));
                    checkPostProcessorIds(ids.size());
                }
                specials[std::string(name)] = std::move(ids);
            }
        }
        bool seenSequence = false;
        for (auto item :
             asArray(required(o, "single", tokenizerFile, "TemplateProcessing"), tokenizerFile, "single")) {
            auto itemObject = asObject(item, tokenizerFile, "TemplateProcessing item");
            if (auto seq = field(itemObject, "Sequence")) {
                if (seenSequence)
                    formatFailure(tokenizerFile, "TemplateProcessing repeats the sequence in \"single\"");
                seenSequence = true;
            } else if (auto sp = field(itemObject, "SpecialToken")) {
                auto spObject = asObject(*sp, tokenizerFile, "TemplateProcessing SpecialToken");
                std::string name(
                    requiredString(spObject, "id", tokenizerFile, "TemplateProcessing SpecialToken"));
                auto it = specials.find(name);
                if (it == specials.end())
                    formatFailure(tokenizerFile,
                                  "TemplateProcessing uses " + shownText(name) + " without defining it");
                auto& target = seenSequence ? suffix : prefix;
                target.insert(target.end(), it->second.begin(), it->second.end());
                checkPostProcessorIds(prefix.size() + suffix.size());
            } else {
                formatFailure(tokenizerFile, "TemplateProcessing item is neither Sequence nor SpecialToken");
            }
        }
        if (!seenSequence) formatFailure(tokenizerFile, "TemplateProcessing \"single\" has no sequence");
        return;
    }
    formatFailure(tokenizerFile, "unsupported post-processor type " + shownText(type));
}

std::shared_ptr<TokenizerState> buildState(const simdjson::padded_string& json, TokenizerConfig config) {
    auto state = std::make_shared<TokenizerState>();
    state->config = std::move(config);

    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (auto error = parser.parse(json).get(root))
        formatFailure(tokenizerFile,
                      std::string("is not valid JSON (") + simdjson::error_message(error) + ")");
    auto top = asObject(root, tokenizerFile, "the top level");

    auto modelObject =
        asObject(required(top, "model", tokenizerFile, "the top level"), tokenizerFile, "model");
    std::string_view modelType = optionalString(modelObject, "type", tokenizerFile, "model").value_or("BPE");
    if (modelType != "BPE") formatFailure(tokenizerFile, "unsupported model type " + shownText(modelType));
    state->model = BpeModel::fromJson(modelObject, tokenizerFile);

    if (auto e = field(top, "normalizer")) state->normalizer = parseNormalizer(*e, tokenizerFile);
    if (auto e = field(top, "pre_tokenizer")) state->preTokenizer = parsePreTokenizer(*e, tokenizerFile);
    if (auto e = field(top, "decoder")) state->decoder = parseDecoder(*e, tokenizerFile);

    // Added tokens: tokenizer.json's list, then any id only the config knows.
    // A token the vocabulary already has keeps its vocabulary id, and a repeated content keeps
    // its first id, whatever id the file gives (the reference implementation does the same).
    std::unordered_set<int32_t> addedIds;
    std::unordered_set<std::string> addedContents;
    auto addToken = [&](AddedToken t) {
        if (!addedContents.insert(t.content).second) return;
        int32_t known = state->model.find(t.content);
        if (known >= 0) t.id = known;
        addedIds.insert(t.id);
        state->added.push_back(std::move(t));
    };
    if (auto e = field(top, "added_tokens")) {
        auto list = asArray(*e, tokenizerFile, "added_tokens");
        if (list.size() > maxAddedTokens)
            formatFailure(tokenizerFile, "added_tokens has " + std::to_string(list.size()) + " tokens, more than the " +
                                             std::to_string(maxAddedTokens) + " a tokenizer may add");
        for (auto item : list)
            addToken(parseAddedToken(item));
    }
    for (const auto& t : state->config.addedTokens)
        if (!addedIds.count(t.id)) addToken(t);

    // Id space.
    const auto& vocab = state->model.vocabulary();
    int64_t maxId = -1;
    for (size_t i = 0; i < vocab.size(); ++i)
        maxId = std::max<int64_t>(maxId, vocab.idOf(i));
    for (const auto& t : state->added)
        maxId = std::max<int64_t>(maxId, t.id);
    size_t entries = vocab.size() + state->added.size();
    if (maxId >= 0 && static_cast<size_t>(maxId) >= 2 * entries + idSlack)
        formatFailure(tokenizerFile, "token ids reach " + std::to_string(maxId) + " for only " +
                                         std::to_string(entries) + " tokens");
    state->vocabularySize = static_cast<size_t>(maxId + 1);
    state->tokenOfId.assign(state->vocabularySize, std::string_view());
    state->special.assign(state->vocabularySize, 0);
    for (size_t i = 0; i < vocab.size(); ++i)
        state->tokenOfId[static_cast<size_t>(vocab.idOf(i))] = vocab.keyOf(i);

    size_t addedBytes = 0;
    for (const auto& t : state->added)
        addedBytes += t.content.size();
    state->addedByContent.reserve(state->added.size(), addedBytes);
    state->normalizedContents.resize(state->added.size());
    for (size_t i = 0; i < state->added.size(); ++i) {
        const AddedToken& t = state->added[i];
        state->tokenOfId[static_cast<size_t>(t.id)] = t.content;
        if (t.special) state->special[static_cast<size_t>(t.id)] = 1;
        state->addedByContent.add(t.content, t.id);
        if (t.normalized && state->normalizer) {
            std::string n = t.content;
            state->normalizer->normalize(n);
            state->normalizedContents[i] = std::move(n);
            state->normalizedMatcher.add(state->normalizedContents[i], static_cast<int32_t>(i));
            // Such a token reads back (and decodes) in its normalized form.
            state->tokenOfId[static_cast<size_t>(t.id)] = state->normalizedContents[i];
        } else if (t.normalized) {
            state->normalizedMatcher.add(t.content, static_cast<int32_t>(i));
        } else {
            state->rawMatcher.add(t.content, static_cast<int32_t>(i));
        }
    }
    state->addedByContent.build();

    // Special tokens named by the config.
    const TokenizerConfig& c = state->config;
    auto lookup = [&](const std::optional<std::string>& token) -> std::optional<int32_t> {
        return token ? state->idOf(*token) : std::nullopt;
    };
    state->bosId = lookup(c.bosToken);
    state->eosId = lookup(c.eosToken);
    state->unkId = c.unkToken ? lookup(c.unkToken) : state->model.unkId();
    state->padId = lookup(c.padToken);
    // Tokens the config names are special; the model's own unknown token is not.
    for (auto id : {state->bosId, state->eosId, lookup(c.unkToken), state->padId})
        if (id) state->special[static_cast<size_t>(*id)] = 1;
    for (const auto& s : c.additionalSpecialTokens)
        if (auto id = state->idOf(s)) state->special[static_cast<size_t>(*id)] = 1;

    if (auto e = field(top, "post_processor"))
        parsePostProcessor(*e, *state, state->prefixIds, state->suffixIds);
    for (auto ids : {&state->prefixIds, &state->suffixIds})
        for (int32_t id : *ids)
            if (static_cast<size_t>(id) >= state->vocabularySize)
                formatFailure(tokenizerFile,
                              "post-processor adds id " + std::to_string(id) + " outside the vocabulary");
    // tokenizer_config.json's flags decide over the post-processor when they are given.
    auto apply = [](std::optional<bool> flag, std::optional<int32_t> id, std::vector<int32_t>& ids,
                    bool atFront) {
        if (!flag || !id) return;
        bool present = std::find(ids.begin(), ids.end(), *id) != ids.end();
        if (*flag && !present)
            ids.insert(atFront ? ids.begin() : ids.end(), *id);
        else if (!*flag && present)
            ids.erase(std::remove(ids.begin(), ids.end(), *id), ids.end());
    };
    apply(c.addBosToken, state->bosId, state->prefixIds, true);
    apply(c.addEosToken, state->eosId, state->suffixIds, false);
    return state;
}

// Opens a tokenizer file through the shared reader: a FIFO, a device or a folder is refused unread
// with an error naming the file, and so is a file larger than `limit`.
ReadableFile openTokenizerFile(const std::filesystem::path& path, uintmax_t limit, std::string_view name) {
    try {
        ReadableFile file = ReadableFile::open(path);
        if (file.size() > limit) formatFailure(name, "is larger than " + std::to_string(limit >> 20) + " MiB");
        return file;
    } catch (const FileError& e) {
        if (e.isLinkLoop())
            throw ModelError(std::string(name) + " is a symbolic link that loops (too many levels of symbolic links); "
                                                 "the model folder is damaged, download the model again");
        if (e.isRefused()) throw ModelError(std::string(name) + " is not a regular file; the model folder is damaged, download the model again");
        throw ModelError(std::string(name) + " cannot be read: " + e.code().message());
    }
}

std::string readFile(const std::filesystem::path& path, uintmax_t limit, std::string_view name) {
    ReadableFile file = openTokenizerFile(path, limit, name);
    try {
        return file.readAll(limit);
    } catch (const FileError& e) {
        if (e.isTooLarge()) formatFailure(name, "is larger than " + std::to_string(limit >> 20) + " MiB");
        throw ModelError(std::string(name) + " cannot be read: " + e.code().message());
    }
}

} // namespace

} // namespace detail

using detail::TokenizerState;

Tokenizer::Tokenizer(std::shared_ptr<const TokenizerState> state) : state_(std::move(state)) {}

Tokenizer Tokenizer::fromJson(std::string_view tokenizerJson, std::string_view configJson,
                              std::optional<std::string> chatTemplateFile) {
    auto config = TokenizerConfig::parse(configJson, std::move(chatTemplateFile));
    simdjson::padded_string json(tokenizerJson);
    return Tokenizer(detail::buildState(json, std::move(config)));
}

Tokenizer Tokenizer::fromFolder(const std::filesystem::path& folder) {
    auto tokenizerPath = folder / "tokenizer.json";
    // Present means anything at the path, a broken or looping link included: what is not a
    // readable regular file is refused, with the reason, when opened.
    if (!entryExists(tokenizerPath)) throw ModelError("tokenizer.json is missing from the model folder");
    std::string configJson;
    if (entryExists(folder / "tokenizer_config.json")) {
        configJson = detail::readFile(folder / "tokenizer_config.json", detail::maxConfigBytes,
                                      "tokenizer_config.json");
        // An empty file is a broken one (a copy cut short), not a tokenizer without settings: read
        // as absent, it would pass for a model that has no chat template.
        if (configJson.find_first_not_of(" \t\r\n") == std::string::npos)
            detail::formatFailure("tokenizer_config.json", "is empty");
    }
    std::optional<std::string> chatTemplateFile;
    if (entryExists(folder / "chat_template.jinja"))
        chatTemplateFile =
            detail::readFile(folder / "chat_template.jinja", detail::maxTemplateBytes, "chat_template.jinja");
    if (chatTemplateFile && !text::isValidUtf8(*chatTemplateFile))
        detail::formatFailure("chat_template.jinja", "is not valid UTF-8");
    auto config = TokenizerConfig::parse(configJson, std::move(chatTemplateFile));

    ReadableFile file = detail::openTokenizerFile(tokenizerPath, detail::maxTokenizerJsonBytes, detail::tokenizerFile);
    simdjson::padded_string json(static_cast<size_t>(file.size()));
    try {
        file.readExactly(json.data(), json.size());
    } catch (const FileError& e) {
        throw ModelError("tokenizer.json cannot be read: " + e.code().message());
    }
    return Tokenizer(detail::buildState(json, std::move(config)));
}

std::vector<int32_t> Tokenizer::encode(std::string_view input, bool addSpecialTokens) const {
    const TokenizerState& s = *state_;
    std::string repaired;
    if (!text::isValidUtf8(input)) {
        repaired = text::fromUtf16(text::toUtf16(input));
        input = repaired;
    }
    std::vector<int32_t> ids;
    ids.reserve(input.size() / 3 + s.prefixIds.size() + s.suffixIds.size() + 4);
    if (addSpecialTokens) ids = s.prefixIds;

    std::unordered_map<std::string, std::vector<int32_t>> cache;
    auto* cachePtr = input.size() >= detail::cacheFromInputBytes ? &cache : nullptr;
    std::vector<detail::TextSegment> segments;
    s.rawMatcher.split(input, s.added, segments);
    for (const auto& seg : segments) {
        if (seg.addedIndex >= 0)
            ids.push_back(s.added[static_cast<size_t>(seg.addedIndex)].id);
        else
            s.encodeText(input.substr(seg.begin, seg.end - seg.begin), seg.begin == 0, ids, cachePtr);
    }
    if (addSpecialTokens) ids.insert(ids.end(), s.suffixIds.begin(), s.suffixIds.end());
    return ids;
}

std::string Tokenizer::decode(std::span<const int32_t> ids, bool skipSpecialTokens) const {
    const TokenizerState& s = *state_;
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (int32_t id : ids) {
        if (id < 0 || static_cast<size_t>(id) >= s.vocabularySize) continue;
        auto token = s.tokenOfId[static_cast<size_t>(id)];
        if (token.empty() && s.model.find(token) != id) continue; // a gap in the id space
        if (skipSpecialTokens && s.special[static_cast<size_t>(id)]) continue;
        tokens.emplace_back(token);
    }
    std::string out;
    if (s.decoder) {
        s.decoder->decodeChain(tokens);
        for (const auto& t : tokens)
            out += t;
    } else {
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (i) out += ' ';
            out += tokens[i];
        }
    }
    if (!text::isValidUtf8(out)) out = text::fromUtf16(text::toUtf16(out));
    return out;
}

std::optional<int32_t> Tokenizer::tokenToId(std::string_view token) const {
    return state_->idOf(token);
}

std::optional<std::string> Tokenizer::idToToken(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= state_->vocabularySize) return std::nullopt;
    auto token = state_->tokenOfId[static_cast<size_t>(id)];
    if (token.empty() && state_->model.find(token) != id) return std::nullopt;
    return std::string(token);
}

size_t Tokenizer::vocabularySize() const {
    return state_->vocabularySize;
}

std::string_view Tokenizer::tokenString(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= state_->vocabularySize) return {};
    return state_->tokenOfId[static_cast<size_t>(id)];
}

std::string_view Tokenizer::tokenText(int32_t id) const {
    const TokenizerState& s = *state_;
    if (id < 0 || static_cast<size_t>(id) >= s.vocabularySize) return {};
    std::call_once(s.textsOnce, [&] { s.buildTexts(); });
    size_t i = static_cast<size_t>(id);
    return std::string_view(s.textArena).substr(s.textOffsets[i], s.textOffsets[i + 1] - s.textOffsets[i]);
}

bool Tokenizer::isSpecial(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < state_->vocabularySize &&
           state_->special[static_cast<size_t>(id)];
}

std::optional<int32_t> Tokenizer::bosId() const {
    return state_->bosId;
}
std::optional<int32_t> Tokenizer::eosId() const {
    return state_->eosId;
}
std::optional<int32_t> Tokenizer::unkId() const {
    return state_->unkId;
}
std::optional<int32_t> Tokenizer::padId() const {
    return state_->padId;
}
std::optional<std::string> Tokenizer::bosToken() const {
    return state_->config.bosToken;
}
std::optional<std::string> Tokenizer::eosToken() const {
    return state_->config.eosToken;
}
std::optional<std::string> Tokenizer::unkToken() const {
    return state_->config.unkToken ? state_->config.unkToken : state_->model.unkToken();
}

std::optional<std::string> Tokenizer::chatTemplate(std::string_view name) const {
    return state_->config.chatTemplate(name);
}
const TokenizerConfig& Tokenizer::config() const {
    return state_->config;
}
const std::vector<AddedToken>& Tokenizer::addedTokens() const {
    return state_->added;
}

} // namespace corvel::lm
