#pragma once
// Reading back what the program wrote: files, folders, archive entries and
// the cells of an XLSX workbook.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace naxtest {

// The file's bytes; empty when it cannot be read.
QByteArray readFile(const QString& path);

// Every file under a folder (hidden ones too), relative paths, sorted.
QStringList filesUnder(const QString& dir);

// What pdftotext reads from a file (empty when it is no PDF).
QString pdfText(const QString& path);

// One entry of a zip archive; empty when the archive or the entry is missing.
QByteArray zipEntry(const QString& path, const char* name);

struct XlsxCell {
    QString type;   // "s" shared string, "b" Boolean, "" number
    QString style;  // "s" attribute
    QString value;  // the string itself for shared strings
};

// Cells of the workbook's first sheet by reference ("A1").
QMap<QString, XlsxCell> readXlsxSheet(const QString& path);

}  // namespace naxtest
