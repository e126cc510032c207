/*
 * Keeps upload indexes in a journal of one compact JSON object per line under the user data
 * folder, and later hands them back for the database. keepIndex appends one entry and flushes it.
 * writeKeptIndexes offers each entry for the named server, port and database to a callback. It
 * then moves torn fragments to a separate file and replaces the journal with the lines that
 * remain. Both functions hold an exclusive flock on a sibling lock file while they work, and they
 * fsync the folder after a successful append or rename.
 */
#include "index_journal.h"

#include "nax_settings.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nax::anaf {

namespace {

// Rebuilt from the settings on every call; every path in this file is derived from it.
QString folder() { return QDir(nax::settings().userDataDir).filePath(QStringLiteral("indexuri")); }

QString sysError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The folder, owner-only; false with the reason when it cannot be made.
bool ensureFolder(QString& why)
{
    const QByteArray dir = QFile::encodeName(folder());
    if (!QDir().mkpath(folder())) {
        why = QStringLiteral("dosarul %1 nu poate fi creat").arg(folder());
        return false;
    }
    // Runs even when the folder already existed, so one made earlier with wider rights is narrowed
    // to owner-only on each call.
    if (::chmod(dir.constData(), 0700) != 0) {
        why = QStringLiteral("dosarul %1: %2").arg(folder(), sysError());
        return false;
    }
    return true;
}

// An fsync on the directory makes a newly created file or a rename durable. A folder that cannot
// be opened is skipped silently.
void syncFolder()
{
    const int fd = ::open(QFile::encodeName(folder()).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Holds the journal's lock file for one append or rewrite (another program of
// the same operator may be at it).
class JournalLock {
public:
    // Blocks until the exclusive lock is granted. If the lock file cannot be opened, m_fd stays
    // negative and nothing is locked; held() then reports false.
    JournalLock()
    {
        m_fd = ::open(QFile::encodeName(QDir(folder()).filePath(QStringLiteral("acceptate.lock"))).constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
    }
    // Closing the descriptor releases the flock.
    ~JournalLock()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

QByteArray lineOf(const KeptIndex& e)
{
    // Compact output keeps the object on one line, and the added newline ends it. dataDoc is
    // written as yyyy-MM-dd.
    const QJsonObject o{{"server", e.server},   {"port", e.port},        {"database", e.database},
                        {"data_doc", e.dataDoc.toString(Qt::ISODate)}, {"tip_doc", e.tipDoc},
                        {"nr_doc", e.nrDoc},     {"data_incarcare", e.dataIncarcare},
                        {"index_incarcare", e.index}, {"mark_start", e.markStart}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// Missing keys become empty strings or 0. Text that is not a JSON object gives an empty object and
// is rejected. An entry counts only with a valid date and a non-empty index.
bool fromLine(const QByteArray& line, KeptIndex& e)
{
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.isEmpty()) return false;
    e.server = o.value("server").toString();
    e.port = o.value("port").toInt();
    e.database = o.value("database").toString();
    e.dataDoc = QDate::fromString(o.value("data_doc").toString(), Qt::ISODate);
    e.tipDoc = o.value("tip_doc").toString();
    e.nrDoc = o.value("nr_doc").toString();
    e.dataIncarcare = o.value("data_incarcare").toString();
    e.index = o.value("index_incarcare").toString();
    e.markStart = o.value("mark_start").toString();
    return e.dataDoc.isValid() && !e.index.isEmpty();
}

// A whole JSON object: what a write that was not cut short left.
bool readable(const QByteArray& line)
{
    QJsonParseError pe{};
    const QJsonDocument d = QJsonDocument::fromJson(line, &pe);
    return pe.error == QJsonParseError::NoError && d.isObject();
}

// Where the whole entry at the end of a torn line begins (-1 when none).
qsizetype completeTail(const QByteArray& line)
{
    // The search starts at offset 1 because the line's own start is already known to be
    // unreadable. Each later '{' is tried in turn, and the first one from which the rest parses as
    // a whole object wins. For example, "{"server":"a{…whole…}" returns the offset of the second
    // brace.
    for (qsizetype at = line.indexOf('{', 1); at > 0; at = line.indexOf('{', at + 1))
        if (readable(line.mid(at))) return at;
    return -1;
}

// Loops over partial writes and restarts after EINTR. Any other error returns false with errno
// left for sysError().
bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace

QString indexJournalPath() { return QDir(folder()).filePath(QStringLiteral("acceptate.jsonl")); }

// Returns an empty string on success; otherwise returns the path with the system error text.
QString keepIndex(const KeptIndex& entry)
{
    QString why;
    if (!ensureFolder(why)) return why;
    // Taken after ensureFolder, because the lock file lives in that folder.
    const JournalLock lock;
    const QByteArray path = QFile::encodeName(indexJournalPath());
    // With O_APPEND every write lands at the current end of the file, even with other writers.
    const int fd = ::open(path.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return QStringLiteral("%1: %2").arg(indexJournalPath(), sysError());
    // a write cut short by a crash leaves the last line open: this entry
    // starts on a line of its own, or the replay could not read it
    QByteArray bytes = lineOf(entry);
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && st.st_size > 0) {
        char last = '\n';
        // An empty file skips this check. If the last byte is not a newline, a newline is
        // prepended so the earlier fragment stays alone on its line.
        ok = ::pread(fd, &last, 1, st.st_size - 1) == 1;
        if (last != '\n') bytes.prepend('\n');
    }
    // The checks short-circuit, so sysError() reports the first step that failed. fchmod resets a
    // file created earlier with other rights to 0600.
    ok = ok && ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (!ok) why = QStringLiteral("%1: %2").arg(indexJournalPath(), sysError());
    ::close(fd);
    if (ok) syncFolder();
    return why;
}

QString tornEntriesPath() { return QDir(folder()).filePath(QStringLiteral("acceptate.rupte")); }

int writeKeptIndexes(const QString& server, int port, const QString& database,
                     const std::function<bool(const KeptIndex&)>& write, QString* setAside)
{
    if (setAside) setAside->clear();
    // Without a journal there is nothing to replay; the function returns 0 before the folder or
    // lock is touched.
    if (!QFile::exists(indexJournalPath())) return 0;
    QString why;
    if (!ensureFolder(why)) throw std::runtime_error(why.toStdString());
    const JournalLock lock;
    QFile in(indexJournalPath());
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("%1: %2").arg(indexJournalPath(), in.errorString()).toStdString());
    // The whole file is read while the lock is held. Splitting on '\n' leaves an empty last
    // element, which the trimmed check below skips.
    const QList<QByteArray> lines = in.readAll().split('\n');
    in.close();
    QByteArray keep, torn;
    int written = 0;
    for (const QByteArray& whole : lines) {
        if (whole.trimmed().isEmpty()) continue;
        KeptIndex e;
        QByteArray line = whole;
        if (!readable(line)) {
            // a write cut short, with perhaps a whole entry that an earlier
            // program appended to it on the same line
            const qsizetype at = completeTail(line);
            // The part before the readable tail, or the whole line when there is none, goes to
            // torn. For example, "XY{…}" with at = 2 puts "XY" in torn and keeps "{…}".
            torn += line.left(at < 0 ? line.size() : at) + '\n';
            if (at < 0) continue;
            line = line.mid(at);
        }
        // Entries that fromLine rejects, entries of another database, and entries whose callback
        // returns false are all kept in the rewritten journal.
        const bool ours = fromLine(line, e) && e.server == server && e.port == port && e.database == database;
        if (ours && write(e)) {
            ++written;
            continue;
        }
        keep += line + '\n';
    }
    // With nothing written and nothing torn, the journal file is left exactly as it was.
    if (written == 0 && torn.isEmpty()) return 0;
    // the fragments go beside the journal before it loses them
    if (!torn.isEmpty()) {
        // Opened for appending, so fragments from earlier replays accumulate in this file.
        const int fd = ::open(QFile::encodeName(tornEntriesPath()).constData(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && writeAll(fd, torn) && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        // Throwing here leaves the journal unchanged, so entries the callback already wrote stay
        // in it and are offered again on the next replay.
        if (!ok) throw std::runtime_error(QStringLiteral("%1: %2").arg(tornEntriesPath(), sysError()).toStdString());
    }
    // the rest replaces the file whole: written beside it, flushed, renamed over it
    const QString tmp = indexJournalPath() + QStringLiteral(".nou");
    const int fd = ::open(QFile::encodeName(tmp).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && writeAll(fd, keep) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(indexJournalPath()).constData()) != 0)
        throw std::runtime_error(QStringLiteral("%1: %2").arg(indexJournalPath(), sysError()).toStdString());
    syncFolder();
    if (setAside && !torn.isEmpty()) {
        // Fragments are shown on one line joined by " | " and cut to 600 characters with "...".
        QString shown = QString::fromUtf8(torn).trimmed().replace(QLatin1Char('\n'), QStringLiteral(" | "));
        if (shown.size() > 600) shown = shown.left(600) + QStringLiteral("...");
        // Each fragment ends with '\n', so n counts fragment lines; it chooses between the
        // singular and plural wording.
        const qsizetype n = torn.count('\n');
        const QString what = n == 1 ? QStringLiteral("un rand scris doar pe jumatate") :
                                      QStringLiteral("%1 randuri scrise doar pe jumatate").arg(n);
        *setAside = QStringLiteral("Jurnalul indexurilor acceptate de ANAF (%1) avea %2, probabil de la o oprire a "
                                   "programului; %3 deoparte in %4: %5")
                        .arg(indexJournalPath(), what, n == 1 ? QStringLiteral("a fost pus") : QStringLiteral("au fost puse"),
                             tornEntriesPath(), shown);
    }
    return written;
}

}  // namespace nax::anaf
