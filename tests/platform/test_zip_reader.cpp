/*
 * Checks the archive reader against archives that libzip builds in memory. Entries are found by
 * name whatever their order, case-insensitively only on request, and read back whole. Data that is
 * not an archive, or an entry that inflates past kMaxEntrySize, is refused with ZipError. makeZip
 * writes into a growable buffer source that outlives the archive, then copies the finished bytes
 * out of it.
 */
#include "zip_reader.h"

#include <gtest/gtest.h>
#include <zip.h>

namespace {

// Builds an archive in memory with the given entries, in the given order.
QByteArray makeZip(const QList<QPair<QString, QByteArray>>& entries)
{
    zip_error_t err;
    zip_error_init(&err);
    // An empty buffer source that libzip fills as the archive is written; zip_source_keep stops
    // zip_close from freeing it, so the written bytes can still be read afterwards.
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    // The entry sources only point at their bytes (freep 0), so those bytes must stay alive until
    // zip_close writes the archive; keep holds them for that long.
    QList<QByteArray> keep;
    for (const auto& e : entries) {
        keep << e.second;
        zip_source_t* s = zip_source_buffer(z, keep.last().constData(), keep.last().size(), 0);
        zip_file_add(z, e.first.toUtf8().constData(), s, ZIP_FL_ENC_UTF_8);
    }
    zip_close(z);
    // After zip_close the source holds the finished archive: it is opened, measured by seeking to
    // its end, rewound and read into a buffer of exactly that size.
    zip_source_open(src);
    zip_source_seek(src, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    QByteArray out(int(size), '\0');
    zip_source_read(src, out.data(), size);
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

}  // namespace

TEST(ZipReader, FindsEntriesByNameInAnyOrderAndReadsThem)
{
    const QByteArray zip = makeZip({{"semnatura_123.xml", "<sig/>"}, {"123.xml", "<Invoice/>"}});
    nax::ZipReader r(zip);
    EXPECT_EQ(r.entryCount(), 2);
    EXPECT_EQ(r.read(r.find("123.xml")), QByteArray("<Invoice/>"));
    // Index 0, because entries keep the order they were added in and the signature file went in
    // first; the exact-case search for the same name finds nothing.
    EXPECT_EQ(r.find("SEMNATURA_123.XML", true), 0);
    EXPECT_EQ(r.find("SEMNATURA_123.XML", false), -1);
    EXPECT_EQ(r.find("missing.xml"), -1);
    EXPECT_THROW(r.read("missing.xml"), nax::ZipError);
}

TEST(ZipReader, RefusesWhatIsNotAnArchive)
{
    EXPECT_THROW(nax::ZipReader(QByteArray("{\"eroare\":\"x\"}")), nax::ZipError);
    // Braces rather than parentheses, since a parenthesised temporary here would parse as a
    // declaration instead of a construction.
    EXPECT_THROW(nax::ZipReader{QByteArray()}, nax::ZipError);
}

TEST(ZipReader, RefusesAnEntryBeyondTheSizeCap)
{
    // a highly compressible entry that inflates past the cap
    const QByteArray big(int(nax::ZipReader::kMaxEntrySize) + 1, 'a');
    // One byte over the cap, all the same letter, so the archive itself stays small and opens
    // fine; the refusal comes only when the entry is inflated by read.
    nax::ZipReader r(makeZip({{"big.xml", big}}));
    EXPECT_THROW(r.read(0), nax::ZipError);
}
