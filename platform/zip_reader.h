#pragma once
// Reads ZIP archives held in memory (the authority's answer archives).

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <stdexcept>

struct zip;

namespace nax {

class ZipError : public std::runtime_error {
public:
    explicit ZipError(const QString& m) : std::runtime_error(m.toStdString()), m_message(m) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

class ZipReader {
public:
    // Entries larger than this are refused, so a crafted archive cannot exhaust memory.
    static constexpr qint64 kMaxEntrySize = 64 * 1024 * 1024;

    explicit ZipReader(const QByteArray& archive);  // throws ZipError when not an archive
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    QStringList entryNames() const;
    int entryCount() const;
    // Index of the entry with this name, -1 when absent; caseInsensitive folds A-Z only.
    int find(const QString& name, bool caseInsensitive = false) const;
    QByteArray read(int index) const;  // throws ZipError
    QByteArray read(const QString& name) const;
    // Every entry in order, each read whole so its checksum is checked; a
    // damaged one throws ZipError naming it.
    QList<QByteArray> readAll() const;

private:
    QByteArray m_data;
    ::zip* m_zip = nullptr;
};

}  // namespace nax
