// Blocking jobs away from the window thread: where they run, what comes back
// from them, and what the operator does while they run.

#include "fake_ui.h"
#include "gui_wait.h"

#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <QWidget>
#include <QtTest/qtestspontaneevent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using nax::gui::onWaitingThread;
using nax::gui::runOffGuiThread;

namespace {

// A job that runs until the window thread lets it go (or half a minute passed).
void holdUntil(const std::atomic<bool>& go)
{
    for (int i = 0; i < 30000 && !go.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST(GuiWait, JobsRunAwayFromTheWindowThreadAndWhatTheyThrowComesBack)
{
    naxtest::ensureApplication("test_platform");
    QThread* gui = QThread::currentThread();
    QThread* ran = nullptr;
    QThread* asked = nullptr;
    bool waiting = false;
    runOffGuiThread([&] {
        ran = QThread::currentThread();
        onWaitingThread([&] {
            asked = QThread::currentThread();
            waiting = nax::gui::isWaiting();
        });
    });
    EXPECT_NE(ran, gui);
    EXPECT_EQ(asked, gui);
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(nax::gui::isWaiting());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    // the job's failure, and that of what it asked of the window thread
    EXPECT_THROW(runOffGuiThread([] { throw std::runtime_error("job"); }), std::runtime_error);
    std::string seen;
    runOffGuiThread([&] {
        try {
            onWaitingThread([] { throw std::runtime_error("asked"); });
        } catch (const std::runtime_error& e) {
            seen = e.what();
        }
    });
    EXPECT_EQ(seen, "asked");

    // off the window thread there is nothing to keep drawing: it runs where it is
    std::thread other([&] {
        runOffGuiThread([&] { ran = QThread::currentThread(); });
        asked = QThread::currentThread();
    });
    other.join();
    EXPECT_EQ(ran, asked);
}

TEST(GuiWait, AWindowStaysOpenAndABoxOpenedMeanwhileTakesItsAnswer)
{
    naxtest::ensureApplication("test_platform");
    QWidget window;
    window.show();
    std::atomic<bool> go{false};
    int listened = 0;
    const int id = nax::gui::addWaitListener([&](bool) { ++listened; });
    bool answered = false, forced = false;
    QTimer::singleShot(0, [&] {
        QCloseEvent e;
        QSpontaneKeyEvent::setSpontaneous(&e);  // the window's close button
        QCoreApplication::instance()->notify(window.windowHandle(), &e);

        // an error box shown from inside the wait is answered with Escape
        QDialog box;
        QTimer::singleShot(0, &box, [&] {
            for (QEvent::Type t : {QEvent::KeyPress, QEvent::KeyRelease})
                QCoreApplication::postEvent(&box, new QKeyEvent(t, Qt::Key_Escape, Qt::NoModifier));
        });
        QTimer::singleShot(10000, &box, [&] {  // only so that a failure ends
            forced = true;
            box.reject();
        });
        answered = box.exec() == QDialog::Rejected;
        go = true;
    });
    runOffGuiThread([&] { holdUntil(go); });
    nax::gui::removeWaitListener(id);
    EXPECT_TRUE(go.load());
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(answered);
    EXPECT_FALSE(forced);
    EXPECT_EQ(listened, 2);  // begun and ended
}
