#include "QtMainQueue.hpp"

#include "Support/Log.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <cmath>
#include <exception>

namespace corvel {

namespace {
std::function<void()> guarded(std::function<void()> work, CancellationToken token) {
    return [work = std::move(work), token] {
        if (token->isCancelled()) return;
        try {
            work();
        } catch (const std::exception& e) {
            clog(std::string("main queue: work threw: ") + e.what());
        } catch (...) {
            clog("main queue: work threw");
        }
    };
}
} // namespace

WorkHandle QtMainQueue::post(std::function<void()> work) { return postAfter(0, std::move(work)); }

WorkHandle QtMainQueue::postAfter(double seconds, std::function<void()> work) {
    auto token = makeCancellationToken();
    const int ms = seconds <= 0 ? 0 : static_cast<int>(std::ceil(seconds * 1000));
    auto run = guarded(std::move(work), token);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return WorkHandle(token);
    // Hop to the GUI thread first; the timer is created there.
    QMetaObject::invokeMethod(
        app,
        [app, ms, run = std::move(run)]() mutable {
            if (ms == 0) run();
            else QTimer::singleShot(ms, Qt::PreciseTimer, app, std::move(run));
        },
        Qt::QueuedConnection);
    return WorkHandle(token);
}

} // namespace corvel
