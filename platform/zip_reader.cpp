/*
 * Wraps libzip to open a ZIP archive held in a QByteArray read-only and read its entries by index
 * or by name. Each libzip failure becomes a ZipError with a Romanian message. The constructor
 * copies the bytes into m_data and builds a buffer source over them that libzip does not free, so
 * m_data must outlive m_zip. The destructor discards the archive. Name lookups scan the full name
 * list on each call, and reads cap an entry at kMaxEntrySize, both from its stated size and while
 * decompressing.
 */
#include "zip_reader.h"

#include <zip.h>

namespace nax {

namespace {
// Folds only A-Z; letters outside that range stay as they are.
QString asciiLower(const QString& s)
{
    QString out = s;
    for (QChar& c : out)
        if (c >= 'A' && c <= 'Z') c = QChar(c.unicode() + 32);
    return out;
}
}  // namespace

ZipReader::ZipReader(const QByteArray& archive) : m_data(archive)
{
    // libzip takes an empty buffer for an empty archive; an empty answer is not one
    if (m_data.isEmpty()) throw ZipError(QStringLiteral("Arhiva ZIP invalida: continut gol"));
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(m_data.constData(), zip_uint64_t(m_data.size()), 0, &err);
    if (!src) {
        const QString msg = QString::fromUtf8(zip_error_strerror(&err));
        zip_error_fini(&err);
        throw ZipError(msg);
    }
    // On success the archive owns src; on failure it does not, so the source is freed explicitly
    // below.
    m_zip = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!m_zip) {
        const QString msg = QString::fromUtf8(zip_error_strerror(&err));
        zip_source_free(src);
        zip_error_fini(&err);
        throw ZipError(QStringLiteral("Arhiva ZIP invalida: %1").arg(msg));
    }
    zip_error_fini(&err);
}

ZipReader::~ZipReader()
{
    if (m_zip) zip_discard(m_zip);
}

int ZipReader::entryCount() const { return int(zip_get_num_entries(m_zip, 0)); }

QStringList ZipReader::entryNames() const
{
    QStringList names;
    const int n = entryCount();
    for (int i = 0; i < n; ++i) names << QString::fromUtf8(zip_get_name(m_zip, zip_uint64_t(i), 0));
    return names;
}

int ZipReader::find(const QString& name, bool caseInsensitive) const
{
    const QStringList names = entryNames();
    const QString want = caseInsensitive ? asciiLower(name) : name;
    for (int i = 0; i < names.size(); ++i)
        if ((caseInsensitive ? asciiLower(names[i]) : names[i]) == want) return i;
    return -1;
}

QByteArray ZipReader::read(int index) const
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (index < 0 || zip_stat_index(m_zip, zip_uint64_t(index), 0, &st) != 0)
        throw ZipError(QStringLiteral("Intrarea %1 nu exista in arhiva.").arg(index));
    // The directory's stated size is checked first. The loop below checks again, because a stated
    // size can be wrong.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > zip_uint64_t(kMaxEntrySize))
        throw ZipError(QStringLiteral("Fisierul %1 din arhiva este prea mare.").arg(QString::fromUtf8(st.name)));
    zip_file_t* f = zip_fopen_index(m_zip, zip_uint64_t(index), 0);
    if (!f) throw ZipError(QString::fromUtf8(zip_strerror(m_zip)));
    QByteArray out;
    char buf[65536];
    for (;;) {
        const zip_int64_t n = zip_fread(f, buf, sizeof buf);
        if (n < 0) {
            const QString msg = QString::fromUtf8(zip_file_strerror(f));
            zip_fclose(f);
            throw ZipError(msg);
        }
        if (n == 0) break;
        out.append(buf, int(n));
        // The limit is 67108864 bytes. Reading stops at the first 64 KiB chunk that takes the
        // total past it.
        if (out.size() > kMaxEntrySize) {
            zip_fclose(f);
            throw ZipError(QStringLiteral("Fisierul %1 din arhiva este prea mare.").arg(QString::fromUtf8(st.name)));
        }
    }
    zip_fclose(f);
    return out;
}

QByteArray ZipReader::read(const QString& name) const
{
    // Matches the name exactly, with case.
    const int i = find(name);
    if (i < 0) throw ZipError(QStringLiteral("Fisierul %1 nu exista in arhiva.").arg(name));
    return read(i);
}

QList<QByteArray> ZipReader::readAll() const
{
    QList<QByteArray> out;
    const int n = entryCount();
    for (int i = 0; i < n; ++i) {
        // Rethrows with the entry's name, so the message says which file failed.
        try {
            out.append(read(i));
        } catch (const ZipError& e) {
            const QString name = QString::fromUtf8(zip_get_name(m_zip, zip_uint64_t(i), 0));
            throw ZipError(QStringLiteral("Fisierul %1 din arhiva nu poate fi citit: %2").arg(name, e.message()));
        }
    }
    return out;
}

}  // namespace nax
