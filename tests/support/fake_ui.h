#pragma once
// A stand-in for the UI services in tests: nobody clicks, nothing is shown.
// It records every box, file dialog and shell open, answers questions and
// file dialogs from queues, and counts the yields to the event loop.
// Constructing one installs it; destroying it restores what was installed before.

#include "nax_ui.h"

#include <QList>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace naxtest {

class FakeUi : public nax::ui::Dialogs, public nax::ui::Shell, public nax::ui::EventLoop {
public:
    using Button = nax::ui::Button;
    using ShowMode = nax::ui::ShowMode;

    FakeUi();
    ~FakeUi() override;
    FakeUi(const FakeUi&) = delete;
    FakeUi& operator=(const FakeUi&) = delete;

    // --- what was shown, in order
    struct Question {
        QString text;
        QList<Button> buttons;
        Button defaultButton = Button::Cancel;
        Button answer = Button::Cancel;
    };
    struct FileDialog {
        QString kind;  // "save", "open", "folder"
        QString title, initialPath, filter, defaultSuffix;
        QString answer;  // empty: cancelled
    };
    struct ShellOpen {
        QString target;
        ShowMode mode = ShowMode::Normal;
        QString verb;
    };
    QStringList errors;      // texts handed to the error box, as given
    QStringList messages;    // texts of the plain message boxes
    QList<Question> questions;
    QList<FileDialog> fileDialogs;
    QList<ShellOpen> shellOpens;
    QStringList log;         // every box in order: "error: ...", "message: ...", "question: ..."
    int yields = 0;

    // --- how to answer
    // Answers to questions, taken in order. When the queue is empty the question
    // counts as unexpected: the test fails and the answer is the Escape button.
    QQueue<Button> answers;
    // Paths for the file dialogs, taken in order; an empty string (or an empty
    // queue) means the operator cancelled.
    QQueue<QString> files;
    bool shellResult = true;          // what open() returns
    bool processEventsOnYield = true; // let the real event loop run on yield()

    // Hooks run when the box or the yield happens (act like the operator).
    std::function<void(const QString&)> onError;
    std::function<void(const QString&)> onMessage;
    std::function<Button(const Question&)> onQuestion;  // overrides the queue when set
    std::function<void(int yieldNumber)> onYield;

    QString lastError() const { return errors.isEmpty() ? QString() : errors.last(); }
    void clear();  // forgets what was recorded (not the queued answers or hooks)

    // nax::ui::Dialogs
    void error(QWidget* parent, const QString& text) override;
    void message(QWidget* parent, const QString& text) override;
    Button question(QWidget* parent, const QString& text, const QList<Button>& buttons,
                    Button defaultButton) override;
    QString saveFile(QWidget* parent, const QString& title, const QString& initialPath,
                     const QString& filter, const QString& defaultSuffix) override;
    QString openFile(QWidget* parent, const QString& title, const QString& initialPath,
                     const QString& filter) override;
    QString pickFolder(QWidget* parent, const QString& title, const QString& initialPath) override;
    // nax::ui::Shell
    bool open(const QString& fileOrUrl, ShowMode mode, const QString& verb) override;
    // nax::ui::EventLoop
    void yield() override;

private:
    QString nextFile(FileDialog fd);

    nax::ui::Dialogs* m_prevDialogs;
    nax::ui::Shell* m_prevShell;
    nax::ui::EventLoop* m_prevLoop;
};

// The desktop's own shell in force, with a stand-in for xdg-open first on PATH
// that notes its argument and ends with the given shell code (an "exit 3", or
// a "kill -KILL $$"). Destroying it restores PATH and the shell before it.
class FakeXdgOpen {
public:
    explicit FakeXdgOpen(const QByteArray& ending);
    ~FakeXdgOpen();
    FakeXdgOpen(const FakeXdgOpen&) = delete;
    FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;

    void setEnding(const QByteArray& ending);
    // The folder of the script, where it notes what it was given.
    QString folder() const { return m_bin.path(); }
    // The arguments it was started with, in order.
    QStringList opened() const;
    // Lets the event loop run until every open the shell started has ended
    // and been told; false when that takes longer than a minute.
    static bool waitForOpens();

private:
    QTemporaryDir m_bin;
    QByteArray m_path;
    nax::ui::Shell* m_prevShell;
};

// The widget application the screens need, made once per test program.
void ensureApplication(const char* name);

}  // namespace naxtest
