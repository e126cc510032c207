#include "nax_ui.h"

#include "nax_ui_desktop.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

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

// Whatever the installed shell, an open that fails is said: which file and
// where it lies, so the operator can open it by hand.
class ReportingShell : public Shell {
public:
    bool open(const QString& fileOrUrl, ShowMode mode, const QString& verb) override
    {
        Shell& inner = g_shell ? *g_shell : defaultShell();
        if (inner.open(fileOrUrl, mode, verb)) return true;
        QWidget* parent = QApplication::activeWindow();
        dialogs().error(parent, openFailureText(fileOrUrl));
        return false;
    }
};

ReportingShell& reportingShell()
{
    static ReportingShell s;
    return s;
}

}  // namespace

static QString whatToInstall(const QString& fileOrUrl, bool isFile)
{
    // the desktop's handlers are reached through xdg-open
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        return QStringLiteral("Instalati pachetul xdg-utils (apt-get install xdg-utils) si un program pentru "
                              "fisierele de acest tip.");
    if (!isFile) return QStringLiteral("Instalati un navigator web, de exemplu pachetul firefox-esr.");
    const QString suffix = QFileInfo(fileOrUrl).suffix().toLower();
    if (suffix == QLatin1String("pdf"))
        return QStringLiteral("Instalati un program care deschide fisiere PDF, de exemplu pachetul evince.");
    if (suffix == QLatin1String("xml") || suffix == QLatin1String("txt"))
        return QStringLiteral("Instalati un editor de texte, de exemplu pachetul mousepad.");
    if (suffix == QLatin1String("xlsx"))
        return QStringLiteral("Instalati un program de calcul tabelar, de exemplu pachetul libreoffice-calc.");
    if (suffix == QLatin1String("zip"))
        return QStringLiteral("Instalati un program pentru arhive, de exemplu pachetul file-roller.");
    return QStringLiteral("Instalati un program care deschide fisierele de acest tip.");
}

QString openFailureText(const QString& fileOrUrl)
{
    const QFileInfo fi(fileOrUrl);
    if (QDir::isAbsolutePath(fileOrUrl) || fi.exists())
        // the folder on a line of its own: a long path is not broken inside the sentence
        return QStringLiteral("Fisierul %1 din folderul\n%2\nnu a putut fi deschis: niciun program de pe acest "
                              "calculator nu il deschide.\n%3")
            .arg(fi.fileName(), QDir::toNativeSeparators(fi.absolutePath()), whatToInstall(fileOrUrl, true));
    return QStringLiteral("Adresa %1 nu a putut fi deschisa: niciun program nu o deschide pe acest calculator.\n%2")
        .arg(fileOrUrl, whatToInstall(fileOrUrl, false));
}

QString openFailureText(const QString& fileOrUrl, int openerExit, const QString& detail)
{
    const QFileInfo fi(fileOrUrl);
    const bool isFile = QDir::isAbsolutePath(fileOrUrl) || fi.exists();
    QString why;
    switch (openerExit) {
    case 1: why = QStringLiteral("xdg-open a refuzat cererea (cod 1)."); break;
    case 2:
        why = isFile ? QStringLiteral("xdg-open nu l-a mai gasit acolo (cod 2): a fost sters sau mutat intre timp.")
                     : QStringLiteral("xdg-open nu a gasit-o (cod 2).");
        break;
    case 3:
        if (isFile) {
            const QString suffix = fi.suffix();
            why = QStringLiteral("niciun program nu este setat sa deschida fisierele de acest tip%1.\n%2")
                      .arg(suffix.isEmpty() ? QString() : QStringLiteral(" (.") + suffix + u')',
                           whatToInstall(fileOrUrl, true));
        } else {
            why = QStringLiteral("niciun program nu este setat sa deschida adresele web.\n%1")
                      .arg(whatToInstall(fileOrUrl, false));
        }
        break;
    case 4:
        why = isFile ? QStringLiteral("programul setat sa deschida fisierele de acest tip nu a pornit sau s-a oprit "
                                      "cu eroare (xdg-open, cod 4).")
                     : QStringLiteral("navigatorul web setat nu a pornit sau s-a oprit cu eroare (xdg-open, cod 4).");
        break;
    default:
        why = openerExit < 0 ? detail + u'.' : QStringLiteral("xdg-open s-a oprit cu codul %1.").arg(openerExit);
    }
    if (!isFile) return QStringLiteral("Adresa %1 nu a putut fi deschisa: %2").arg(fileOrUrl, why);
    // the folder on a line of its own, as above; the file is there for the operator to open by hand
    const QString head = QStringLiteral("Fisierul %1 a fost scris in folderul\n%2\n")
                             .arg(fi.fileName(), QDir::toNativeSeparators(fi.absolutePath()));
    if (openerExit == 2) return head + QStringLiteral("dar ") + why;
    return head + QStringLiteral("dar nu a putut fi deschis: ") + why;
}

Dialogs& dialogs() { return g_dialogs ? *g_dialogs : defaultDialogs(); }
Shell& shell() { return reportingShell(); }
Shell* installedShell() { return g_shell; }
EventLoop& eventLoop() { return g_eventLoop ? *g_eventLoop : defaultEventLoop(); }

void setDialogs(Dialogs* d) { g_dialogs = d; }
// shell() handed back (a caller restoring what it found) stands for the default
void setShell(Shell* s) { g_shell = s == &reportingShell() ? nullptr : s; }
void setEventLoop(EventLoop* e) { g_eventLoop = e; }

}  // namespace nax::ui
