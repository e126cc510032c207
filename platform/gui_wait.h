#pragma once
// Blocking work (a network exchange) run away from the GUI thread, which
// waits for it in a local loop: every window keeps drawing, timers and posted
// events run, and the wait cursor shows. The operator's clicks, keys, wheel
// turns and window-close requests made meanwhile are dropped, not kept for
// later: no action starts inside the one under way, and none runs again after
// it for a click made while it waited.
//
//   nax::gui::runOffGuiThread([&] { rc = curl_easy_perform(handle); });
//
// Without a QGuiApplication, or when called off its thread, the job runs
// inline. A job must not touch widgets or database connections; what it must
// ask of the GUI thread (a certificate choice that queries the database) goes
// through onWaitingThread().

#include <functional>

class QWidget;

namespace nax::gui {

// Runs job and returns when it has ended; an exception it throws is thrown here.
void runOffGuiThread(const std::function<void()>& job);

// Inside a job of runOffGuiThread: runs fn on the thread that waits for the
// job and returns when fn has ended, throwing what fn threw. Anywhere else fn
// simply runs.
void onWaitingThread(const std::function<void()>& fn);

// A pause of the GUI thread for ms milliseconds (the authority's call limit)
// that behaves like the wait for a job: windows draw, the wait cursor shows,
// input is dropped. Its one way out is accepted: the Escape key, or a left
// click on the button `cancel` (when given), whether it comes to the button's
// window, as from a window system, or to the button itself. tick is told the
// whole seconds left at the start and then about once a second. Returns false
// when the operator ended it.
bool pause(int ms, QWidget* cancel, const std::function<void(int secondsLeft)>& tick);

// True while the GUI thread waits for a job or pauses.
bool isWaiting();
// True while the GUI thread pauses (pause()).
bool isPausing();

// Told on the GUI thread when a wait begins (true) and when it ends (false);
// nested waits count as one.
using WaitListener = std::function<void(bool waiting)>;
int addWaitListener(WaitListener listener);
void removeWaitListener(int id);

}  // namespace nax::gui
