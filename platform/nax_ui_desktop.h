#pragma once
// The desktop implementations of the UI services: message boxes, file
// dialogs, the desktop's URL handler and the event loop.

#include "nax_ui.h"

class QMessageBox;

namespace nax::ui {

// The error box ends the text with a full stop unless it already ends in a
// character at or below '.' in code order (".", "!", "\"", ")" and the like).
QString errorBoxText(const QString& text);

class DesktopDialogs : public Dialogs {
public:
    void error(QWidget* parent, const QString& text) override;
    void message(QWidget* parent, const QString& text) override;
    Button question(QWidget* parent, const QString& text, const QList<Button>& buttons,
                    Button defaultButton) override;
    QString saveFile(QWidget* parent, const QString& title, const QString& initialPath,
                     const QString& filter, const QString& defaultSuffix) override;
    QString openFile(QWidget* parent, const QString& title, const QString& initialPath,
                     const QString& filter) override;
    QString pickFolder(QWidget* parent, const QString& title, const QString& initialPath) override;

    // The boxes as they would be shown, without running them (tests check
    // icon, buttons, default and Escape). The caller owns the box.
    static QMessageBox* makeErrorBox(QWidget* parent, const QString& text);
    static QMessageBox* makeMessageBox(QWidget* parent, const QString& text);
    static QMessageBox* makeQuestionBox(QWidget* parent, const QString& text,
                                        const QList<Button>& buttons, Button defaultButton);
};

class DesktopShell : public Shell {
public:
    // Linux has no hidden show command: both modes open the default handler.
    // Any verb other than "open" is handed the same way. xdg-open runs beside
    // the program (it may last as long as the program it starts); a code other
    // than 0 is said in the error box when it ends, once for the opens of one
    // file that end together.
    bool open(const QString& fileOrUrl, ShowMode mode, const QString& verb) override;
    // The opens started whose end has not been told yet.
    static int opensUnderWay();
};

class DesktopEventLoop : public EventLoop {
public:
    void yield() override;
};

// Installs the desktop services (the program calls this at start-up).
void installDesktopServices();

}  // namespace nax::ui
