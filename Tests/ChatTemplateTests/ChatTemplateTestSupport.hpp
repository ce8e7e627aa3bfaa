// Test helpers for chat templates: the reference renderer (Debian's python3-jinja2, run
// through oracle/render_template.py without a shell) and the locations of real templates.
#pragma once

#include "RunProgram.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace corvel::lm::testing {

struct ReferenceResult {
    std::optional<std::string> output; // absent when the reference failed
    std::string error;
};

struct ReferenceCase {
    std::string templateSource;
    nlohmann::ordered_json context;
};

inline constexpr const char* kReferencePython = "/usr/bin/python3";

inline std::filesystem::path oracleScript() {
    return std::filesystem::path(VELMARIN_SOURCE_DIR) / "Tests/ChatTemplateTests/oracle/render_template.py";
}

// Renders every case with the reference renderer in one process. Throws std::runtime_error
// when the renderer cannot run at all.
inline std::vector<ReferenceResult> renderWithReference(const std::vector<ReferenceCase>& cases) {
    namespace fs = std::filesystem;
    std::string dirTemplate = (fs::temp_directory_path() / "chat-template-oracle-XXXXXX").string();
    if (!mkdtemp(dirTemplate.data())) throw std::runtime_error("cannot create a temporary folder");
    fs::path dir = dirTemplate;
    fs::path input = dir / "cases.json";
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : cases)
        list.push_back({{"template", c.templateSource}, {"context", c.context}});
    std::ofstream(input) << list.dump();

    auto out = corvel::testsupport::runProgram({kReferencePython, oracleScript().string(), input.string()});
    fs::remove_all(dir);
    if (!out) throw std::runtime_error("reference renderer failed (is python3-jinja2 installed?)");
    std::vector<ReferenceResult> results;
    for (const auto& r : nlohmann::json::parse(*out)) {
        ReferenceResult result;
        if (r.contains("output"))
            result.output = r["output"].get<std::string>();
        else
            result.error = r["error"].get<std::string>();
        results.push_back(std::move(result));
    }
    return results;
}

// Where scripts/test-assets.sh installs the npm packages with real tokenizer configs.
inline std::filesystem::path testAssetsDir() {
    if (const char* d = std::getenv("VELMARIN_TEST_ASSETS"); d && *d) return d;
    if (const char* d = std::getenv("XDG_CACHE_HOME"); d && *d)
        return std::filesystem::path(d) / "velmarin-test-assets";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".cache/velmarin-test-assets";
}

// The chat_template of a tokenizer_config.json, or nothing when the file is missing.
inline std::optional<std::string> chatTemplateFrom(const std::filesystem::path& tokenizerConfig) {
    std::ifstream in(tokenizerConfig);
    if (!in) return std::nullopt;
    auto config = nlohmann::json::parse(in);
    if (!config.contains("chat_template") || !config["chat_template"].is_string()) return std::nullopt;
    return config["chat_template"].get<std::string>();
}

} // namespace corvel::lm::testing
