// The one QApplication of the PlatformQt tests, on the offscreen platform.
#pragma once

#include <QApplication>

namespace corvel::testing {

inline QApplication& offscreenApplication() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "PlatformQtTests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

} // namespace corvel::testing
