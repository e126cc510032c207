// Blocking jobs away from the window thread: where they run, what comes back
// from them, and what the operator does while they run.

#include "fake_ui.h"
#include "gui_wait.h"

#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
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

// A pause's one way out, with input delivered as a window system delivers it:
// to the top-level window, which hands it to the widget under the pointer.
TEST(GuiWait, APauseEndsOnEscapeOrALeftClickOnItsButtonAndDropsTheRest)
{
    naxtest::ensureApplication("test_platform");
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* other = new QPushButton("Alta actiune", &window);
    auto* cancel = new QPushButton("Anuleaza", &window);
    layout->addWidget(other);
    layout->addWidget(cancel);
    QWidget second;
    auto* elsewhere = new QPushButton("Alta fereastra", &second);
    for (QWidget* w : {&second, &window}) {
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    }
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    other->setFocus();
    int clicked = 0;
    for (QPushButton* b : {other, elsewhere}) QObject::connect(b, &QPushButton::clicked, [&] { ++clicked; });

    const auto at = [](QWidget* w, QPoint p) { return w->mapTo(w->window(), p); };
    const auto mid = [&](QWidget* w) { return at(w, w->rect().center()); };
    QWindow* win = window.windowHandle();
    const struct {
        const char* what;
        std::function<void()> input;
        bool endsIt;
    } cases[] = {
        {"left click on its button", [&] { QTest::mouseClick(win, Qt::LeftButton, {}, mid(cancel)); }, true},
        {"left click on its button's edge", [&] { QTest::mouseClick(win, Qt::LeftButton, {}, at(cancel, {1, 1})); }, true},
        {"Escape", [&] { QTest::keyClick(win, Qt::Key_Escape); }, true},
        {"right click on its button", [&] { QTest::mouseClick(win, Qt::RightButton, {}, mid(cancel)); }, false},
        {"middle click on its button", [&] { QTest::mouseClick(win, Qt::MiddleButton, {}, mid(cancel)); }, false},
        {"left click on another button", [&] { QTest::mouseClick(win, Qt::LeftButton, {}, mid(other)); }, false},
        {"left click on the window beside the buttons", [&] { QTest::mouseClick(win, Qt::LeftButton, {}, {1, 1}); }, false},
        {"left click on a button of another window",
         [&] { QTest::mouseClick(second.windowHandle(), Qt::LeftButton, {}, mid(elsewhere)); }, false},
        {"Space on the focused button", [&] { QTest::keyClick(win, Qt::Key_Space); }, false},
        {"Enter", [&] { QTest::keyClick(win, Qt::Key_Return); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTimer::singleShot(0, c.input);
        // a pause that ran its length, against one the operator ended
        EXPECT_EQ(nax::gui::pause(c.endsIt ? 20000 : 300, cancel, {}), !c.endsIt);
        EXPECT_EQ(clicked, 0);
        EXPECT_FALSE(nax::gui::isPausing());
    }
    // the same input outside a pause reaches the buttons
    QTest::keyClick(win, Qt::Key_Space);
    EXPECT_EQ(clicked, 1);
    QTest::mouseClick(second.windowHandle(), Qt::LeftButton, {}, mid(elsewhere));
    EXPECT_EQ(clicked, 2);
}
