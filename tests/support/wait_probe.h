#pragma once
// Acts like an impatient operator while an action waits for a server.
//
//   naxtest::WaitProbe probe(window, button, {[&] { return server saw the request; }});
//   probe.click();  // returns when the button's handler has returned
//   EXPECT_TRUE(naxtest::waitedDrawing(probe.stages[0]));
//
// click() presses the button; while its handler runs, a timer looks every few
// milliseconds for the next stage (a request that the server has received and
// not yet answered, known from the server's own journal) while the handler
// waits. At each stage it asks the window to be drawn, notes the cursor, and
// presses the button again with the mouse and with the space key. The handler
// running again would show in the server's journal.

#include <QList>
#include <QObject>
#include <QPointer>

#include <gtest/gtest.h>

#include <functional>

class QAbstractButton;
class QWidget;

namespace naxtest {

class WaitProbe : public QObject {
public:
    struct Stage {
        std::function<bool()> reached;
        bool inside = false;      // seen while the handler waited for a request
        int wait = 0;             // which of the handler's waits that was, from 1
        bool waitCursor = false;  // the wait cursor was shown then
        bool painted = false;     // the window was drawn after it, in the same wait
    };

    WaitProbe(QWidget* window, QAbstractButton* button, const QList<std::function<bool()>>& stages);
    ~WaitProbe() override;

    void click();
    QList<Stage> stages;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void poll();
    void pressAgain();

    QPointer<QWidget> m_window;
    QPointer<QAbstractButton> m_button;
    bool m_inHandler = false;
    int m_next = 0;  // the stage looked for
    int m_waits = 0;  // waits begun since the press
    bool m_waiting = false;
    int m_listener = 0;
};

// The stage was seen inside a wait, with the wait cursor, and the window drew meanwhile.
::testing::AssertionResult waitedDrawing(const WaitProbe::Stage& stage);

}  // namespace naxtest
