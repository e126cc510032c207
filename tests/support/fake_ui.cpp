#include "fake_ui.h"

#include <gtest/gtest.h>

#include "nax_ui_desktop.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QTest>

namespace naxtest {

using nax::ui::Button;

FakeUi::FakeUi()
    : m_prevDialogs(&nax::ui::dialogs()), m_prevShell(nax::ui::installedShell()), m_prevLoop(&nax::ui::eventLoop())
{
    nax::ui::setDialogs(this);
    nax::ui::setShell(this);
    nax::ui::setEventLoop(this);
}

FakeUi::~FakeUi()
{
    nax::ui::setDialogs(m_prevDialogs);
    nax::ui::setShell(m_prevShell);
    nax::ui::setEventLoop(m_prevLoop);
}

void FakeUi::clear()
{
    errors.clear();
    messages.clear();
    questions.clear();
    fileDialogs.clear();
    shellOpens.clear();
    log.clear();
    yields = 0;
}

void FakeUi::error(QWidget*, const QString& text)
{
    errors << text;
    log << "error: " + text;
    if (onError) onError(text);
}

void FakeUi::message(QWidget*, const QString& text)
{
    messages << text;
    log << "message: " + text;
    if (onMessage) onMessage(text);
}

Button FakeUi::question(QWidget*, const QString& text, const QList<Button>& buttons, Button defaultButton)
{
    Question q;
    q.text = text;
    q.buttons = buttons;
    q.defaultButton = defaultButton;
    log << "question: " + text;
    if (onQuestion) {
        q.answer = onQuestion(q);
    } else if (!answers.isEmpty()) {
        q.answer = answers.dequeue();
    } else {
        ADD_FAILURE() << "unexpected question: " << text.toStdString();
        // The fallback answer is Cancel when it is offered or no buttons were given, else the last
        // button: buttons {Yes, No} give No.
        q.answer = buttons.contains(Button::Cancel) || buttons.isEmpty() ? Button::Cancel : buttons.last();
    }
    questions << q;
    return q.answer;
}

QString FakeUi::nextFile(FileDialog fd)
{
    // An empty queue yields an empty string, which callers treat as cancelled; the answer is
    // stored in the record before it is returned.
    fd.answer = files.isEmpty() ? QString() : files.dequeue();
    log << fd.kind + " dialog: " + fd.answer;
    fileDialogs << fd;
    return fd.answer;
}

QString FakeUi::saveFile(QWidget*, const QString& title, const QString& initialPath, const QString& filter,
                         const QString& defaultSuffix)
{
    return nextFile({"save", title, initialPath, filter, defaultSuffix, {}});
}

QString FakeUi::openFile(QWidget*, const QString& title, const QString& initialPath, const QString& filter)
{
    return nextFile({"open", title, initialPath, filter, {}, {}});
}

QString FakeUi::pickFolder(QWidget*, const QString& title, const QString& initialPath)
{
    return nextFile({"folder", title, initialPath, {}, {}, {}});
}

bool FakeUi::open(const QString& fileOrUrl, ShowMode mode, const QString& verb)
{
    shellOpens << ShellOpen{fileOrUrl, mode, verb};
    log << "shell: " + fileOrUrl;
    return shellResult;
}

void FakeUi::yield()
{
    ++yields;
    // Events are processed only when an application exists, so yield also works in tests without
    // one. The hook runs afterwards with the count including this call, so the first yield passes
    // 1.
    if (processEventsOnYield && QCoreApplication::instance()) QCoreApplication::processEvents();
    if (onYield) onYield(yields);
}

FakeXdgOpen::FakeXdgOpen(const QByteArray& ending)
    : m_path(qgetenv("PATH")), m_prevShell(nax::ui::installedShell())
{
    setEnding(ending);
    // The previous PATH is kept in m_path so the destructor can restore it exactly.
    qputenv("PATH", QFile::encodeName(m_bin.path()) + ":" + m_path);
    nax::ui::setShell(nullptr);  // the desktop's
}

FakeXdgOpen::~FakeXdgOpen()
{
    waitForOpens();  // none outlives the folder of its script
    qputenv("PATH", m_path);
    nax::ui::setShell(m_prevShell);
}

void FakeXdgOpen::setEnding(const QByteArray& ending)
{
    QFile f(m_bin.filePath("xdg-open"));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ADD_FAILURE() << "cannot write " << f.fileName().toStdString();
    f.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"${0%/*}/opened\"\n" + ending + "\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QStringList FakeXdgOpen::opened() const
{
    QFile f(m_bin.filePath("opened"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList out = QString::fromUtf8(f.readAll()).split('\n');
    // The file ends in a newline, so split leaves an empty last element; dropping it leaves one
    // entry per call.
    out.removeLast();
    return out;
}

bool FakeXdgOpen::waitForOpens()
{
    return QTest::qWaitFor([] { return nax::ui::DesktopShell::opensUnderWay() == 0; }, 60000);
}

void ensureApplication(const char* name)
{
    // Only the first call creates the application; later names are ignored. The statics keep argc
    // and argv alive as long as the application.
    if (qApp) return;
    static int argc = 1;
    static QByteArray programName(name);  // argv must outlive the application
    static char* argv[] = {programName.data(), nullptr};
    new QApplication(argc, argv);
}

}  // namespace naxtest
