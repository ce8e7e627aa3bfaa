// Per-keystroke text work of the prompt builder and the opaque-token test on a long document:
// the window of the text before the caret, next to a plain segmentation of the whole text.
#include "CoreModel/TextContext.hpp"
#include "Prediction/OpaqueToken.hpp"
#include "Prediction/PromptBuilder.hpp"
#include "Support/Text.hpp"

#include <benchmark/benchmark.h>

namespace {

// About `paragraphs` short paragraphs of mixed text, ending in the middle of a sentence.
std::string document(int paragraphs) {
    std::string s;
    for (int i = 0; i < paragraphs; ++i)
        s +=
            "Caf\xC3\xA9 cr\xC3\xA8me \xF0\x9F\x98\x80 and more words. Then another sentence follows here.\n";
    return s + "And the user is typing this";
}

void BM_WindowOfLongDocument(benchmark::State& state) {
    const std::string text = document(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(corvel::PromptBuilder::window(text, 1200, 200));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_WindowOfLongDocument)->Arg(20)->Arg(2000);

// What the window would cost if it segmented the whole text every time.
void BM_SegmentWholeDocument(benchmark::State& state) {
    const std::string text = document(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(corvel::text::graphemeBoundaries(text));
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_SegmentWholeDocument)->Arg(20)->Arg(2000);

void BM_CaretIsInsideLongDocument(benchmark::State& state) {
    const std::string text = document(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(corvel::OpaqueToken::caretIsInside(text));
}
BENCHMARK(BM_CaretIsInsideLongDocument)->Arg(20)->Arg(2000);

// --- One mebibyte fields: every per-keystroke step must cost what its window costs -------------

enum Shape { paragraphs = 0, oneLine = 1, oneRun = 2, wideScript = 3 };

// 1 MiB of text in one of four shapes: paragraphs with line feeds, one line with spaces but no
// line feed, one run without any white space (a pasted blob), and one line of a script whose
// characters take three bytes each.
std::string mebibyte(int shape) {
    const std::string unit = shape == paragraphs  ? "Caf\xC3\xA9 cr\xC3\xA8me and more words. Another one.\n"
                             : shape == oneLine   ? "Caf\xC3\xA9 cr\xC3\xA8me and more words. Another one. "
                             : shape == oneRun    ? "Caf\xC3\xA9-cr\xC3\xA8me_and.more/words"
                                                  : "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87 ";
    std::string s;
    s.reserve((1u << 20) + unit.size());
    while (s.size() < (1u << 20)) s += unit;
    return s;
}

const char* shapeName(int shape) {
    static const char* names[] = {"paragraphs", "one line", "one run", "wide script"};
    return names[shape];
}

corvel::TextContext contextAt(std::string text, int64_t caretUtf16) {
    return corvel::TextContext(std::move(text), caretUtf16, std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt,
                               std::nullopt, true, false, std::nullopt, corvel::FieldKind::prose, std::nullopt);
}

// The snapshot of a field with the caret at its end (range 1 = 0) or in its middle (1).
void BM_TextContextOfMebibyteField(benchmark::State& state) {
    const std::string text = mebibyte(static_cast<int>(state.range(0)));
    const int64_t length = static_cast<int64_t>(corvel::text::utf16Length(text));
    const int64_t caret = state.range(1) == 0 ? length : length / 2;
    for (auto _ : state) {
        // The field's text arrives as a fresh string the snapshot takes over; making it is the
        // reader's cost, not this step's.
        state.PauseTiming();
        std::string fresh = text;
        state.ResumeTiming();
        benchmark::DoNotOptimize(contextAt(std::move(fresh), caret));
    }
    state.SetLabel(std::string(shapeName(static_cast<int>(state.range(0)))) + (state.range(1) ? ", caret mid" : ", caret end"));
}
BENCHMARK(BM_TextContextOfMebibyteField)
    ->ArgsProduct({{paragraphs, oneLine, oneRun, wideScript}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The part of the snapshot that reads the text before the caret: its UTF-16 caret offset as a
// byte offset (the caret at the end).
void BM_CaretByteOffsetOfMebibyteField(benchmark::State& state) {
    const std::string text = mebibyte(static_cast<int>(state.range(0)));
    const int64_t length = static_cast<int64_t>(corvel::text::utf16Length(text));
    for (auto _ : state) benchmark::DoNotOptimize(corvel::text::byteOffsetForUtf16(text, length));
    state.SetLabel(shapeName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_CaretByteOffsetOfMebibyteField)->DenseRange(paragraphs, wideScript)->Unit(benchmark::kMicrosecond);

// Only copying the text, as the snapshot must: the floor under the step above.
void BM_CopyMebibyte(benchmark::State& state) {
    const std::string text = mebibyte(oneLine);
    for (auto _ : state) {
        std::string copy = text;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyMebibyte)->Unit(benchmark::kMicrosecond);

void BM_WindowOfMebibyteField(benchmark::State& state) {
    const std::string text = mebibyte(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(corvel::PromptBuilder::window(text, 1200, 200));
    state.SetLabel(shapeName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_WindowOfMebibyteField)->DenseRange(paragraphs, wideScript)->Unit(benchmark::kMicrosecond);

void BM_CaretIsInsideMebibyteField(benchmark::State& state) {
    const std::string text = mebibyte(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(corvel::OpaqueToken::caretIsInside(text));
    state.SetLabel(shapeName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_CaretIsInsideMebibyteField)->DenseRange(paragraphs, wideScript)->Unit(benchmark::kMicrosecond);

// The reference a per-document step would pay: segmenting the whole field once.
void BM_SegmentMebibyteField(benchmark::State& state) {
    const std::string text = mebibyte(oneLine);
    for (auto _ : state) benchmark::DoNotOptimize(corvel::text::graphemeBoundaries(text));
}
BENCHMARK(BM_SegmentMebibyteField)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
