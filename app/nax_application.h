#pragma once
// The program's QApplication. Screens connect their handlers through
// nax::kit::guarded, which shows the error box before an exception reaches
// Qt's frames; notify() is only the last guard for whatever slips past.

#include <QApplication>
#include <QString>
#include <QStringList>

#include <exception>

class QWidget;

namespace nax::app {

// The text an exception carries (UTF-8 for ours, the database's and libzip's).
QString exceptionText(std::exception_ptr e);

// Runs an event handler; an exception it raises is shown in the error box.
// Returns false when it raised.
template <class F>
bool guarded(QWidget* parent, F&& handler);

void showException(QWidget* parent, std::exception_ptr e);

// The arguments after the program's name. With five, the fifth is the
// operator's password: its bytes in argv are overwritten in place, so ps and
// /proc/PID/cmdline no longer show it once it has been read.
QStringList takeCommandLine(int argc, char** argv);

class NaxApplication : public QApplication {
    Q_OBJECT
public:
    NaxApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

template <class F>
bool guarded(QWidget* parent, F&& handler)
{
    try {
        handler();
        return true;
    } catch (...) {
        showException(parent, std::current_exception());
        return false;
    }
}

}  // namespace nax::app
