/*
 * Counts the waits the wait listener reports while the button's handler runs, and meanwhile a 5 ms
 * timer checks the next stage's predicate whenever the handler processes events. On reaching a
 * stage it records the wait number and whether the override cursor is the wait cursor, asks for a
 * repaint, and presses the button again by mouse and space key. The event filter marks that stage
 * painted if the window paints during the same wait. Stages are found strictly in order.
 */
#include "wait_probe.h"

#include "gui_wait.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

namespace naxtest {

WaitProbe::WaitProbe(QWidget* window, QAbstractButton* button, const QList<std::function<bool()>>& reached)
    : m_window(window), m_button(button)
{
    for (const auto& r : reached) stages.append(Stage{r});
    if (m_window) m_window->installEventFilter(this);
    m_listener = nax::gui::addWaitListener([this](bool waiting) {
        m_waiting = waiting;
        // Only waits begun inside the handler count, so the first one makes m_waits 1 and
        // Stage::wait numbers from 1.
        if (waiting && m_inHandler) ++m_waits;
    });
}

// The listener lambda captures this, so it must be unregistered before the probe dies.
WaitProbe::~WaitProbe() { nax::gui::removeWaitListener(m_listener); }

void WaitProbe::click()
{
    // Fires only when the handler lets events run, as in its waits.
    QTimer timer;
    timer.setInterval(5);
    connect(&timer, &QTimer::timeout, this, [this] { poll(); });
    timer.start();
    m_inHandler = true;
    m_button->click();
    m_inHandler = false;
    timer.stop();
    // whatever the presses left behind has its chance to arrive now
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

void WaitProbe::poll()
{
    // Timeouts outside a wait, or after every stage is found, do nothing.
    if (!m_inHandler || !m_waiting || m_next >= stages.size()) return;
    Stage& s = stages[m_next];
    if (!s.reached()) return;
    s.inside = true;
    // Remembered so eventFilter credits only a paint within this same wait.
    s.wait = m_waits;
    const QCursor* c = QGuiApplication::overrideCursor();
    s.waitCursor = c && c->shape() == Qt::WaitCursor;
    ++m_next;
    if (m_window) m_window->update();
    pressAgain();
}

void WaitProbe::pressAgain()
{
    if (!m_button) return;
    const QPointF at = QRectF(m_button->rect()).center();
    const QPointF global = m_button->mapToGlobal(at);
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
        QCoreApplication::postEvent(m_button, new QMouseEvent(t, at, global, Qt::LeftButton,
                                                              t == QEvent::MouseButtonPress ? Qt::LeftButton
                                                                                            : Qt::NoButton,
                                                              Qt::NoModifier));
    for (QEvent::Type t : {QEvent::KeyPress, QEvent::KeyRelease})
        QCoreApplication::postEvent(m_button, new QKeyEvent(t, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" ")));
    // delivered now, while the action still waits
    QCoreApplication::sendPostedEvents();
}

bool WaitProbe::eventFilter(QObject* watched, QEvent* event)
{
    // drawn while the request is under way, not once the answer is in
    if (watched == m_window && event->type() == QEvent::Paint && m_waiting && m_next > 0
        && stages[m_next - 1].wait == m_waits)
        stages[m_next - 1].painted = true;
    // Paints pass through untouched; the filter only observes.
    return false;
}

::testing::AssertionResult waitedDrawing(const WaitProbe::Stage& stage)
{
    // The conditions are checked in order and the first one missing is reported.
    if (!stage.inside) return ::testing::AssertionFailure() << "the request was not seen while the action waited";
    if (!stage.waitCursor) return ::testing::AssertionFailure() << "no wait cursor while the action waited";
    if (!stage.painted) return ::testing::AssertionFailure() << "the window was not drawn while the action waited";
    return ::testing::AssertionSuccess();
}

}  // namespace naxtest
