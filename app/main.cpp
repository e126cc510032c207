// The program: creates every long-lived object in its fixed order, shows the
// main menu (whose first showing runs the start-up) and runs the event loop
// until the main menu is closed.

#include "nax_application.h"
#include "nax_forms.h"
#include "u_fMenueFact.h"
#include "nax_ui_desktop.h"

int main(int argc, char** argv)
{
    nax::app::NaxApplication app(argc, argv);
    // closing the main menu ends the run, whatever other screens are open
    app.setQuitOnLastWindowClosed(false);
    nax::ui::installDesktopServices();

    createForms();
    QObject::connect(fMenueFact, &TfMenueFact::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    fMenueFact->show();
    const int rc = app.exec();
    destroyForms();
    return rc;
}
