// The replacement probe against a text view of our own. Qt answers accessibility requests for
// the view on the main thread, so the probe's own requests, which wait for those answers, run on
// a worker thread with a desktop of their own; everything that touches the view is handed to the
// main thread and waited for.
#include "ReplaceProbeWindow.hpp"

#include "DeveloperModes/ReplaceProbe.hpp"
#include "PlatformLinux/AtspiDesktop.hpp"

#include <QApplication>
#include <QMetaObject>
#include <QPlainTextEdit>

#include <chrono>
#include <thread>
#include <unistd.h>

namespace corvel {

namespace {

class QtProbeTextView final : public ProbeTextView {
  public:
    explicit QtProbeTextView(QPlainTextEdit& view) : view_(view) {}

    void present(const std::string& text) override {
        onMainThread([&] {
            view_.setPlainText(QString::fromStdString(text));
            view_.show();
            view_.raise();
            view_.activateWindow();
            view_.setFocus(Qt::OtherFocusReason);
        });
    }
    void setText(const std::string& text) override {
        onMainThread([&] { view_.setPlainText(QString::fromStdString(text)); });
    }
    std::string text() override {
        std::string out;
        onMainThread([&] { out = view_.toPlainText().toStdString(); });
        return out;
    }
    // The main thread's event loop runs meanwhile; the worker only waits.
    void runLoop(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    int32_t processID() override { return static_cast<int32_t>(::getpid()); }

  private:
    template <typename F> void onMainThread(F&& work) {
        QMetaObject::invokeMethod(&view_, std::forward<F>(work), Qt::BlockingQueuedConnection);
    }
    QPlainTextEdit& view_;
};

} // namespace

int runReplaceProbeOnDesktop(const CommandLine& commandLine, ModeStreams& streams, int argc, char** argv) {
    QApplication app(argc, argv);
    QPlainTextEdit view;
    view.setWindowTitle("Velmarin replacement probe");
    view.setGeometry(200, 200, 400, 80);
    QtProbeTextView probeView(view);
    int code = 1;
    std::thread worker([&] {
        {
            AtspiDesktop::Options options;
            options.answerOwnElements = true;
            options.pumpFromMainLoop = false;
            // Our own view answers from this process's event loop; allow it a generous second.
            options.defaultTimeoutSeconds = 1.0;
            AtspiDesktop desktop(options);
            code = runReplaceProbeMode(commandLine, streams, desktop, probeView);
        }
        QMetaObject::invokeMethod(
            &app, [] { QApplication::quit(); }, Qt::QueuedConnection);
    });
    QApplication::exec();
    worker.join();
    return code;
}

} // namespace corvel
