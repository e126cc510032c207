// The program: creates every long-lived object in its fixed order, shows the
// main menu (whose first showing runs the start-up) and runs the event loop
// until the main menu is closed.

#include "nax_application.h"
#include "nax_forms.h"
#include "u_fMenueFact.h"
#include "nax_ui_desktop.h"
#include "romanian_time.h"

#include <QMessageBox>

#include <clocale>
#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    std::string zoneError;
    try {
        nax::useRomanianTime();  // before anything reads the clock
    } catch (const std::exception& e) {
        zoneError = e.what();
    }
    nax::app::NaxApplication app(argc, argv);
    // after Qt took its own options out of argv
    const QStringList commandLine = nax::app::takeCommandLine(argc, argv);
    // Qt took the whole locale from LANG; numbers printed or read by C
    // libraries keep the full stop whatever the language
    std::setlocale(LC_NUMERIC, "C");
    if (!zoneError.empty()) {
        std::fprintf(stderr, "%s\n", zoneError.c_str());
        QMessageBox::critical(nullptr, QStringLiteral("NAX"), QString::fromStdString(zoneError));
        return 1;
    }
    // closing the main menu ends the run, whatever other screens are open
    app.setQuitOnLastWindowClosed(false);
    nax::ui::installDesktopServices();

    createForms();
    fMenueFact->commandLine = commandLine;
    QObject::connect(fMenueFact, &TfMenueFact::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    fMenueFact->show();
    const int rc = app.exec();
    destroyForms();
    return rc;
}
