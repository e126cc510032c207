#include "gui_wait.h"

#include <QCoreApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace nax::gui {
namespace {

bool isOperatorInput(const QEvent* e)
{
    switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:  // with a button held it drags a selection
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    case QEvent::Close:
        // a window's close comes through the window system, the program's
        // own close() as well: either waits for the next action
        return e->spontaneous();
    default:
        return false;
    }
}

// Drops the operator's input for the length of a wait. Held for later it
// would reach the screen after the action it interrupted: a second click on
// the button that started it would run the action again, keys would answer
// a question not yet seen. A box that opens during the wait (an error
// shown by an event handler) takes its answer: the wait cannot end before it.
class InputDrop : public QObject {
public:
    InputDrop() : m_modal(QGuiApplication::modalWindow()) {}
    // A pause's way out: Escape anywhere, or a left press on this button,
    // ends it; everything else is dropped as in any wait.
    void allowCancel(QWidget* cancel, std::function<void()> onCancel)
    {
        m_cancel = cancel;
        m_onCancel = std::move(onCancel);
    }

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (!isOperatorInput(e) || QGuiApplication::modalWindow() != m_modal) return false;
        if (m_onCancel && isWayOut(o, e)) {
            m_onCancel();
            e->accept();
            return true;
        }
        if (e->type() == QEvent::Close) e->ignore();  // the window stays open
        else e->accept();  // taken: goes to no parent, sets off no shortcut
        return true;
    }

private:
    bool isWayOut(QObject* o, const QEvent* e) const
    {
        if (e->type() == QEvent::KeyPress)
            return static_cast<const QKeyEvent*>(e)->key() == Qt::Key_Escape;
        // the press is enough: its release, and a click, would be dropped
        if (!m_cancel || e->type() != QEvent::MouseButtonPress) return false;
        const auto* press = static_cast<const QMouseEvent*>(e);
        if (press->button() != Qt::LeftButton || !m_cancel->isVisible() || !m_cancel->isEnabled()) return false;
        if (o == m_cancel) return true;
        // A window system delivers the press to the top-level window, which
        // would hand it to the widget under the pointer: taken there, before
        // the window has seen it, nothing of it stays behind (focus, a widget
        // left holding the mouse).
        auto* window = qobject_cast<QWindow*>(o);
        return window && cancelAt(window, press->position().toPoint());
    }

    // Whether `window` hands a press at `pos` to the button.
    bool cancelAt(const QWindow* window, const QPoint& pos) const
    {
        QWidget* grabber = QWidget::mouseGrabber();
        if (grabber && grabber != m_cancel) return false;
        for (QWidget* host = m_cancel; host; host = host->parentWidget()) {
            if (host->windowHandle() != window) continue;
            if (host == m_cancel) return m_cancel->rect().contains(pos);
            const QWidget* hit = host->childAt(pos);
            return hit && (hit == m_cancel || m_cancel->isAncestorOf(hit));
        }
        return false;
    }

    QPointer<QWindow> m_modal;
    QPointer<QWidget> m_cancel;
    std::function<void()> m_onCancel;
};

struct Job {
    const std::function<void()>* fn = nullptr;
    std::atomic<bool> done{false};
    std::exception_ptr error;
};

thread_local Job* tJob = nullptr;  // on a worker: the job it runs

// Receives the wake-ups and requests of the jobs on the window thread; kept
// to the end, so a worker may still post to it when the wait has returned.
QObject* waker()
{
    static QObject* w = new QObject;
    return w;
}

// A thread that runs jobs, kept from one wait to the next: starting a thread
// costs more than a request over the loopback. A wait that starts inside
// another takes a second one.
class Worker {
public:
    // an idle worker, or a new one; throws std::system_error when no thread can be had
    static Worker* take()
    {
        {
            std::lock_guard<std::mutex> lock(idleMutex());
            if (!idle().empty()) {
                Worker* w = idle().back();
                idle().pop_back();
                return w;
            }
        }
        return new Worker;  // lives to the end of the process, like its thread
    }

    void run(Job* job)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_job = job;
        }
        // after the unlock: woken under the lock, the worker would block on
        // the mutex and need a second wake-up
        m_ready.notify_one();
    }

private:
    Worker() { std::thread([this] { loop(); }).detach(); }

    static std::mutex& idleMutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<Worker*>& idle()
    {
        static auto* v = new std::vector<Worker*>;
        return *v;
    }

    void loop()
    {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_ready.wait(lock, [this] { return m_job != nullptr; });
                job = std::exchange(m_job, nullptr);
            }
            tJob = job;
            try {
                (*job->fn)();
            } catch (...) {
                job->error = std::current_exception();
            }
            tJob = nullptr;
            {
                std::lock_guard<std::mutex> lock(idleMutex());
                idle().push_back(this);
            }
            // done first, as the loop looks at it after each wake-up; the
            // job's frame may be gone from then on
            job->done.store(true);
            QMetaObject::invokeMethod(waker(), [] {}, Qt::QueuedConnection);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    Job* m_job = nullptr;
};

std::atomic<int> gDepth{0};
int gPauses = 0;  // on the GUI thread only
int gNextListener = 0;

std::map<int, WaitListener>& listeners()
{
    static std::map<int, WaitListener> m;
    return m;
}

void tell(bool waiting)
{
    const auto copy = listeners();  // a listener may remove itself
    for (const auto& [id, listener] : copy) {
        try {
            listener(waiting);
        } catch (...) {
        }
    }
}

class WaitScope {
public:
    explicit WaitScope(QGuiApplication* app, QWidget* cancel = nullptr, std::function<void()> onCancel = {})
        : m_app(app)
    {
        if (onCancel) m_drop.allowCancel(cancel, std::move(onCancel));
        m_app->installEventFilter(&m_drop);
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        if (gDepth++ == 0) tell(true);
    }
    ~WaitScope()
    {
        if (--gDepth == 0) tell(false);
        QGuiApplication::restoreOverrideCursor();
        m_app->removeEventFilter(&m_drop);
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

private:
    QGuiApplication* m_app;
    InputDrop m_drop;
};

}  // namespace

void runOffGuiThread(const std::function<void()>& job)
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app || QThread::currentThread() != app->thread()) {
        job();
        return;
    }

    Job state;
    state.fn = &job;
    waker();  // made on this thread
    std::exception_ptr loopError;
    {
        const WaitScope scope(app);
        try {
            Worker::take()->run(&state);
        } catch (const std::system_error&) {
            job();  // no thread to be had: the window waits as it used to
            return;
        }
        while (!state.done.load()) {
            try {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            } catch (...) {
                // the job still holds this frame: wait for it, then report
                if (!loopError) loopError = std::current_exception();
            }
        }
    }
    if (state.error) std::rethrow_exception(state.error);
    if (loopError) std::rethrow_exception(loopError);
}

void onWaitingThread(const std::function<void()>& fn)
{
    Job* job = tJob;
    if (!job) {
        fn();
        return;
    }
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        waker(),
        [&] {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error) std::rethrow_exception(error);
}

bool pause(int ms, QWidget* cancel, const std::function<void(int secondsLeft)>& tick)
{
    QElapsedTimer clock;
    clock.start();
    const auto secondsLeft = [&] { return int((qMax<qint64>(0, ms - clock.elapsed()) + 999) / 1000); };
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app || QThread::currentThread() != app->thread()) {
        if (tick) tick(secondsLeft());
        QThread::msleep(ulong(qMax(0, ms)));
        return true;
    }
    bool cancelled = false;
    ++gPauses;
    struct Count {
        ~Count() { --gPauses; }
    } count;
    const WaitScope scope(app, cancel, [&] { cancelled = true; });
    if (tick) tick(secondsLeft());
    // wakes the loop at each second and at the end
    QTimer beat;
    beat.setInterval(200);
    int shown = secondsLeft();
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const int left = secondsLeft();
        if (left != shown && tick) tick(left);
        shown = left;
    });
    beat.start();
    std::exception_ptr loopError;
    while (!cancelled && clock.elapsed() < ms) {
        try {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        } catch (...) {
            // as in a request's wait: the first one, once the pause is over
            if (!loopError) loopError = std::current_exception();
        }
    }
    if (loopError) std::rethrow_exception(loopError);
    return !cancelled;
}

bool isWaiting() { return gDepth.load() > 0; }

bool isPausing() { return gPauses > 0; }

int addWaitListener(WaitListener listener)
{
    const int id = ++gNextListener;
    listeners().emplace(id, std::move(listener));
    return id;
}

void removeWaitListener(int id) { listeners().erase(id); }

}  // namespace nax::gui
