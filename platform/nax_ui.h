#pragma once
// Everything that asks the operator something or hands a file to the desktop
// goes through these services, so tests can answer in place of a person.

#include <QList>
#include <QString>

class QWidget;

namespace nax::ui {

enum class Button { Ok, Yes, No, Cancel };

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The error box (an action stopped).
    virtual void error(QWidget* parent, const QString& text) = 0;
    // A plain message box with OK.
    virtual void message(QWidget* parent, const QString& text) = 0;
    // A question with the given buttons; Escape answers Cancel (or the last button).
    virtual Button question(QWidget* parent, const QString& text, const QList<Button>& buttons,
                            Button defaultButton) = 0;
    // File dialogs; an empty result means the operator cancelled.
    virtual QString saveFile(QWidget* parent, const QString& title, const QString& initialPath,
                             const QString& filter, const QString& defaultSuffix) = 0;
    virtual QString openFile(QWidget* parent, const QString& title, const QString& initialPath,
                             const QString& filter) = 0;
    virtual QString pickFolder(QWidget* parent, const QString& title, const QString& initialPath) = 0;
};

enum class ShowMode { Normal, Hidden };

class Shell {
public:
    virtual ~Shell() = default;
    // Opens a file or a web address with the desktop's handler ("open" verb
    // unless the caller names another), without waiting for the handler.
    // Returns false when nothing could open it; a handler that fails after
    // this returned is said in the error box once it has ended.
    virtual bool open(const QString& fileOrUrl, ShowMode mode = ShowMode::Normal,
                      const QString& verb = QStringLiteral("open")) = 0;
};

class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Lets the message loop run once (long loops on the window thread).
    virtual void yield() = 0;
};

// What the operator reads when nothing on the desktop opens the file or address,
// ending with what to install (xdg-utils when it is missing, else a program
// for the file's kind).
QString openFailureText(const QString& fileOrUrl);
// The same when the desktop's opener (xdg-open) ended without opening it:
// its exit code (1 a request it refused, 2 no such file, 3 no program set
// for the kind, 4 the program failed), or -1 when it did not end by itself,
// detail then saying why.
QString openFailureText(const QString& fileOrUrl, int openerExit, const QString& detail = QString());

// The services in force; the program installs the desktop ones at start-up,
// tests install their own. The setters do not take ownership. shell() shows a
// failed open in the error box itself, whichever shell is installed.
Dialogs& dialogs();
Shell& shell();
// The shell set last (null: the desktop's), for a caller that puts it back later.
Shell* installedShell();
EventLoop& eventLoop();
void setDialogs(Dialogs* d);
void setShell(Shell* s);
void setEventLoop(EventLoop* e);

}  // namespace nax::ui
