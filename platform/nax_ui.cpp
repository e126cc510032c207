#include "nax_ui.h"

#include "nax_ui_desktop.h"

namespace nax::ui {
namespace {

Dialogs* g_dialogs = nullptr;
Shell* g_shell = nullptr;
EventLoop* g_eventLoop = nullptr;

// The desktop services stand in until someone installs others, so a caller
// never finds the slot empty.
DesktopDialogs& defaultDialogs()
{
    static DesktopDialogs d;
    return d;
}

DesktopShell& defaultShell()
{
    static DesktopShell s;
    return s;
}

DesktopEventLoop& defaultEventLoop()
{
    static DesktopEventLoop e;
    return e;
}

}  // namespace

Dialogs& dialogs() { return g_dialogs ? *g_dialogs : defaultDialogs(); }
Shell& shell() { return g_shell ? *g_shell : defaultShell(); }
EventLoop& eventLoop() { return g_eventLoop ? *g_eventLoop : defaultEventLoop(); }

void setDialogs(Dialogs* d) { g_dialogs = d; }
void setShell(Shell* s) { g_shell = s; }
void setEventLoop(EventLoop* e) { g_eventLoop = e; }

}  // namespace nax::ui
