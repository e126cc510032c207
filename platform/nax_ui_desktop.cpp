#include "nax_ui_desktop.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <memory>

namespace nax::ui {
namespace {

QString appTitle()
{
    // No title is set anywhere, so the program file's name stands for it.
    return QCoreApplication::applicationName();
}

QMessageBox::StandardButton toStandard(Button b)
{
    switch (b) {
    case Button::Ok: return QMessageBox::Ok;
    case Button::Yes: return QMessageBox::Yes;
    case Button::No: return QMessageBox::No;
    case Button::Cancel: return QMessageBox::Cancel;
    }
    return QMessageBox::Cancel;
}

Button fromStandard(int b, Button fallback)
{
    switch (b) {
    case QMessageBox::Ok: return Button::Ok;
    case QMessageBox::Yes: return Button::Yes;
    case QMessageBox::No: return Button::No;
    case QMessageBox::Cancel: return Button::Cancel;
    default: return fallback;
    }
}

// Boxes quote answers of servers and databases: an HTML error page shows as
// its characters, never as headings and links (Qt would guess rich text).
void plainText(QMessageBox* box) { box->setTextFormat(Qt::PlainText); }

// A dialog never starts in the process's working folder: a start whose folder
// is missing (or none) moves to the home folder, keeping the proposed name.
QString existingStart(const QString& initialPath)
{
    if (initialPath.isEmpty()) return QDir::homePath();
    const QFileInfo fi(initialPath);
    if (fi.isDir() || QFileInfo(fi.absolutePath()).isDir()) return initialPath;
    return QDir(QDir::homePath()).filePath(fi.fileName());
}

Button escapeOf(const QList<Button>& buttons)
{
    if (buttons.contains(Button::Cancel)) return Button::Cancel;
    return buttons.isEmpty() ? Button::Cancel : buttons.last();
}

}  // namespace

QString errorBoxText(const QString& text)
{
    if (text.isEmpty() || text.back().unicode() <= u'.') return text;
    return text + u'.';
}

QMessageBox* DesktopDialogs::makeErrorBox(QWidget* parent, const QString& text)
{
    auto* box = new QMessageBox(QMessageBox::Critical, appTitle(), errorBoxText(text), QMessageBox::Ok, parent);
    plainText(box);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    return box;
}

QMessageBox* DesktopDialogs::makeMessageBox(QWidget* parent, const QString& text)
{
    auto* box = new QMessageBox(QMessageBox::NoIcon, appTitle(), text, QMessageBox::Ok, parent);
    plainText(box);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    return box;
}

QMessageBox* DesktopDialogs::makeQuestionBox(QWidget* parent, const QString& text,
                                             const QList<Button>& buttons, Button defaultButton)
{
    QMessageBox::StandardButtons set;
    for (Button b : buttons) set |= toStandard(b);
    if (buttons.isEmpty()) set = QMessageBox::Ok;
    auto* box = new QMessageBox(QMessageBox::NoIcon, appTitle(), text, set, parent);
    plainText(box);
    box->setDefaultButton(toStandard(defaultButton));
    // Qt would only guess the Escape button when the box is shown; name it here.
    box->setEscapeButton(toStandard(escapeOf(buttons)));
    return box;
}

void DesktopDialogs::error(QWidget* parent, const QString& text)
{
    std::unique_ptr<QMessageBox> box(makeErrorBox(parent, text));
    box->exec();
}

void DesktopDialogs::message(QWidget* parent, const QString& text)
{
    std::unique_ptr<QMessageBox> box(makeMessageBox(parent, text));
    box->exec();
}

Button DesktopDialogs::question(QWidget* parent, const QString& text, const QList<Button>& buttons,
                                Button defaultButton)
{
    std::unique_ptr<QMessageBox> box(makeQuestionBox(parent, text, buttons, defaultButton));
    const int r = box->exec();
    return fromStandard(r, escapeOf(buttons));
}

QString DesktopDialogs::saveFile(QWidget* parent, const QString& title, const QString& proposed,
                                 const QString& filter, const QString& defaultSuffix)
{
    const QString initialPath = existingStart(proposed);
    QFileDialog dlg(parent, title, initialPath, filter);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    // an existing file is replaced without asking
    dlg.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (!defaultSuffix.isEmpty()) dlg.setDefaultSuffix(defaultSuffix);
    const QFileInfo fi(initialPath);
    if (!initialPath.isEmpty() && !fi.isDir()) {
        dlg.setDirectory(fi.absolutePath());
        dlg.selectFile(fi.fileName());
    }
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return QString();
    return dlg.selectedFiles().first();
}

QString DesktopDialogs::openFile(QWidget* parent, const QString& title, const QString& proposed,
                                 const QString& filter)
{
    const QString initialPath = existingStart(proposed);
    QFileDialog dlg(parent, title, initialPath, filter);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    // the callers also name files that are about to be written
    dlg.setFileMode(QFileDialog::AnyFile);
    const QFileInfo fi(initialPath);
    if (!initialPath.isEmpty() && !fi.isDir()) {
        dlg.setDirectory(fi.absolutePath());
        dlg.selectFile(fi.fileName());
    }
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return QString();
    return dlg.selectedFiles().first();
}

QString DesktopDialogs::pickFolder(QWidget* parent, const QString& title, const QString& initialPath)
{
    const QString start = QFileInfo(initialPath).isDir() ? initialPath : QDir::homePath();
    return QFileDialog::getExistingDirectory(parent, title, start, QFileDialog::ShowDirsOnly);
}

namespace {

// The opens of one target under way, and what those that ended said. A target
// opened again before the others ended (the copies of a print) gets one box.
struct OpensOf {
    int running = 0;
    QStringList failures;
};

QHash<QString, OpensOf>& opensUnderWayByTarget()
{
    static auto* m = new QHash<QString, OpensOf>;  // outlives the processes still running at exit
    return *m;
}

void openEnded(const QString& fileOrUrl, const QString& failure)
{
    auto& all = opensUnderWayByTarget();
    OpensOf& o = all[fileOrUrl];
    if (!failure.isEmpty() && !o.failures.contains(failure)) o.failures << failure;
    if (--o.running > 0) return;
    const QStringList failures = all.take(fileOrUrl).failures;
    // told from the event loop: nothing may leave it
    try {
        for (const QString& text : failures) dialogs().error(QApplication::activeWindow(), text);
    } catch (...) {
    }
}

}  // namespace

int DesktopShell::opensUnderWay()
{
    int n = 0;
    for (const OpensOf& o : std::as_const(opensUnderWayByTarget())) n += o.running;
    return n;
}

bool DesktopShell::open(const QString& fileOrUrl, ShowMode mode, const QString& verb)
{
    Q_UNUSED(mode);
    Q_UNUSED(verb);
    if (fileOrUrl.trimmed().isEmpty()) return false;
    QString target;
    if (QFileInfo::exists(fileOrUrl) || QDir::isAbsolutePath(fileOrUrl)) {
        target = QFileInfo(fileOrUrl).absoluteFilePath();
    } else {
        // a bare "host/path" would be a relative URL and open nothing
        const QUrl url = QUrl::fromUserInput(fileOrUrl);
        if (!url.isValid()) return false;
        target = QString::fromLatin1(url.toEncoded());
    }
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) return false;

    // Not parented and never killed: the program xdg-open waits for (a viewer
    // without a desktop session) stays open when this program ends.
    auto* p = new QProcess;
    p->setProgram(opener);
    p->setArguments({target});
    p->setStandardInputFile(QProcess::nullDevice());
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    const QString key = fileOrUrl;
    QObject::connect(p, &QProcess::finished, p, [p, key](int code, QProcess::ExitStatus status) {
        p->deleteLater();
        if (status == QProcess::CrashExit)
            openEnded(key, openFailureText(key, -1, QStringLiteral("xdg-open s-a oprit neasteptat")));
        else
            openEnded(key, code == 0 ? QString() : openFailureText(key, code));
    });
    QObject::connect(p, &QProcess::errorOccurred, p, [p, key](QProcess::ProcessError e) {
        // the other errors end in finished()
        if (e != QProcess::FailedToStart) return;
        p->deleteLater();
        openEnded(key, openFailureText(key, -1,
                                       QStringLiteral("xdg-open nu a putut fi pornit (%1)").arg(p->errorString())));
    });
    ++opensUnderWayByTarget()[key].running;
    p->start();
    return true;
}

void DesktopEventLoop::yield() { QCoreApplication::processEvents(); }

void installDesktopServices()
{
    static DesktopDialogs d;
    static DesktopShell s;
    static DesktopEventLoop e;
    setDialogs(&d);
    setShell(&s);
    setEventLoop(&e);
}

}  // namespace nax::ui
