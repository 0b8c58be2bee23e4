#pragma once
// The one QApplication of a test process, on the off-screen platform (header only: the suites that use
// it link Qt Widgets). Never deleted: Qt crashes when it goes among the static destructors.

#include <QApplication>

#include <cstdlib>

namespace testsupport {

inline QApplication& OffscreenApp() {
    static int argc = 1;
    static char name[] = "vandrel_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

} // namespace testsupport
