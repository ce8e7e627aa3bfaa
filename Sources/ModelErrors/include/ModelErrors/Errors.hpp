// The one error family of model folders, shared by the runtime, the tokenizer and the chat
// template engine: what() is the user-facing description.
#pragma once

#include <stdexcept>
#include <string>

namespace corvel::lm {

class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A model folder file (config, weights, tokenizer) that is malformed or inconsistent.
class FormatError : public ModelError {
public:
    using ModelError::ModelError;
};

} // namespace corvel::lm
