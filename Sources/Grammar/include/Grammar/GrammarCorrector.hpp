// The contract of a sentence proofreader: the grammar checker holds one and asks it for each
// sentence it checks. The model runner is the implementation the app uses.
#pragma once

#include "Grammar/GrammarLanguage.hpp"
#include "Support/MainQueue.hpp"

#include <functional>
#include <optional>
#include <string>

namespace corvel {

class GrammarCorrector {
  public:
    // The whole sentence as the proofreader would write it, or nothing when it gave no answer
    // (callers treat nothing as "no result", never as "no mistakes", and do not cache it).
    using Answer = std::function<void(std::optional<std::string> corrected)>;

    virtual ~GrammarCorrector() = default;

    // Returns at once; `answer` is called exactly once, later, from whichever thread the
    // proofreader finishes on (it may also be called before correct returns). Never throws:
    // any trouble is answered with nothing. `language` is absent when none could be settled.
    virtual void correct(const std::string& sentence, const std::optional<GrammarLanguage>& language,
                         Answer answer) = 0;
    // The same, for a caller that may call the request off: once `cancellation` is set the
    // answer is nothing. A proofreader that cannot stop early answers as it would anyway.
    virtual void correct(const std::string& sentence, const std::optional<GrammarLanguage>& language,
                         Answer answer, CancellationToken cancellation) {
        (void)cancellation;
        correct(sentence, language, std::move(answer));
    }
};

} // namespace corvel
