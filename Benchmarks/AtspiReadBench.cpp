// One read of the focused field over AT-SPI (text, caret, caret rectangle), the way the reader does
// it at every keystroke, in a GTK editor (Mousepad) and a Qt editor (FeatherPad), on a short text
// and on a 100,000-character document with the caret at its end. Reports p50 and p90 per read.
// Run it on a desktop with those editors open, e.g.:
//   scripts/desktop-session.sh --early-app featherpad --app "mousepad --disable-server" --
//   build/Benchmarks/AtspiReadBench
#include <benchmark/benchmark.h>

#include "PlatformLinux/AtspiDesktop.hpp"
#include "Support/Text.hpp"

#include "DesktopSession.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>

using namespace corvel;
using namespace corvel::testsupport;

namespace {

struct Bench {
    Display* x = nullptr;
    std::unique_ptr<AtspiDesktop> desktop;
    std::map<std::string, pid_t> pids; // by command name
};

Bench* bench() {
    static std::unique_ptr<Bench> b;
    if (b) return b.get();
    b = std::make_unique<Bench>();
    if (!inDesktopSession()) return b.get();
    b->x = XOpenDisplay(nullptr);
    b->desktop = std::make_unique<AtspiDesktop>();
    const char* list = std::getenv("VELMARIN_APP_PIDS");
    for (const std::string& p : text::split(list ? list : "", ' ')) {
        if (p.empty()) continue;
        std::ifstream in("/proc/" + p + "/comm");
        std::string name;
        std::getline(in, name);
        b->pids[name] = static_cast<pid_t>(std::stol(p));
    }
    return b.get();
}

ElementRef focusedField(Bench& b, pid_t pid) {
    waitFor([&] { return !topLevelWindows(b.x, pid).empty(); }, 15);
    auto windows = topLevelWindows(b.x, pid);
    if (windows.empty()) return nullptr;
    focusWindow(b.x, windows.front());
    ElementRef found;
    waitFor(
        [&] {
            ElementRef f = b.desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
            if (!f || f->pid() != pid) return false;
            found = f;
            return true;
        },
        15, [&] { b.desktop->pumpEvents(); });
    return found;
}

std::string document(size_t characters) {
    const std::string line = "The quick brown fox jumps over the lazy dog, and the ghost text follows. ";
    std::string out;
    while (out.size() < characters)
        out += line;
    out.resize(characters);
    return out;
}

void fieldRead(benchmark::State& state, const std::string& editor, size_t characters) {
    Bench* b = bench();
    auto it = b->pids.find(editor);
    if (!b->desktop || it == b->pids.end()) {
        state.SkipWithError("needs the editors on a desktop session (see the file's header)");
        return;
    }
    ElementRef field = focusedField(*b, it->second);
    if (!field) {
        state.SkipWithError("no focused field");
        return;
    }
    const std::string text = document(characters);
    field->setAttribute("AXValue", text);
    const auto length = static_cast<int64_t>(text::utf16Length(text));
    waitFor([&] { return field->attribute("AXNumberOfCharacters").value.number() == length; }, 10,
            [&] { b->desktop->pumpEvents(); });
    field->setAttribute("AXSelectedTextRange", TextRange{length, 0});

    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ElementRef focused = b->desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
        AttributeAnswer value = focused->attribute("AXValue");
        AttributeAnswer caret = focused->attribute("AXSelectedTextRange");
        auto range = caret.value.range().value_or(TextRange{});
        AttributeAnswer box =
            focused->parameterizedAttribute("AXBoundsForRange", TextRange{range.location, 0});
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(box);
        if (!value.value.string() || static_cast<int64_t>(value.value.string()->size()) != length ||
            range.location != length || !box.value.rect()) {
            state.SkipWithError("the read did not give the text, the caret at the end and a rectangle");
            break;
        }
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["p50_ms"] = ms[ms.size() / 2];
        state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    }
}

BENCHMARK_CAPTURE(fieldRead, gtk_short, std::string("mousepad"), 40)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(fieldRead, gtk_100k, std::string("mousepad"), 100000)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(fieldRead, qt_short, std::string("featherpad"), 40)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(fieldRead, qt_100k, std::string("featherpad"), 100000)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
