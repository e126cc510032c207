#include "nax_kit.h"

#include "nax_grid.h"
#include "nax_settings.h"
#include "pg_dataset.h"

#include <utility>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryFile>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QValidator>
#include <QWindow>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nax::kit {

// ------------------------------------------------------------------- errors

QString errorText(const std::exception& e)
{
    if (auto* db = dynamic_cast<const nax::db::DbError*>(&e)) return db->message();
    return QString::fromUtf8(e.what());
}

void showError(QWidget* parent, const QString& text) { nax::ui::dialogs().error(parent, text); }

bool runAction(QWidget* parent, const std::function<void()>& handler)
{
    try {
        handler();
        return true;
    } catch (const std::exception& e) {
        showError(parent, errorText(e));
    } catch (...) {
        showError(parent, QStringLiteral("Eroare necunoscuta"));
    }
    return false;
}

void onClick(QAbstractButton* button, QWidget* parent, std::function<void()> handler)
{
    QObject::connect(button, &QAbstractButton::clicked, parent ? static_cast<QObject*>(parent) : button,
                     guarded(parent, std::move(handler)));
}

// -------------------------------------------------------------------- boxes

bool confirm(QWidget* parent, const QString& text, nax::ui::Button defaultButton)
{
    using nax::ui::Button;
    return nax::ui::dialogs().question(parent, text, {Button::Yes, Button::Cancel}, defaultButton) == Button::Yes;
}

void info(QWidget* parent, const QString& text) { nax::ui::dialogs().message(parent, text); }

// -------------------------------------------------------------------- files

QString safeFileName(const QString& name)
{
    static const QString refused = QStringLiteral("/\\<>:\"|?*");
    QString out;
    out.reserve(name.size());
    for (QChar c : name) out += (c.unicode() < 32 || c.unicode() == 127 || refused.contains(c)) ? u'_' : c;
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String("..")) out = QStringLiteral("_");
    return out;
}

QString viewingFolder()
{
    const QString dir = QDir::cleanPath(nax::settings().tempDir);
    const QByteArray path = QFile::encodeName(dir);
    QDir().mkpath(QFileInfo(dir).absolutePath());
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(QStringLiteral("Folderul temporar %1 nu poate fi creat: %2")
                                     .arg(dir, QString::fromLocal8Bit(std::strerror(errno)))
                                     .toStdString());
    // the temporary area is shared by every user: the folder must be ours and closed to others
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw std::runtime_error(
            QStringLiteral("Folderul temporar %1 nu apartine utilizatorului curent.").arg(dir).toStdString());
    if ((st.st_mode & 0077) != 0) ::chmod(path.constData(), 0700);
    return dir;
}

namespace {
const char* const kLastFolder = "naxLastChosenFolder";
}

QString documentsFolder()
{
    const QString docs = nax::settings().documentsDir;
    return !docs.isEmpty() && QFileInfo(docs).isDir() ? docs : QDir::homePath();
}

QString startFolder(const QString& lastChosen)
{
    return !lastChosen.isEmpty() && QFileInfo(lastChosen).isDir() ? lastChosen : documentsFolder();
}

QString askFilePath(QWidget* screen, FileDialogKind kind, const QString& title, const QString& proposedName,
                    const QString& filter, const QString& defaultSuffix)
{
    const QString folder = startFolder(screen ? screen->property(kLastFolder).toString() : QString());
    const QString initial = QDir(folder).filePath(proposedName);
    const QString path = kind == FileDialogKind::Save
                             ? nax::ui::dialogs().saveFile(screen, title, initial, filter, defaultSuffix)
                             : nax::ui::dialogs().openFile(screen, title, initial, filter);
    if (!path.isEmpty() && screen) screen->setProperty(kLastFolder, QFileInfo(path).absolutePath());
    return path;
}

QString writeViewingCopy(const QString& fileName, const QString& text)
{
    const QString dir = viewingFolder();
    const QString path = dir + u'/' + safeFileName(fileName);
    QByteArray bytes("\xEF\xBB\xBF");
    QString body = text;
    // the text may carry its own byte-order mark; the file gets exactly one
    if (body.startsWith(QChar(0xFEFF))) body.remove(0, 1);
    bytes += body.toUtf8();
    bytes += "\r\n";
    // written beside the target and renamed over it: never half a file, and a
    // link planted under that name is replaced, not followed
    QTemporaryFile f(dir + QStringLiteral("/.") + safeFileName(fileName) + QStringLiteral(".XXXXXX"));
    auto fail = [&](const QString& why) {
        throw std::runtime_error(QStringLiteral("Fisierul %1 nu poate fi scris: %2").arg(path, why).toStdString());
    };
    if (!f.open()) fail(f.errorString());
    if (f.write(bytes) != bytes.size() || !f.flush()) fail(f.errorString());
    f.close();
    if (::rename(QFile::encodeName(f.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
        fail(QString::fromLocal8Bit(std::strerror(errno)));
    f.setAutoRemove(false);
    return path;
}

QString showViewingCopy(const QString& fileName, const QString& text)
{
    const QString path = writeViewingCopy(fileName, text);
    nax::ui::shell().open(path, nax::ui::ShowMode::Normal);
    return path;
}

// ------------------------------------------------------------------ windows

namespace {

// Set once a window has been on screen: from then on Qt knows its place.
constexpr char kPlaced[] = "naxPlaced";

// `r` moved inside `area` where it sticks out; its left and top edges win
// when it is larger.
QRect placeInside(QRect r, const QRect& area)
{
    if (r.right() > area.right()) r.moveRight(area.right());
    if (r.bottom() > area.bottom()) r.moveBottom(area.bottom());
    if (r.left() < area.left()) r.moveLeft(area.left());
    if (r.top() < area.top()) r.moveTop(area.top());
    return r;
}

QMargins frameMargins(const QWidget* window)
{
    const QRect frame = window->frameGeometry(), client = window->geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

QSize marginsSize(const QMargins& m) { return {m.left() + m.right(), m.top() + m.bottom()}; }

}  // namespace

QRect fitInside(const QRect& frame, const QRect& area)
{
    if (area.isEmpty()) return frame;
    return placeInside(QRect(frame.topLeft(), frame.size().boundedTo(area.size())), area);
}

void fitToScreen(QWidget* window)
{
    if (!window || window->isMaximized() || window->isFullScreen()) return;
    QScreen* screen = window->screen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    if (area.isEmpty()) return;

    if (!window->isVisible() && !window->property(kPlaced).toBool()) {
        // no place yet: the size alone, with the frame the menu has as the likely one
        const QWidget* active = QApplication::activeWindow();
        const QSize frame = active && active != window ? marginsSize(frameMargins(active)) : QSize();
        const QSize fitted = window->size().boundedTo(area.size() - frame);
        if (fitted != window->size()) window->resize(fitted);
        return;
    }

    const QMargins margins = frameMargins(window);
    const QRect frame = window->frameGeometry();
    const QRect fitted = fitInside(frame, area);
    if (fitted == frame) return;
    if (fitted.size() != frame.size()) window->resize(fitted.size() - marginsSize(margins));
    // a minimum size may have kept it larger than asked
    const QPoint at = placeInside(QRect(fitted.topLeft(), window->size() + marginsSize(margins)), area).topLeft();
    if (at != frame.topLeft()) window->move(at);  // a window's position is that of its frame
}

void showFitted(QWidget* window)
{
    if (!window) return;
    fitToScreen(window);
    const bool wasVisible = window->isVisible();
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
    if (wasVisible) return;

    // The window manager places the window and puts its frame around it as it
    // maps it; both are known once the window is on screen, after the events
    // that came with it.
    const auto fitPlaced = [w = QPointer<QWidget>(window)] {
        QTimer::singleShot(0, w, [w] {
            if (!w) return;
            w->setProperty(kPlaced, true);
            fitToScreen(w);
        });
    };
    QWindow* handle = window->windowHandle();
    if (!handle) return;
    if (handle->isExposed()) {
        fitPlaced();
        return;
    }
    struct OnScreen : QObject {
        std::function<void()> then;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
                watched->removeEventFilter(this);
                then();
                deleteLater();
            }
            return false;
        }
    };
    auto* watch = new OnScreen;
    watch->setParent(handle);
    watch->then = fitPlaced;
    handle->installEventFilter(watch);
}

// ----------------------------------------------------------------- controls

namespace {

// Refuses a text longer than the limit and remembers how long it was, for the
// message.
class LengthValidator : public QValidator {
public:
    LengthValidator(int max, QObject* parent) : QValidator(parent), m_max(max) {}
    int max() const { return m_max; }
    void setMax(int max) { m_max = max; }
    int refusedLength() const { return m_refused; }

    State validate(QString& input, int&) const override
    {
        if (input.size() <= m_max) return Acceptable;
        m_refused = int(input.size());
        return Invalid;
    }

private:
    int m_max;
    mutable int m_refused = 0;
};

}  // namespace

void limitLength(QLineEdit* editor, int max, const QString& field)
{
    if (!editor || max <= 0) return;
    if (auto* kept = dynamic_cast<LengthValidator*>(const_cast<QValidator*>(editor->validator()))) {
        kept->setMax(max);
        return;
    }
    // a limit Qt would keep by cutting the text in silence
    editor->setMaxLength(32767);
    auto* v = new LengthValidator(max, editor);
    editor->setValidator(v);
    QObject::connect(editor, &QLineEdit::inputRejected, editor, [editor, v, field] {
        if (v->refusedLength() <= v->max() || v->property("naxBoxPending").toBool()) return;
        const QString text = QStringLiteral("Campul \"%1\" tine cel mult %2 caractere: valoarea de %3 caractere "
                                            "nu a fost primita.")
                                 .arg(field)
                                 .arg(v->max())
                                 .arg(v->refusedLength());
        // After the key or the paste has returned (not inside the editor's own
        // handling): the editor has then put its text back. Keys typed before
        // the box shows make no second box.
        v->setProperty("naxBoxPending", true);
        QTimer::singleShot(0, editor->window(), [e = QPointer<QLineEdit>(editor), pending = QPointer<QObject>(v),
                                                 parent = QPointer<QWidget>(editor->window()), text, max = v->max()] {
            if (pending) pending->setProperty("naxBoxPending", false);
            // a long value set from the data stays: it was not the operator's
            if (e && e->text().size() > max) return;
            showError(parent, text);
        });
    });
}

LastFileLabel::LastFileLabel(QWidget* parent) : QLabel(parent)
{
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    setCursor(Qt::PointingHandCursor);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setTextFormat(Qt::PlainText);  // a path is characters, whatever it holds
    clear();
}

void LastFileLabel::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton) return;
    // one click, one open: a connected handler does it instead of the label
    if (isSignalConnected(QMetaMethod::fromSignal(&LastFileLabel::clicked))) {
        Q_EMIT clicked();
        return;
    }
    const QString p = path().trimmed();
    if (!p.isEmpty()) nax::ui::shell().open(p, nax::ui::ShowMode::Hidden);
}

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    setCursor(Qt::PointingHandCursor);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton) Q_EMIT clicked();
}

LogMemo::LogMemo(QWidget* parent) : QPlainTextEdit(parent)
{
    // long answers and errors wrap at the window's edge, at word boundaries
    // (a word wider than the memo is broken), so nothing runs off to the right
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
}

void LogMemo::appendLines(const QStringList& lines)
{
    if (m_holds > 0)
        m_pending += lines;
    else
        write(lines);
}

void LogMemo::release()
{
    if (m_holds == 0 || --m_holds > 0) return;
    write(std::exchange(m_pending, {}));
}

void LogMemo::clear()
{
    m_pending.clear();
    QPlainTextEdit::clear();
}

void LogMemo::write(const QStringList& lines)
{
    if (lines.isEmpty()) return;
    // at the end whatever the operator did with the cursor; inside the edit
    // block, moving there does not lay out the last line to place the cursor
    QTextCursor c(document());
    c.beginEditBlock();  // one layout of the new lines, one step to undo
    c.movePosition(QTextCursor::End);
    for (const QString& line : lines) {
        if (!document()->isEmpty()) c.insertBlock();
        c.insertText(line);
    }
    c.endEditBlock();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

QStringList LogMemo::lines() const
{
    QStringList out;
    if (!document()->isEmpty()) out = toPlainText().split(u'\n');
    return out + m_pending;
}

namespace {

class CloseGuard : public QObject {
public:
    CloseGuard(QWidget* window, nax::db::Query* query, const QString& message)
        : QObject(window), m_window(window), m_query(query), m_message(message)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window && event->type() == QEvent::Close && m_query) {
            const auto st = m_query->state();
            if (st == nax::db::Query::State::Edit || st == nax::db::Query::State::Insert) {
                event->ignore();
                showError(m_window, m_message);
                return true;
            }
        }
        return false;
    }

private:
    QWidget* m_window;
    QPointer<nax::db::Query> m_query;
    QString m_message;
};

}  // namespace

void installCloseGuard(QWidget* window, nax::db::Query* query, const QString& message)
{
    new CloseGuard(window, query, message);
}

PickList::PickList(NaxGrid* grid, const QString& title, QWidget* parent) : QDialog(parent), m_grid(grid)
{
    setWindowTitle(title);
    auto* lay = new QVBoxLayout(this);
    grid->setParent(this);
    lay->addWidget(grid, 1);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName("ButtonOK");
    ok->setAutoDefault(false);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(ok);
    lay->addLayout(row);
    resize(700, 450);
}

void PickList::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    runAction(this, [this] {
        if (m_grid->query() && !m_grid->query()->isOpen()) m_grid->query()->open();
    });
}

bool PickList::pick() { return exec() == QDialog::Accepted; }

BusyGuard::BusyGuard(const QList<QWidget*>& widgets)
{
    for (QWidget* w : widgets) {
        if (!w) continue;
        // its own setting, not the one it inherits from a disabled parent
        m_saved.append({QPointer<QWidget>(w), !w->testAttribute(Qt::WA_ForceDisabled)});
        w->setEnabled(false);
    }
}

BusyGuard::~BusyGuard()
{
    for (const auto& s : m_saved)
        if (s.first) s.first->setEnabled(s.second);
}

}  // namespace nax::kit
