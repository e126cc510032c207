/*
 * Turns exceptions into error-box text and shows it, copies the command line out of argv, and
 * makes the QApplication whose notify() catches whatever an event handler lets escape.
 * exceptionText rethrows the exception to read its message; showException and notify both go
 * through it.
 */
#include "nax_application.h"

#include "nax_ui.h"
#include "qt_romanian.h"

#include <QWidget>

#include <cstring>
#include <stdexcept>

namespace nax::app {

QString exceptionText(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return QString::fromUtf8(ex.what());
    } catch (...) {
        return QStringLiteral("Eroare necunoscuta.");
    }
}

void showException(QWidget* parent, std::exception_ptr e)
{
    const QString text = exceptionText(e);
    try {
        nax::ui::dialogs().error(parent, text);
    } catch (...) {
        // the box itself failed: nothing more can be shown
    }
}

QStringList takeCommandLine(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    // Only with exactly five arguments after the program's name is argv[5] blanked, and only after
    // it was copied into args; any other count leaves argv untouched.
    if (argc == 6) explicit_bzero(argv[5], std::strlen(argv[5]));
    return args;
}

NaxApplication::NaxApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    // Qt's buttons, file dialogs and menus speak Romanian whatever LANG
    nax::installRomanianQtTexts(this);
}

bool NaxApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        showException(QApplication::activeWindow(), std::current_exception());
        return false;
    }
}

}  // namespace nax::app
