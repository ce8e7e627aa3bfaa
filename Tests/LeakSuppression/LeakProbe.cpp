// A program that leaks on purpose, for the test of the leak checker's suppressions: "own" leaks
// memory this program allocates inside a callback of the Qt event loop, "system" leaks memory that
// the font configuration library allocates, "none" leaks nothing.
#include <QCoreApplication>
#include <QTimer>
#include <fontconfig/fontconfig.h>

#include <string>

namespace {
// Written and then cleared, so the allocation happens and nothing points at it afterwards.
void* volatile sink = nullptr;
} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "none";
    QCoreApplication app(argc, argv);
    QTimer::singleShot(0, &app, [&] {
        if (mode == "own") sink = new char[48];
        if (mode == "system") sink = FcPatternCreate();
        sink = nullptr;
        QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}
