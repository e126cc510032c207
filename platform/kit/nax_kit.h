#pragma once
// Screen mechanics shared by every working screen: handlers that end in the
// error box, the confirmation question, viewing copies, the last-file label,
// the log memo, the close guard and the pick list.
// Dialogs, the shell and the message loop are reached only through
// nax::ui (nax_ui.h), so tests answer in place of the operator.

#include "nax_ui.h"

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <type_traits>

class QAbstractButton;
class QLineEdit;

namespace nax::db {
class Query;
}

namespace nax::kit {

class NaxGrid;

// ---- errors

// The text an exception carries (the driver's message for database errors).
QString errorText(const std::exception& e);

// The error box: the stop icon, the application's title, OK; the box itself
// ends a text with a full stop where the rule asks for one.
void showError(QWidget* parent, const QString& text);

// Runs a handler; an exception ends in the error box instead of crossing the
// event loop, and the program goes on. Returns false when the handler threw.
bool runAction(QWidget* parent, const std::function<void()>& handler);

// The slot for every connection of a screen's handler: it runs the handler
// through runAction, so an exception ends in the error box before it can
// unwind through Qt's frames. The handler takes the signal's arguments or none.
//   connect(sender, &Sender::signal, this, guarded(this, [this] { Handler(); }));
namespace detail {
// Its own template, so the branch not taken is never compiled (clang 14
// checks a call in a lambda nested in the generic one as soon as F is known).
template <class F, class... A>
void callHandler(const F& handler, const A&... args)
{
    if constexpr (std::is_invocable_v<const F&, const A&...>)
        handler(args...);
    else
        handler();
}
}  // namespace detail

template <class F>
auto guarded(QWidget* parent, F handler)
{
    return [parent, handler = std::move(handler)](const auto&... args) {
        runAction(parent, [&] { detail::callHandler(handler, args...); });
    };
}

// Connects a button's click to a handler run through runAction.
void onClick(QAbstractButton* button, QWidget* parent, std::function<void()> handler);

// ---- boxes

// The confirmation question: Yes and Cancel, the default the caller names;
// Cancel, Escape and closing the box all answer Cancel. True on Yes.
bool confirm(QWidget* parent, const QString& text, nax::ui::Button defaultButton = nax::ui::Button::Yes);

// The information box: the text and OK; returns when it is closed.
void info(QWidget* parent, const QString& text);

// ---- files

// Turns data into a file name that stays inside its folder: path separators,
// control characters and the characters Windows refuses become "_"; "." and
// ".." become "_".
QString safeFileName(const QString& name);

// The operator's private folder for viewing copies (created on demand, mode 0700);
// throws when it cannot be made or is not ours.
QString viewingFolder();

// Where the file dialogs start: the documents folder when it exists, else the
// home folder (never the process's working folder).
QString documentsFolder();

// The folder a screen's dialog starts in: the one the operator last chose
// there in this run while it still exists, else documentsFolder().
QString startFolder(const QString& lastChosen);

// The file dialog of a screen for a file it is about to write: it starts in
// the folder the operator last chose through the screen's dialogs in this run,
// else in the documents folder, with the proposed name; the folder chosen is
// kept for the next time. Returns the chosen path; empty when cancelled.
enum class FileDialogKind { Open, Save };
QString askFilePath(QWidget* screen, FileDialogKind kind, const QString& title, const QString& proposedName,
                    const QString& filter = QString(), const QString& defaultSuffix = QString());

// Writes a viewing copy: UTF-8 with byte-order mark, the text, then CR LF; an
// existing file of that name is replaced atomically. Returns the full path.
QString writeViewingCopy(const QString& fileName, const QString& text);

// Writes the viewing copy and opens it with the shell, window shown normally;
// whether anything could open it is not checked. Returns the full path.
QString showViewingCopy(const QString& fileName, const QString& text);

// ---- windows

// `frame` placed inside `area`: shrunk to it where larger, then moved in where
// it sticks out; a frame that fits comes back as it was.
QRect fitInside(const QRect& frame, const QRect& area);

// Fits a window, its frame included, to the available area of its screen (no
// panel or dock covers it): see fitInside. A window never shown yet has no
// place of its own (the window manager gives it one at its first showing):
// only its size is fitted, its frame taken as that of the active window. A
// maximized or full-screen window is left to the window manager.
void fitToScreen(QWidget* window);

// Shows a window (from minimized too) fitted to its screen and brings it to
// the front; once it is on screen (placed by the window manager, its frame
// known) it is fitted once more.
void showFitted(QWidget* window);

// ---- controls

// A line editor takes no value longer than its column holds: a key or a paste
// that would make the text longer than `max` characters is refused whole
// (nothing is cut) and the error box names the field and its limit.
void limitLength(QLineEdit* editor, int max, const QString& field);

// The last-file label: underlined, hand cursor, blank at first; a click opens
// the path it shows with the shell, window hidden. A screen that connects to
// clicked() opens the file in its own handler: the label then opens nothing.
class LastFileLabel : public QLabel {
    Q_OBJECT
public:
    explicit LastFileLabel(QWidget* parent = nullptr);
    void setPath(const QString& path) { setText(path); }
    QString path() const { return text(); }

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// A label shown as a link that runs a handler (through runAction) when clicked.
class LinkLabel : public QLabel {
    Q_OBJECT
public:
    explicit LinkLabel(const QString& text, QWidget* parent = nullptr);

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// The log memo: lines appended at the end; the operator may type in it.
class LogMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LogMemo(QWidget* parent = nullptr);
    void appendLine(const QString& line) { appendLines({line}); }
    // as one edit: one layout pass and one scroll for them all
    void appendLines(const QStringList& lines);
    QStringList lines() const;  // those held back included
    void clear();               // those held back too

    // While held (holds nest), appended lines wait and are written together
    // at the release: of a long run of lines only the last screenful is laid
    // out then, the rest when the operator scrolls to it.
    void hold() { ++m_holds; }
    void release();

private:
    void write(const QStringList& lines);

    int m_holds = 0;
    QStringList m_pending;
};

// The close guard: while the query holds a row in edit or insert, closing the
// window is refused with this message in the error box and the change stays.
// The guard lives as long as the window.
void installCloseGuard(QWidget* window, nax::db::Query* query, const QString& message);

// The pick list: a grid and a button "OK" (object name "ButtonOK"), shown
// modally; pick() opens the query the first time and returns true only when
// the operator confirms with OK. Query, filter and current row survive between uses.
class PickList : public QDialog {
    Q_OBJECT
public:
    PickList(NaxGrid* grid, const QString& title, QWidget* parent = nullptr);
    NaxGrid* grid() const { return m_grid; }
    bool pick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    NaxGrid* m_grid;
};

// Disables widgets (the screen's action buttons) for its lifetime and gives each
// back the state it had.
class BusyGuard {
public:
    explicit BusyGuard(const QList<QWidget*>& widgets);
    ~BusyGuard();
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    QList<QPair<QPointer<QWidget>, bool>> m_saved;
};

}  // namespace nax::kit
