/*
 * Reads back what the program wrote: raw file bytes, a sorted list of files under a folder,
 * pdftotext output, one entry of a zip archive, and the first sheet of an XLSX workbook. The sheet
 * reader resolves shared strings from sharedStrings.xml before reading sheet1.xml. Each helper
 * returns an empty result instead of throwing when input is missing or unreadable.
 */
#include "files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QXmlStreamReader>

#include <zip.h>

namespace naxtest {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList filesUnder(const QString& dir)
{
    QStringList out;
    // Hidden and System flags include dotfiles and special files. Folders themselves are not
    // listed, and the paths are made relative to dir and sorted so comparisons do not depend on
    // traversal order.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

QString pdfText(const QString& path)
{
    QProcess p;
    p.start("pdftotext", {path, "-"});
    // "-" makes pdftotext write to stdout. A failed start, a timeout after 30 s or a non-zero exit
    // all give an empty string.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

QByteArray zipEntry(const QString& path, const char* name)
{
    int err = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &err);
    if (!z) return {};
    QByteArray out;
    zip_stat_t st;
    if (zip_stat(z, name, 0, &st) == 0) {
        zip_file_t* f = zip_fopen(z, name, 0);
        // The buffer is sized from the entry's uncompressed size reported by zip_stat.
        out.resize(qsizetype(st.size));
        zip_fread(f, out.data(), st.size);
        zip_fclose(f);
    }
    zip_close(z);
    return out;
}

QMap<QString, XlsxCell> readXlsxSheet(const QString& path)
{
    // Shared strings are read first because string cells store only an index into this list. A
    // <si> with several <t> runs, as in rich text, is joined into one string.
    QStringList shared;
    {
        QXmlStreamReader x(zipEntry(path, "xl/sharedStrings.xml"));
        QString cur;
        bool inSi = false;
        while (!x.atEnd()) {
            x.readNext();
            if (x.isStartElement() && x.name() == u"si") { inSi = true; cur.clear(); }
            else if (x.isStartElement() && x.name() == u"t" && inSi) cur += x.readElementText();
            else if (x.isEndElement() && x.name() == u"si") { inSi = false; shared << cur; }
        }
    }
    QMap<QString, XlsxCell> cells;
    QXmlStreamReader x(zipEntry(path, "xl/worksheets/sheet1.xml"));
    QString ref;
    XlsxCell cell;
    while (!x.atEnd()) {
        x.readNext();
        if (x.isStartElement() && x.name() == u"c") {
            ref = x.attributes().value("r").toString();
            cell = XlsxCell{x.attributes().value("t").toString(), x.attributes().value("s").toString(), {}};
        } else if (x.isStartElement() && x.name() == u"v") {
            cell.value = x.readElementText();
            // For t="s" the number is an index, so <v>2</v> becomes shared[2]; an index out of
            // range gives an empty string through QStringList::value.
            if (cell.type == "s") cell.value = shared.value(cell.value.toInt());
        } else if (x.isEndElement() && x.name() == u"c") {
            // A cell is stored at its end tag, so a <c> without a <v> is kept with an empty value.
            cells.insert(ref, cell);
        }
    }
    return cells;
}

}  // namespace naxtest
