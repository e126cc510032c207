/*
 * Writes what a grid shows into one XLSX sheet through libxlsxwriter: a bold caption row for the
 * visible columns, then one sheet row per visible source row, each cell written in the type its
 * column kind gives. The workbook is written to a temporary file beside the target and, only after
 * workbook_close succeeds, given the usual file mode and renamed over the target. A failure
 * anywhere ends in fail(), which throws a runtime_error naming the path. exportGridInteractive
 * puts the save dialog before this and a confirmation after it.
 */
#include "xlsx_export.h"

#include "nax_grid.h"
#include "nax_kit.h"
#include "nax_settings.h"
#include "nax_ui.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <xlsxwriter.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <locale.h>
#include <stdexcept>

namespace nax::kit {

using nax::db::ColumnKind;

namespace {

[[noreturn]] void fail(const QString& path, const QString& why)
{
    throw std::runtime_error(QStringLiteral("Fisierul %1 nu poate fi scris: %2").arg(path, why).toStdString());
}

// cut to the cell limit, counting characters (never half a surrogate pair)
QByteArray cellText(const QString& s)
{
    // s.size() counts UTF-16 units, which are never fewer than the characters, so a string within
    // the limit in units is within it in characters.
    if (s.size() <= kXlsxMaxText) return s.toUtf8();
    const QList<uint> cps = s.toUcs4();
    // A string over the limit in units may still fit in characters: 40000 units made of 20000
    // surrogate pairs are 20000 characters and pass whole.
    if (cps.size() <= kXlsxMaxText) return s.toUtf8();
    // Cutting in UCS-4 code points keeps or drops a surrogate pair whole, so the UTF-8 result
    // never holds half a character.
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData()), kXlsxMaxText).toUtf8();
}

bool toLxw(const QDateTime& dt, lxw_datetime& out)
{
    // Dates before 1900 or after 9999 return false, and the caller writes their display text
    // instead of a date cell.
    if (!dt.isValid() || dt.date().year() < 1900 || dt.date().year() > 9999) return false;
    out.year = dt.date().year();
    out.month = dt.date().month();
    out.day = dt.date().day();
    out.hour = dt.time().hour();
    out.min = dt.time().minute();
    // Milliseconds fold into fractional seconds: 12:30:45.250 gives sec = 45.25.
    out.sec = dt.time().second() + dt.time().msec() / 1000.0;
    return true;
}

// The temporary file is private (0600); the finished workbook gets the mode
// every other file the program writes gets: an existing file keeps its own, a
// new one follows the user's umask.
void giveUsualMode(const QByteArray& tmpPath, const QByteArray& targetPath)
{
    struct stat st {};
    mode_t mode;
    // An existing target lends its permission bits; the 07777 mask keeps them and drops the
    // file-type bits of st_mode.
    if (::stat(targetPath.constData(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // umask can only be read by setting it, so it is set to 0 and put back at once; with umask
        // 022 a new file gets 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::chmod(tmpPath.constData(), mode);
}

// libxlsxwriter prints numbers with the C library, whose decimal separator
// follows the locale (a comma under ro_RO.UTF-8, which the program takes from
// LANG): the exporting thread works in the C locale until the file is written.
class CLocaleScope {
public:
    // newlocale may return null; then no locale is switched and the destructor does nothing.
    // uselocale changes only the calling thread.
    CLocaleScope() : m_c(::newlocale(LC_ALL_MASK, "C", nullptr)), m_old(m_c ? ::uselocale(m_c) : nullptr) {}
    ~CLocaleScope()
    {
        if (!m_c) return;
        ::uselocale(m_old);
        ::freelocale(m_c);
    }
    // A copy would restore and free the same locale twice.
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t m_c;
    locale_t m_old;
};

// Owns the workbook while it is filled, so an exception thrown meanwhile frees it without writing;
// the pointer is taken out before workbook_close, which frees the workbook itself.
struct Workbook {
    lxw_workbook* wb = nullptr;
    ~Workbook()
    {
        // only reached on a failure before workbook_close: drop it without writing
        if (wb) lxw_workbook_free(wb);
    }
};

}  // namespace

void exportGridToXlsx(const NaxGrid& grid, const QString& path)
{
    // Made first, so it covers every number libxlsxwriter prints, and its destructor restores the
    // previous locale on every exit, a throw included.
    const CLocaleScope cLocale;
    if (path.trimmed().isEmpty()) fail(path, QStringLiteral("numele fisierului lipseste"));
    const QFileInfo target(path);
    // a complete workbook is written beside the target, then renamed over it
    QTemporaryFile tmp(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral(".XXXXXX"));
    // Opening creates the file under a unique name in the target's own folder, so the final rename
    // stays within one file system; it is closed so libxlsxwriter can write to that name itself.
    if (!tmp.open()) fail(path, tmp.errorString());
    const QString tmpName = tmp.fileName();
    tmp.close();
    const QByteArray tmpPath = QFile::encodeName(tmpName);

    QueryModel* model = grid.model();
    const QVector<int> cols = grid.visibleColumns();
    // Both lists are in display order, so the sheet follows the grid's sort and filter; their
    // entries are source indexes into the model.
    const QVector<int> rows = grid.visibleSourceRows();

    Workbook book;
    book.wb = workbook_new(tmpPath.constData());
    if (!book.wb) fail(path, QStringLiteral("nu se poate crea registrul"));
    lxw_worksheet* ws = workbook_add_worksheet(book.wb, nullptr);
    if (!ws) fail(path, QStringLiteral("nu se poate crea foaia"));
    lxw_format* head = workbook_add_format(book.wb);
    format_set_bold(head);
    lxw_format* dateFmt = workbook_add_format(book.wb);
    format_set_num_format(dateFmt, "dd.mm.yyyy");
    lxw_format* dateTimeFmt = workbook_add_format(book.wb);
    format_set_num_format(dateTimeFmt, "dd.mm.yyyy hh:mm:ss");

    auto check = [&](lxw_error e) {
        if (e != LXW_NO_ERROR) fail(path, QString::fromUtf8(lxw_strerror(e)));
    };

    // Sheet row 0 holds the captions, so n data rows need n + 1 sheet rows.
    if (rows.size() + 1 > int(LXW_ROW_MAX))
        fail(path, QStringLiteral("lista are prea multe randuri pentru o foaie XLSX"));

    for (int c = 0; c < cols.size(); ++c) {
        check(worksheet_write_string(ws, 0, lxw_col_t(c), cellText(grid.caption(cols[c])).constData(), head));
        const int px = grid.view()->columnWidth(cols[c]);
        // A zero width leaves the column at its default; 140 px is set as 140 / 7.0 = 20.
        if (px > 0) check(worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), px / 7.0, nullptr));
    }

    for (int r = 0; r < rows.size(); ++r) {
        const lxw_row_t xr = lxw_row_t(r + 1);
        for (int c = 0; c < cols.size(); ++c) {
            const lxw_col_t xc = lxw_col_t(c);
            const QVariant v = model->typedValue(rows[r], cols[c]);
            // Null or invalid values are skipped, leaving the cell empty.
            if (!v.isValid() || v.isNull()) continue;
            const ColumnKind k = model->kind(cols[c]);
            switch (k) {
            case ColumnKind::Integer: {
                // 2^53 is 9007199254740992; an id of 9007199254740993 goes out as that text
                // instead of a rounded number.
                const qint64 n = v.toLongLong();
                // beyond 2^53 a spreadsheet number loses digits: keep those as text
                if (std::llabs(n) <= (qint64(1) << 53))
                    check(worksheet_write_number(ws, xr, xc, double(n), nullptr));
                else
                    check(worksheet_write_string(ws, xr, xc, QByteArray::number(n).constData(), nullptr));
                break;
            }
            case ColumnKind::Float:
            case ColumnKind::Numeric: {
                bool ok = false;
                // Numeric values are parsed from their text; one that does not parse, or a NaN or
                // infinite Float, is written as text.
                const double d = k == ColumnKind::Float ? v.toDouble(&ok) : v.toString().trimmed().toDouble(&ok);
                if (ok && std::isfinite(d))
                    check(worksheet_write_number(ws, xr, xc, d, nullptr));
                else
                    check(worksheet_write_string(ws, xr, xc, cellText(v.toString()).constData(), nullptr));
                break;
            }
            case ColumnKind::Boolean: check(worksheet_write_boolean(ws, xr, xc, v.toBool() ? 1 : 0, nullptr)); break;
            case ColumnKind::Date:
            case ColumnKind::DateTime: {
                // A Date gets midnight so it shares the date-time conversion, and dateFmt shows
                // only the day.
                const QDateTime dt = k == ColumnKind::Date ? QDateTime(v.toDate(), QTime(0, 0)) : v.toDateTime();
                lxw_datetime x{};
                if (toLxw(dt, x))
                    check(worksheet_write_datetime(ws, xr, xc, &x, k == ColumnKind::Date ? dateFmt : dateTimeFmt));
                else
                    check(worksheet_write_string(
                        ws, xr, xc, cellText(nax::db::Query::displayText(v, k)).constData(), nullptr));
                break;
            }
            default:
                check(worksheet_write_string(ws, xr, xc,
                                             cellText(nax::db::Query::displayText(v, k)).constData(), nullptr));
            }
        }
    }

    // book.wb is cleared before workbook_close, so Workbook's destructor never frees it a second
    // time.
    lxw_workbook* wb = book.wb;
    book.wb = nullptr;
    const lxw_error closed = workbook_close(wb);
    if (closed != LXW_NO_ERROR) {
        // The partly written temporary file is removed before the throw.
        QFile::remove(tmpName);
        fail(path, QString::fromUtf8(lxw_strerror(closed)));
    }
    // The mode is set before the rename, so the file never appears under the target's name with
    // the temporary file's private mode.
    giveUsualMode(tmpPath, QFile::encodeName(target.absoluteFilePath()));
    if (std::rename(tmpPath.constData(), QFile::encodeName(target.absoluteFilePath()).constData()) != 0) {
        // errno is read at once, before QFile::remove can change it.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(tmpName);
        fail(path, why);
    }
}

QString exportGridInteractive(QWidget* parent, const NaxGrid& grid, const QString& defaultName,
                              ExportConfirm confirm)
{
    // The proposal is defaultName, passed through safeFileName, inside the documents folder.
    const QString proposed = QDir(documentsFolder()).filePath(safeFileName(defaultName));
    const QString path = nax::ui::dialogs().saveFile(parent, QStringLiteral("Salvare fisier"), proposed,
                                                    QStringLiteral("*.xlsx"), QStringLiteral("xlsx"));
    // A cancelled dialog returns empty with nothing written and nothing shown.
    if (path.isEmpty()) return QString();
    exportGridToXlsx(grid, path);
    info(parent, confirm == ExportConfirm::WithFileName ? QStringLiteral("Fisierul a fost exportat in ") + path
                                                        : QStringLiteral("Fisierul a fost exportat."));
    return path;
}

}  // namespace nax::kit
