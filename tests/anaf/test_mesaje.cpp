// SPV message lists, the list parser, the time sources and the message
// downloads, against the sandbox and a fresh company database. The machine's
// zone is Europe/Bucharest for the whole program.

#include "anaf_fixture.h"
#include "fake_ui.h"
#include "gui_wait.h"
#include "romanian_time.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>

#include <libpq-fe.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>

using nax::anaf::MsgListTable;

namespace {

// Company code used in every list query and in the messages built below; queries and stored rows
// are checked against it.
const QString kCif = "1234567890";
// List path in the prod environment; the target checks add the query string after it.
const QString kListPath = "/prod/FCTEL/rest/listaMesajePaginatieFactura";
const QString kDownloadPath = "/prod/FCTEL/rest/descarcare";

// Setting TZ and calling tzset makes the C library's local time follow Bucharest rules, including
// its summer-time changes. Qt::LocalTime values built by local() follow the same rules.
void useBucharestTime()
{
    setenv("TZ", "Europe/Bucharest", 1);
    tzset();
}

// Seconds since the epoch of a UTC wall-clock time, the way the authority wants it.
QString epochMs(int y, int mo, int d, int h, int mi, int s = 0)
{
    // Whole seconds become milliseconds by appending three zeros. 1970-01-01 00:00:01 UTC gives
    // "1" + "000" = "1000", and one second before the epoch gives "-1000".
    return QString::number(QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toSecsSinceEpoch()) + "000";
}

QDateTime local(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0)
{
    // LocalTime, so the instant depends on TZ, which useBucharestTime sets.
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
}

// Builds one inbox entry in the shape the list answer uses, with detalii naming the upload index
// and kCif; every value is a string.
QJsonObject message(const QString& dataCreare, const QString& id, const QString& index, const QString& tip,
                    const QString& xml = QString())
{
    QJsonObject m{{"data_creare", dataCreare}, {"cif", kCif}, {"id_solicitare", index},
                  {"detalii", "Factura cu id_incarcare=" + index + " emisa de cif_emitent=" + kCif},
                  {"tip", tip}, {"id", id}};
    // xml is added only when given; the sandbox puts it into the archive it serves for that
    // message, as the either-order test checks.
    if (!xml.isEmpty()) m.insert("xml", xml);
    return m;
}

// Invalid JSON or a non-object gives an empty object, so a later check on a member fails instead
// of crashing.
QJsonObject parse(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

// A ZIP archive built here, so its exact bytes are known. Each entry is
// {name, data, stored?}.
struct Entry {
    QString name;
    QByteArray data;
    // true stores the bytes uncompressed; false deflates them.
    bool stored = false;
};

// Builds the archive in memory through a buffer source. zip_source_keep adds a reference so the
// source outlives zip_close. zip_close writes the archive into the source and drops the archive's
// reference, and the bytes are then read back from the source.
QByteArray makeZip(const QList<Entry>& entries)
{
    zip_error_t err;
    zip_error_init(&err);
    // An empty buffer source; ZIP_TRUNCATE below starts a new archive in it.
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_source_keep(src);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    for (const Entry& e : entries) {
        // With freep 0, libzip neither copies nor frees the data. Each entry's bytes must
        // therefore stay alive until zip_close reads them; the caller holds entries for the whole
        // call.
        zip_source_t* s = zip_source_buffer(za, e.data.constData(), zip_uint64_t(e.data.size()), 0);
        const zip_int64_t i = zip_file_add(za, e.name.toUtf8().constData(), s, ZIP_FL_ENC_UTF_8);
        // zip_file_add returns the new entry's index, which selects the method for that entry
        // alone.
        zip_set_file_compression(za, zip_uint64_t(i), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    zip_close(za);
    QByteArray out;
    zip_source_open(src);
    char buf[4096];
    // Reads 4096-byte chunks until zip_source_read returns 0 at the end, or a negative value.
    for (zip_int64_t n; (n = zip_source_read(src, buf, sizeof buf)) > 0;) out.append(buf, int(n));
    zip_source_close(src);
    // Drops the reference taken by zip_source_keep, which frees the buffer.
    zip_source_free(src);
    zip_error_fini(&err);
    return out;
}

// The non-ASCII letters let the tests see that the UTF-8 bytes reach the text columns unchanged.
const QString kInvoice = QStringLiteral(
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:"
    "Invoice-2\"><cbc:ID xmlns:cbc=\"urn:x\">F-1</cbc:ID><Note>Șoseaua Ștefan cel Mare, țară</Note></Invoice>\n");
// Also non-ASCII; compared byte for byte after storage.
const QString kSignature = QStringLiteral("<?xml version=\"1.0\"?><Signature>semnătură</Signature>\n");

}  // namespace

// ---------------------------------------------------------------- without sandbox

class MesajeOffline : public ::testing::Test {
protected:
    // TZ is set before the application exists, so nothing reads local time under another zone.
    static void SetUpTestSuite()
    {
        useBucharestTime();
        naxtest::ensureApplication("test_mesaje");
    }
    // A new processor for each test, so no state carries over between tests.
    void SetUp() override { pa = std::make_unique<TfProcAnaf>(); }

    std::unique_ptr<TfProcAnaf> pa;
    // One table per test; ListaMesajeToDs opens it when it is closed and appends to it when it is
    // open.
    MsgListTable ds;

    // The id column of each row, in table order.
    QStringList ids() const
    {
        QStringList out;
        for (int r = 0; r < ds.count(); ++r) out << ds.value(r, "id");
        return out;
    }
};

// A recorded answer of the authority; its two messages fill the six columns in the order
// data_creare, cif, id_solicitare, detalii, tip, id.
TEST_F(MesajeOffline, ListaMesajeToDsFillsTheSixColumnsFromARealAnswer)
{
    QFile f(naxtest::dataDir() + "/anaf-samples/efactura-lista/paginatie_ok_last_page.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    pa->ListaMesajeToDs(QString::fromUtf8(f.readAll()), "Toate", ds);

    ASSERT_TRUE(ds.isOpen());
    ASSERT_EQ(ds.count(), 2);
    // presented by data_creare, then id
    EXPECT_EQ(ds.row(0), (QStringList{"202210311452", "8000000000", "5001120366",
                                      "Erori de validare identificate la factura primita cu id_incarcare=5001120366",
                                      "ERORI FACTURA", "3001474424"}));
    EXPECT_EQ(ds.value(1, "id"), "3001474425");
    EXPECT_EQ(ds.value(1, "id_solicitare"), "5001120362");
    // The model's row and column counts agree with the dataset's: two rows, six columns.
    EXPECT_EQ(ds.rowCount(), 2);
    EXPECT_EQ(ds.columnCount(), 6);
    EXPECT_EQ(ds.headerData(3, Qt::Horizontal).toString(), "detalii");
}

// Each value is copied as its JSON text rather than through a double. A 20-digit id, 1.50, -0 and
// 1e3 keep their written form, null becomes empty, and escapes are decoded, the surrogate pair
// into one emoji.
TEST_F(MesajeOffline, NumbersKeepTheirDigits)
{
    // ids beyond what a double holds, and numbers written in other forms
    pa->ListaMesajeToDs(
        R"({"mesaje":[{"data_creare":202504031422,"cif":8000000000,"id_solicitare":5001120362,)"
        R"("detalii":"a \"b\" \u0219\ud83d\ude00","tip":"ERORI FACTURA","id":30014744251234567891},)"
        R"({"data_creare":"202504031423","cif":1.50,"id_solicitare":-0,"detalii":null,"tip":"X","id":1e3}]})",
        "Toate", ds);
    ASSERT_EQ(ds.count(), 2);
    EXPECT_EQ(ds.row(0), (QStringList{"202504031422", "8000000000", "5001120362",
                                      QString::fromUtf8("a \"b\" \u0219\U0001F600"), "ERORI FACTURA",
                                      "30014744251234567891"}));
    EXPECT_EQ(ds.row(1), (QStringList{"202504031423", "1.50", "-0", "", "X", "1e3"}));
}

// Filter names match exactly. Toate keeps all, Client keeps ERORI FACTURA and FACTURA TRIMISA, and
// Furn keeps FACTURA PRIMITA; a lower-case or empty name keeps nothing but still leaves the table
// open.
TEST_F(MesajeOffline, FiltersAndErrors)
{
    const QString answer =
        R"({"Errors":[],"mesaje":[)"
        R"({"data_creare":"202504010000","cif":"1","id_solicitare":"51","detalii":"d","tip":"FACTURA PRIMITA","id":"1"},)"
        R"({"data_creare":"202504010000","cif":"1","id_solicitare":"52","detalii":"d","tip":"ERORI FACTURA","id":"2"},)"
        R"({"data_creare":"202504010000","cif":"1","id_solicitare":"53","detalii":"d","tip":"FACTURA TRIMISA","id":"3"}]})";
    const struct {
        QString filter;
        QStringList ids;
    } cases[] = {{"Toate", {"1", "2", "3"}}, {"Client", {"2", "3"}}, {"Furn", {"1"}},
                 {"toate", {}},              {"client", {}},          {"", {}}};
    for (const auto& c : cases) {
        // Closed before each run, so every filter starts from an empty table.
        ds.close();
        pa->ListaMesajeToDs(answer, c.filter, ds);
        EXPECT_TRUE(ds.isOpen()) << c.filter.toStdString();
        EXPECT_EQ(ids(), c.ids) << c.filter.toStdString();
    }

    // the same answer again on the open table: every message twice
    ds.close();
    pa->ListaMesajeToDs(answer, "Client", ds);
    pa->ListaMesajeToDs(answer, "Client", ds);
    // The four rows come out sorted, with duplicates side by side, not in the order the two calls
    // appended them (2, 3, 2, 3).
    EXPECT_EQ(ids(), (QStringList{"2", "2", "3", "3"}));

    // An eroare member, or the first errorMessage in Errors, is raised as the authority's text
    // alone. Structural problems in the answer get the method name as a prefix.
    const struct {
        QString text, error;
    } errors[] = {
        {R"({"eroare":"Nu exista mesaje in ultimele 15 zile","titlu":"Lista Mesaje","mesaje":[]})",
         "Nu exista mesaje in ultimele 15 zile"},
        {R"({"Errors":[{"errorMessage":"Eroare de sistem"},{"errorMessage":"a doua"}],"mesaje":[]})",
         "Eroare de sistem"},
        {R"({"mesaje":{}})", "(ListaMesajeToDs) \"mesaje\" nu este o lista"},
        {R"({"titlu":"Lista Mesaje"})", "(ListaMesajeToDs) Raspunsul nu contine \"mesaje\""},
        {R"({"Errors":"x","mesaje":[]})", "(ListaMesajeToDs) \"Errors\" nu este o lista"},
        {R"([1,2])", "(ListaMesajeToDs) Raspunsul nu este un obiect JSON"},
    };
    for (const auto& e : errors) {
        ds.close();
        // Reopened empty, so the count below shows that nothing was added.
        ds.open();
        EXPECT_EQ(errorOf([&] { pa->ListaMesajeToDs(e.text, "Toate", ds); }), e.error) << e.text.toStdString();
        EXPECT_EQ(ds.count(), 0);
    }
    // the published daily-limit example with its stray brace is no JSON
    const QString broken1 = R"({"eroare":"S-au facut deja 10 descarcari","titlu":"x"}})";
    // The parser's own reason sits between the prefix and the whole answer, which is quoted at the
    // end.
    const QString why = errorOf([&] { pa->ListaMesajeToDs(broken1, "Toate", ds); });
    EXPECT_TRUE(why.startsWith("(ListaMesajeToDs) Raspuns JSON invalid: ")) << why.toStdString();
    EXPECT_TRUE(why.endsWith(". Raspuns ANAF: " + broken1)) << why.toStdString();

    // a message without one of its members: the rows before it stay, nothing half-built
    ds.close();
    const QString broken =
        R"({"mesaje":[{"data_creare":"202504010000","cif":"1","id_solicitare":"51","detalii":"d","tip":"T","id":"1"},)"
        R"({"data_creare":"202504010001","cif":"1","id_solicitare":"52","tip":"T","id":"2"}]})";
    // Messages are counted from 1 in the error. The first row stays in the table and append mode
    // is ended, so the table is left usable.
    EXPECT_EQ(errorOf([&] { pa->ListaMesajeToDs(broken, "Toate", ds); }),
              "(ListaMesajeToDs) Mesajul 2 din \"mesaje\" nu contine \"detalii\"");
    EXPECT_EQ(ids(), QStringList{"1"});
    EXPECT_FALSE(ds.isAppending());

    // a caller's table without one of the columns
    MsgListTable narrow({{"data_creare", 40}, {"cif", 50}, {"id_solicitare", 50}, {"tip", 50}, {"id", 50}});
    EXPECT_EQ(errorOf([&] { pa->ListaMesajeToDs(answer, "Toate", narrow); }),
              "Campul detalii nu exista in tabela.");
    EXPECT_EQ(narrow.count(), 0);
}

// The detalii value is 999 letters, one emoji of two UTF-16 units, then bcd. The cut keeps the
// emoji whole and drops bcd, so it never falls inside the surrogate pair.
TEST_F(MesajeOffline, LongTextIsCutToTheColumnWidth)
{
    const QString longText = QString(999, 'a') + QString::fromUtf8("\U0001F600") + "bcd";
    pa->ListaMesajeToDs(QString(R"({"mesaje":[{"data_creare":"1","cif":"2","id_solicitare":"3","detalii":"%1",)"
                                R"("tip":"4","id":"5"}]})")
                            .arg(longText),
                        "Toate", ds);
    EXPECT_EQ(ds.value(0, "detalii"), QString(999, 'a') + QString::fromUtf8("\U0001F600"));
}

TEST_F(MesajeOffline, Iso8601Reader)
{
    const struct {
        QString text;
        QDateTime want;  // invalid: refused
    } cases[] = {
        {"2025-04-03T14:22:33.1234567", local(2025, 4, 3, 14, 22, 33, 123)},  // the time service's own form
        {"2025-04-03T14:22:33.123456", local(2025, 4, 3, 14, 22, 33, 123)},
        {"2025-04-03T14:22:33.9", local(2025, 4, 3, 14, 22, 33, 900)},
        {"2025-04-03T14:22:33", local(2025, 4, 3, 14, 22, 33)},
        {"2025-04-03T14:22:33Z", QDateTime(QDate(2025, 4, 3), QTime(14, 22, 33), Qt::UTC)},
        {"2025-04-03T14:22:33+03:00", QDateTime(QDate(2025, 4, 3), QTime(11, 22, 33), Qt::UTC)},
        {"2025-04-03T01:22:33.5-0230", QDateTime(QDate(2025, 4, 3), QTime(3, 52, 33, 500), Qt::UTC)},
        {"2025-04-03T14:22:33+03", QDateTime(QDate(2025, 4, 3), QTime(11, 22, 33), Qt::UTC)},
        {"", {}},
        {"2025-04-03 14:22:33", {}},
        {"2025-04-03T14:22", {}},
        {"2025-4-03T14:22:33", {}},
        {"2025-02-29T14:22:33", {}},
        {"2025-04-03T24:00:00", {}},
        {"2025-04-03T14:60:00", {}},
        {"2025-04-03T14:22:33.", {}},
        {"2025-04-03T14:22:33+3:00", {}},
        {"2025-04-03T14:22:33+03:0", {}},
        {"2025-04-03T14:22:33+24:00", {}},
        {"2025-04-03T14:22:33Zx", {}},
        {" 2025-04-03T14:22:33", {}},
        {"2025-04-03t14:22:33", {}},
    };
    for (const auto& c : cases) {
        // A sentinel value shows that a refused text leaves the output untouched.
        QDateTime got = QDateTime(QDate(2000, 1, 1), QTime(0, 0));
        const bool ok = TfProcAnaf::ReadIso8601(c.text, got);
        EXPECT_EQ(ok, c.want.isValid()) << c.text.toStdString();
        if (!c.want.isValid()) {
            EXPECT_EQ(got, QDateTime(QDate(2000, 1, 1), QTime(0, 0))) << c.text.toStdString();
            continue;
        }
        // Zone, date and time are compared separately, since QDateTime equality compares instants
        // and would accept a LocalTime result for a UTC one at the same instant.
        EXPECT_EQ(got.timeSpec(), c.want.timeSpec()) << c.text.toStdString();
        EXPECT_EQ(got.date(), c.want.date()) << c.text.toStdString();
        EXPECT_EQ(got.time(), c.want.time()) << c.text.toStdString();
    }
}

// Local time is converted to UTC by Bucharest rules and sent as whole seconds followed by three
// zeros: 12:00 on 2025-04-03 (UTC+3) gives 09:00 UTC. Milliseconds are dropped toward zero, so
// 23:59:59.500 UTC before the epoch gives "0000", while 23:59:59 gives "-1000". In the repeated
// autumn hour the later, winter-time reading counts: 03:30 on 2025-10-26 is 01:30 UTC.
TEST_F(MesajeOffline, LocalTimeToAuthorityMilliseconds)
{
    const QString op = "GetListaMesajeCuPag";
    const struct {
        QDateTime at;
        QString want;
    } cases[] = {
        {local(2025, 4, 3, 12, 0), epochMs(2025, 4, 3, 9, 0)},        // summer time, UTC+3
        {local(2025, 1, 15, 12, 0), epochMs(2025, 1, 15, 10, 0)},     // winter time, UTC+2
        {local(2025, 1, 15, 12, 0, 0, 750), epochMs(2025, 1, 15, 10, 0)},
        // spring change day, 2025-03-30: 03:00 local does not exist
        {local(2025, 3, 30, 2, 59, 59), epochMs(2025, 3, 30, 0, 59, 59)},
        {local(2025, 3, 30, 4, 0), epochMs(2025, 3, 30, 1, 0)},
        {local(2025, 3, 30, 12, 0), epochMs(2025, 3, 30, 9, 0)},
        // autumn change day, 2025-10-26: 03:00-03:59 happens twice, the later counts
        {local(2025, 10, 26, 2, 59, 59), epochMs(2025, 10, 25, 23, 59, 59)},
        {local(2025, 10, 26, 3, 0), epochMs(2025, 10, 26, 1, 0)},
        {local(2025, 10, 26, 3, 30), epochMs(2025, 10, 26, 1, 30)},
        {local(2025, 10, 26, 4, 0), epochMs(2025, 10, 26, 2, 0)},
        // the epoch and just before it (Bucharest was UTC+2 then)
        {local(1970, 1, 1, 2, 0), "0000"},
        {local(1970, 1, 1, 1, 59, 59), "-1000"},
        {local(1970, 1, 1, 1, 59, 59, 500), "0000"},  // -0.5 s: the fraction goes toward zero
        {QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC), "0000"},
        {QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59), Qt::UTC), "-1000"},
        {QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59, 500), Qt::UTC), "0000"},
        // a value with a zone stands for its instant
        {QDateTime(QDate(2025, 4, 3), QTime(11, 22, 33), Qt::UTC), epochMs(2025, 4, 3, 11, 22, 33)},
    };
    // Printed with milliseconds, so a failing case names its exact input.
    for (const auto& c : cases)
        EXPECT_EQ(TfProcAnaf::AnafEpochMs(c.at, op), c.want) << c.at.toString(Qt::ISODateWithMs).toStdString();

    // Every second of the skipped hour is refused, with the name passed as op as the prefix and
    // the time echoed.
    for (const QTime t : {QTime(3, 0), QTime(3, 30), QTime(3, 59, 59)})
        EXPECT_EQ(errorOf([&] { TfProcAnaf::AnafEpochMs(QDateTime(QDate(2025, 3, 30), t, Qt::LocalTime), op); }),
                  "(GetListaMesajeCuPag) Ora locala 2025-03-30 " + t.toString("HH:mm:ss")
                      + " nu exista (trecerea la ora de vara)");
}

// The program takes Bucharest time at start, whatever zone the machine is in.
TEST(AnafEpochMsTest, BucharestWallTimeWhateverTheMachineZone)
{
    const QString op = "GetListaMesajeCuPag";
    // Saved, so the rest of the program gets its zone back.
    const QByteArray oldTz = qgetenv("TZ");
    const auto local = [](int y, int mo, int d, int h, int mi) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime);
    };
    // UTC has no summer time, and New York changes on other dates and at another offset, so taking
    // the rules from the machine's zone would show.
    for (const char* machineZone : {"UTC", "America/New_York"}) {
        SCOPED_TRACE(machineZone);
        setenv("TZ", machineZone, 1);
        tzset();
        // Called after each change of TZ; from then on, LocalTime values follow Bucharest whatever
        // TZ says.
        nax::useRomanianTime();
        // 2026: summer time from 29 March 03:00 to 25 October 04:00
        EXPECT_EQ(TfProcAnaf::AnafEpochMs(local(2026, 1, 10, 9, 0), op), epochMs(2026, 1, 10, 7, 0));
        EXPECT_EQ(TfProcAnaf::AnafEpochMs(local(2026, 3, 29, 2, 59), op), epochMs(2026, 3, 29, 0, 59));
        EXPECT_EQ(TfProcAnaf::AnafEpochMs(local(2026, 3, 29, 4, 0), op), epochMs(2026, 3, 29, 1, 0));
        EXPECT_EQ(TfProcAnaf::AnafEpochMs(local(2026, 7, 1, 12, 0), op), epochMs(2026, 7, 1, 9, 0));
        // 03:30 on the autumn change day falls in the repeated hour; the later reading, UTC+2,
        // gives 01:30.
        EXPECT_EQ(TfProcAnaf::AnafEpochMs(local(2026, 10, 25, 3, 30), op), epochMs(2026, 10, 25, 1, 30));
        EXPECT_EQ(TfProcAnaf::AnafEpochMs(local(2026, 10, 25, 5, 0), op), epochMs(2026, 10, 25, 3, 0));
        // 03:30 on the spring change day does not exist and is refused.
        EXPECT_FALSE(errorOf([&] { TfProcAnaf::AnafEpochMs(local(2026, 3, 29, 3, 30), op); }).isEmpty());
        // Qt's own local time agrees
        EXPECT_EQ(local(2026, 12, 12, 14, 30).toUTC(), QDateTime(QDate(2026, 12, 12), QTime(12, 30), Qt::UTC));
    }
    // An unset TZ is replaced with Bucharest rather than left unset, since the tests that follow
    // expect Bucharest time.
    qputenv("TZ", oldTz.isNull() ? QByteArray("Europe/Bucharest") : oldTz);
    tzset();
}

// ---------------------------------------------------------------- against the sandbox

class MesajeTest : public AnafTest {
protected:
    // TZ is set before the base fixture's suite setup runs.
    static void SetUpTestSuite()
    {
        useBucharestTime();
        AnafTest::SetUpTestSuite();
    }

    void SetUp() override
    {
        AnafTest::SetUp();
        // Both time services point at the sandbox, and reloadSettings makes the program read the
        // new addresses.
        qputenv("NAX_TIME_HOST", sb->baseUrl(naxtest::Sandbox::Time).toUtf8());
        qputenv("NAX_TIME2_HOST", sb->baseUrl(naxtest::Sandbox::Time2).toUtf8());
        nax::reloadSettings();
        // A fixed sandbox clock, so day windows such as zile=5 have a known end.
        sb->setState(QJsonObject{{"now", "2025-04-10T12:00:00"}});
        // A fresh directory for each test's downloaded archives, removed with the fixture.
        tmp = std::make_unique<QTemporaryDir>();
        // the demo company's stored messages out of the way, so counts are ours
        db->exec("delete from anaf_e_fact_msg");
        db->exec("delete from anaf_e_fact_msg_toate");
        db->exec("delete from anaf_e_fact_furn_msg");
    }

    // One valid certificate, listed once, so certificate-mode calls find a certificate to present.
    void certificate()
    {
        addValidCert("spv", "4E4158000077");
        listSerial("4E4158000077");
    }

    // The messages the sandbox's list and download services answer from.
    void inbox(const QJsonArray& messages) { sb->setState(QJsonObject{{"messages", messages}}); }

    // Runs a super-user statement on the test database (replacing functions).
    void adminSql(const QString& sql)
    {
        PGresult* r = PQexec(db->admin(), sql.toUtf8().constData());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        const QString err = QString::fromUtf8(PQresultErrorMessage(r));
        PQclear(r);
        if (!ok) throw std::runtime_error(err.toStdString());
    }

    // A scripted download answer with these bytes.
    void serveArchive(const QByteArray& bytes, const char* host = naxtest::Sandbox::Token,
                      const QString& contentType = "application/zip")
    {
        // The body travels base64-encoded so that NUL and high bytes survive the JSON script. The
        // * in the path matches any environment, so the same answer serves test and prod calls.
        script(host, "/*/FCTEL/rest/descarcare", 200, QString(), contentType,
               QJsonObject{{"body_b64", QString::fromLatin1(bytes.toBase64())}});
    }

    // Returned as text, compared as "0", "1" and so on.
    QString count(const QString& table) { return db->scalar("select count(*) from " + table); }

    QString path(const QString& name) const { return tmp->filePath(name); }
    static QByteArray fileBytes(const QString& p)
    {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }

    std::unique_ptr<QTemporaryDir> tmp;
};

// With two messages per page, five messages give three pages. Two more arrive after page 1, so the
// total goes from 3 to 4, and pages 1 to 3 still give two ids each, six in all.
TEST_F(MesajeTest, PagedListIsReadPageByPageWithTheWindowInMilliseconds)
{
    sb->setState(QJsonObject{{"page_size", 2}});
    QJsonArray msgs;
    for (int i = 1; i <= 5; ++i)
        msgs.append(message("2025040" + QString::number(i) + "100" + QString::number(i),
                            "300000000" + QString::number(i), "500000000" + QString::number(i),
                            i == 2 ? "FACTURA PRIMITA" : "FACTURA TRIMISA"));
    inbox(msgs);

    const QDateTime start = local(2025, 4, 1, 0, 0, 0, 999);  // summer time: 2025-03-31 21:00 UTC
    const QDateTime end = local(2025, 4, 10, 11, 0);
    // In the expected window, start's 999 ms are dropped and end's 11:00 local is 08:00 UTC; each
    // request appends its own page number.
    const QString query = "?startTime=" + epochMs(2025, 3, 31, 21, 0) + "&endTime=" + epochMs(2025, 4, 10, 8, 0)
                          + "&cif=" + kCif + "&pagina=";
    certificate();

    // The same sequence runs on the certificate client, then on the token client, each against its
    // own host.
    for (const bool api : {false, true}) {
        // The first pass changed the inbox, so each pass starts again from the five messages.
        sb->setState(QJsonObject{{"messages", msgs}});
        const char* host = api ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert;
        QStringList pages;
        QList<int> totals;
        for (int page = 1; page <= 3; ++page) {
            int code = -1;
            QString text = "x", content = "y";
            if (api)
                pa->GetListaMesajeCuPagApi("prod", start, end, kCif, QString::number(page), code, text, content);
            else
                pa->GetListaMesajeCuPag("prod", start, end, kCif, QString::number(page), code, text, content);
            ASSERT_EQ(code, 200);
            EXPECT_EQ(text, "OK");
            const QJsonObject o = parse(content);
            EXPECT_EQ(o.value("index_pagina_curenta").toInt(), page);
            totals << o.value("numar_total_pagini").toInt();
            for (const auto& m : o.value("mesaje").toArray()) pages << m.toObject().value("id").toString();

            const QJsonObject req = lastRequest(host);
            EXPECT_EQ(req.value("target").toString(), kListPath + query + QString::number(page));
            if (api) {
                EXPECT_EQ(naxtest::requestHeader(req, "Authorization"), "Bearer demo-access-token");
                EXPECT_EQ(naxtest::requestHeader(req, "Accept"), "application/json");
            }
            if (page == 1) {
                // two more messages arrive between the pages: the total grows
                QJsonArray more = msgs;
                more.append(message("202504091000", "3000000008", "5000000008", "ERORI FACTURA"));
                more.append(message("202504091001", "3000000009", "5000000009", "ERORI FACTURA"));
                inbox(more);
            }
        }
        EXPECT_EQ(totals, (QList<int>{3, 4, 4})) << api;
        EXPECT_EQ(pages.size(), 6) << api;
        EXPECT_EQ(requests(host).size(), 3);
        // reset clears the sandbox state, so the token list, clock and page size are set again for
        // the next pass.
        sb->reset();
        sb->setState(QJsonObject{{"tokens", QJsonArray{"demo-access-token"}}, {"now", "2025-04-10T12:00:00"},
                                 {"page_size", 2}});
    }
}

// A window boundary inside the skipped hour, as the start on one client and the end on the other,
// is refused before anything is sent. code keeps -1, and text and content come back empty.
TEST_F(MesajeTest, ABoundaryInTheSkippedHourSendsNothing)
{
    certificate();
    int code = -1;
    QString text = "x", content = "y";
    const QDateTime gap = local(2025, 3, 30, 3, 30);
    EXPECT_EQ(errorOf([&] {
                  pa->GetListaMesajeCuPag("prod", gap, local(2025, 4, 1, 0, 0), kCif, "1", code, text, content);
              }),
              "(GetListaMesajeCuPag) Ora locala 2025-03-30 03:30:00 nu exista (trecerea la ora de vara)");
    EXPECT_EQ(errorOf([&] {
                  pa->GetListaMesajeCuPagApi("prod", local(2025, 3, 1, 0, 0), gap, kCif, "1", code, text, content);
              }),
              "(GetListaMesajeCuPagApi) Ora locala 2025-03-30 03:30:00 nu exista (trecerea la ora de vara)");
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(text.isEmpty() && content.isEmpty());
    EXPECT_TRUE(sb->requests().isEmpty());
}

// The simple list asks for the last N days through zile. The 2025-03-01 message lies beyond five
// days of the sandbox's 2025-04-10 clock and is not returned, so Toate gets two rows and Client
// only the ERORI FACTURA one.
TEST_F(MesajeTest, SimpleListForNDaysAndItsRows)
{
    inbox({message("202504091200", "3000000001", "5000000001", "FACTURA PRIMITA"),
           message("202504081200", "3000000002", "5000000002", "ERORI FACTURA"),
           message("202503011200", "3000000003", "5000000003", "FACTURA TRIMISA")});  // older than 5 days
    certificate();

    for (const bool api : {false, true}) {
        int code = -1;
        QString text, content;
        if (api)
            pa->GetListaMesajeApi("prod", "5", kCif, code, text, content);
        else
            pa->GetListaMesaje("prod", "5", kCif, code, text, content);
        ASSERT_EQ(code, 200);
        EXPECT_EQ(text, "OK");
        const QJsonObject req = lastRequest(api ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert);
        EXPECT_EQ(req.value("target").toString(), "/prod/FCTEL/rest/listaMesajeFactura?zile=5&cif=" + kCif);

        MsgListTable client, toate;
        pa->ListaMesajeToDs(content, "Client", client);
        pa->ListaMesajeToDs(content, "Toate", toate);
        ASSERT_EQ(client.count(), 1);
        EXPECT_EQ(client.row(0), (QStringList{"202504081200", kCif, "5000000002",
                                              "Factura cu id_incarcare=5000000002 emisa de cif_emitent=" + kCif,
                                              "ERORI FACTURA", "3000000002"}));
        EXPECT_EQ(toate.count(), 2);
    }
}

// An empty inbox answers 200 with an eroare member naming the day count, which the parser raises.
TEST_F(MesajeTest, ErrorAnswersAndStatuses)
{
    // an empty inbox answers 200 with "eroare"
    int code = -1;
    QString text, content;
    pa->GetListaMesajeApi("prod", "5", kCif, code, text, content);
    EXPECT_EQ(code, 200);
    MsgListTable ds;
    EXPECT_EQ(errorOf([&] { pa->ListaMesajeToDs(content, "Toate", ds); }), "Nu exista mesaje in ultimele 5 zile");
    EXPECT_EQ(ds.count(), 0);

    // statuses other than 200: the code and the answer's text (quoted: masked, cut)
    certificate();
    for (const int status : {404, 403, 429}) {
        script(naxtest::Sandbox::Token, "/prod/FCTEL/rest/listaMesajeFactura", status, R"({"status":1})",
               "application/json");
        code = -1;
        text = "x";
        content = "y";
        pa->GetListaMesajeApi("prod", "5", kCif, code, text, content);
        EXPECT_EQ(code, status);
        // text stays empty for these statuses, unlike the downloads further on, which report the
        // reason phrase.
        EXPECT_TRUE(text.isEmpty()) << status;
        EXPECT_EQ(content, R"({"status":1})") << status;
    }
    // The paged certificate client also returns 503 through its outputs, while the paged token
    // client below raises.
    script(naxtest::Sandbox::Cert, kListPath, 503, "down", "text/plain");
    pa->GetListaMesajeCuPag("prod", local(2025, 4, 1, 0, 0), local(2025, 4, 2, 0, 0), kCif, "1", code, text,
                            content);
    EXPECT_EQ(code, 503);
    EXPECT_TRUE(text.isEmpty());
    EXPECT_EQ(content, "down");  // quoted, as every refusal

    script(naxtest::Sandbox::Token, kListPath, 503, "down", "text/plain");
    code = -1;
    EXPECT_EQ(errorOf([&] {
                  pa->GetListaMesajeCuPagApi("prod", local(2025, 4, 1, 0, 0), local(2025, 4, 2, 0, 0), kCif, "1",
                                             code, text, content);
              }),
              "(GetListaMesajeCuPagApi) HTTP/1.1 503 Service Unavailable. Raspuns ANAF: down");
    EXPECT_EQ(code, -1);

    // without a grant nothing is sent
    dm->glUser = "NOBODY";
    // The count is taken first, so the check shows that this call added no request.
    const int before = sb->requests().size();
    EXPECT_EQ(errorOf([&] { pa->GetListaMesajeApi("prod", "5", kCif, code, text, content); }),
              "Userul \"NOBODY\", nu are drepturi de acces la serviciul = \"eFact\" "
              "(tabela oauth2_client_serviciu_em)");
    EXPECT_EQ(sb->requests().size(), before);
}

// The first service's fraction is cut to milliseconds, and a value without a zone stays LocalTime;
// a value with an offset becomes UTC.
TEST_F(MesajeTest, TimeServices)
{
    QDateTime got = local(2000, 1, 1, 0, 0);
    sb->setState(QJsonObject{{"now", "2025-04-03T14:22:33.123456"}});
    pa->GetDateTime_Timeapi(got);  // the service sends seven fraction digits
    EXPECT_EQ(got.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(got.date(), QDate(2025, 4, 3));
    EXPECT_EQ(got.time(), QTime(14, 22, 33, 123));
    // The zone is asked for by name in the query.
    EXPECT_EQ(lastRequest(naxtest::Sandbox::Time).value("target").toString(),
              "/api/Time/current/zone?timeZone=Europe/Bucharest");

    sb->setState(QJsonObject{{"time_value", "2025-04-03T14:22:33+03:00"}});
    pa->GetDateTime_Timeapi(got);
    EXPECT_EQ(got, QDateTime(QDate(2025, 4, 3), QTime(11, 22, 33), Qt::UTC));

    const QDateTime kept = got;
    // Each bad value raises with the value quoted and leaves the previous result in place.
    for (const QString& bad : {QString(""), QString("2025-04-03 14:22:33"), QString("azi")}) {
        sb->setState(QJsonObject{{"time_value", bad}});
        EXPECT_EQ(errorOf([&] { pa->GetDateTime_Timeapi(got); }),
                  "(GetDateTime_Timeapi) Raspunsul nu contine \"dateTime\" valid: \"" + bad + "\"");
        EXPECT_EQ(got, kept);
    }
    // A 404, a JSON answer without dateTime, and an HTML page each raise and leave the result
    // unchanged.
    script(naxtest::Sandbox::Time, "/api/Time/current/zone", 404, "nope", "text/plain");
    EXPECT_EQ(errorOf([&] { pa->GetDateTime_Timeapi(got); }), "(GetDateTime_Timeapi) StatusCode=404");
    script(naxtest::Sandbox::Time, "/api/Time/current/zone", 200, R"({"year":2025})", "application/json");
    EXPECT_EQ(errorOf([&] { pa->GetDateTime_Timeapi(got); }),
              "(GetDateTime_Timeapi) Raspunsul nu contine \"dateTime\" valid: lipsa");
    script(naxtest::Sandbox::Time, "/api/Time/current/zone", 200, "<html/>", "text/html");
    EXPECT_TRUE(errorOf([&] { pa->GetDateTime_Timeapi(got); }).startsWith("(GetDateTime_Timeapi) "));
    EXPECT_EQ(got, kept);

    // FakeUi collects the messages the program shows, so the one message the second service
    // produces can be read below.
    naxtest::FakeUi ui;
    sb->setState(QJsonObject{{"time2_value", "2025-04-03T14:22:33.123456+03:00"}});
    // The second service's value with an offset becomes UTC with its milliseconds kept; the
    // message shown ends with the UTC clock time 11:22:33, not the local 14:22:33.
    pa->GetDateTime_Worldtimeapi(got);
    EXPECT_EQ(got, QDateTime(QDate(2025, 4, 3), QTime(11, 22, 33, 123), Qt::UTC));
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_TRUE(ui.messages[0].startsWith("worldtimeapi = ")) << ui.messages[0].toStdString();
    EXPECT_TRUE(ui.messages[0].endsWith(" 11:22:33")) << ui.messages[0].toStdString();
}

// A token-mode download needs no certificate; the uploaded record with index 5001120362 is the
// document the answer gets attached to.
TEST_F(MesajeTest, StoredArchiveIsTheServedBytesAndTheFunctionRuns)
{
    uploadRecord(demoDaysAgo(5).toString(Qt::ISODate), "FactCI", "1007", "5001120362");
    // deflated and stored entries, signature first: the archive holds 0x00 and high bytes
    const QByteArray zip = makeZip({{"semnatura_5001120362.xml", kSignature.toUtf8(), true},
                                    {"5001120362.xml", kInvoice.toUtf8()}});
    // A NUL in the archive would expose any conversion to text on the way.
    ASSERT_TRUE(zip.contains('\0'));
    serveArchive(zip);

    int code = -1;
    QString text = "x", err = "y";
    const QString file = path("5001120362.zip");
    pa->GetMesajToateApi("prod", "3001474425", "5001120362", kCif, "detalii", "FACTURA TRIMISA", "202504031422",
                         file, code, text, err);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(text, "OK");
    EXPECT_EQ(err, "");
    EXPECT_EQ(lastRequest(naxtest::Sandbox::Token).value("target").toString(), kDownloadPath + "?id=3001474425");
    // The file holds exactly the served bytes.
    EXPECT_EQ(fileBytes(file), zip);

    // bytea's hex text form is \x followed by two hex digits per byte.
    const QString hex = "\\x" + QString::fromLatin1(zip.toHex());
    EXPECT_EQ(db->scalar("select msg_zip::text from anaf_e_fact_msg_toate where msg_id = '3001474425'"), hex);
    EXPECT_EQ(db->scalar("select msg_factura_xml from anaf_e_fact_msg_toate where msg_id = '3001474425'"), kInvoice);
    EXPECT_EQ(db->scalar("select msg_semnatura_xml from anaf_e_fact_msg_toate where msg_id = '3001474425'"),
              kSignature);
    // The other message fields are stored as given; concat_ws checks them in one query.
    EXPECT_EQ(db->scalar("select concat_ws('|', msg_data_creare, msg_cif, msg_index_incarcare, msg_detalii, msg_tip) "
                         "from anaf_e_fact_msg_toate where msg_id = '3001474425'"),
              "202504031422|" + kCif + "|5001120362|detalii|FACTURA TRIMISA");
    // o_anaf_e_fact_msg_ins attached the answer to the document, with the same archive
    EXPECT_EQ(db->scalar("select mesaj_zip::text from anaf_e_fact_msg where id_mesaj = '3001474425'"), hex);
    EXPECT_EQ(db->scalar("select mesaj_semnatura from anaf_e_fact_msg where id_mesaj = '3001474425'"), kSignature);
}

// The sandbox builds the archive from the inbox message's xml in either entry order. Entries are
// found by name, so both orders give the same invoice and a signature.
TEST_F(MesajeTest, SandboxArchivesInEitherOrderYieldXmlAndSignature)
{
    certificate();
    inbox({message("202504031422", "3000000011", "5000000011", "FACTURA PRIMITA", kInvoice)});
    for (const QString order : {"xml_first", "signature_first"}) {
        sb->setState(QJsonObject{{"zip_order", order}});
        // Removed before each pass, so the second insert is not refused as a duplicate.
        db->exec("delete from anaf_e_fact_msg_toate where msg_id = '3000000011'");
        int code = -1;
        QString text, err;
        pa->GetMesajToate("prod", "3000000011", "5000000011", kCif, "d", "FACTURA PRIMITA", "202504031422",
                          QString(), code, text, err);
        ASSERT_EQ(code, 200) << order.toStdString();
        EXPECT_EQ(err, "");
        EXPECT_EQ(db->scalar("select msg_factura_xml from anaf_e_fact_msg_toate where msg_id = '3000000011'"),
                  kInvoice);
        EXPECT_TRUE(db->scalar("select msg_semnatura_xml from anaf_e_fact_msg_toate where msg_id = '3000000011'")
                        .contains("NaxSandboxSignature"));
        // The request went to the certificate host, which recorded the serial presented.
        EXPECT_FALSE(lastRequest(naxtest::Sandbox::Cert).value("cert_serial").isNull());
    }
}

// Entry names match regardless of case, but only at the archive's root, so an entry under x/ or
// one named by the message id is not found. A third entry makes the stored download refuse the
// archive by its count.
TEST_F(MesajeTest, ArchiveEntriesAreFoundByNameAtTheRootOnly)
{
    const QString idx = "5001";
    const struct {
        QList<Entry> entries;
        QString toateError;  // empty: stored
    } cases[] = {
        {{{"SEMNATURA_5001.XML", kSignature.toUtf8()}, {"5001.Xml", kInvoice.toUtf8()}}, ""},
        {{{"x/5001.xml", kInvoice.toUtf8()}, {"semnatura_5001.xml", kSignature.toUtf8()}},
         "(GetMesajToateApi) Fisierul 5001.xml nu exista in arhiva."},
        {{{"3001.xml", kInvoice.toUtf8()}, {"semnatura_3001.xml", kSignature.toUtf8()}},  // named by the message id
         "(GetMesajToateApi) Fisierul 5001.xml nu exista in arhiva."},
        {{{"5001.xml", kInvoice.toUtf8()}, {"semnatura_5001.xml", kSignature.toUtf8()}, {"extra.txt", "x"}},
         "Eroare in procedura GetMesajToateApi, fisierul zip trebuie sa aiba 2 fisiere. Nr. Fisiere=3"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // n gives each case its own file.
        ++n;
        // Cleared for each case, so every count starts at 0.
        db->exec("delete from anaf_e_fact_msg_toate");
        const QByteArray zip = makeZip(c.entries);
        serveArchive(zip);
        int code = -1;
        QString text, err;
        const QString file = path(QString("a%1.zip").arg(n));
        EXPECT_EQ(errorOf([&] {
                      pa->GetMesajToateApi("prod", "3001", idx, kCif, "d", "ERORI FACTURA", "202504031422", file,
                                           code, text, err);
                  }),
                  c.toateError.isEmpty() ? "<no error>" : c.toateError)
            << n;
        // written once the archive holds its entries, never when it lacks one
        EXPECT_EQ(fileBytes(file), c.toateError.contains("nu exista") ? QByteArray("<none>") : zip) << n;
        // Only a fully accepted archive is stored.
        EXPECT_EQ(count("anaf_e_fact_msg_toate"), c.toateError.isEmpty() ? "1" : "0") << n;
    }

    // GetMesaj does not count entries: the third one is ignored
    uploadRecord(demoDaysAgo(5).toString(Qt::ISODate), "FactCI", "1007", idx);
    serveArchive(makeZip(cases[3].entries));
    int code = -1;
    QString text;
    pa->GetMesajApi("prod", "3001", idx, "d", "FACTURA TRIMISA", "202504031422", QString(), code, text);
    EXPECT_EQ(code, 200);
    // One attached answer, although the archive holds three entries.
    EXPECT_EQ(count("anaf_e_fact_msg"), "1");

    // outside "prod" the archive is only written, whatever it holds
    const QByteArray three = makeZip(cases[3].entries);
    // Only "prod" exactly leads to storing. "test" and "Prod" only write the file and store
    // nothing, and the environment goes into the path as given.
    for (const QString env : {"test", "Prod"}) {
        serveArchive(three);
        QString err = "y";
        const QString file = path(env + ".zip");
        pa->GetMesajToateApi(env, "3001", idx, kCif, "d", "ERORI FACTURA", "202504031422", file, code, text, err);
        EXPECT_EQ(code, 200);
        EXPECT_EQ(err, "");
        EXPECT_EQ(fileBytes(file), three);
        EXPECT_EQ(lastRequest(naxtest::Sandbox::Token).value("path").toString(),
                  "/" + env + "/FCTEL/rest/descarcare");
    }
    EXPECT_EQ(count("anaf_e_fact_msg_toate"), "0");
}

// "Descarca mesaj" names the operator's file: an answer that is no whole
// archive must leave the file there as it was and must not pass for a download.
TEST_F(MesajeTest, ABrokenArchiveLeavesTheOperatorsFileAsItWasInEveryEnvironment)
{
    // A complete archive with both entries; half of it, and an archive without the signature,
    // serve as the broken answers.
    const QByteArray good = makeZip({{"5001.xml", kInvoice.toUtf8()}, {"semnatura_5001.xml", kSignature.toUtf8()}});
    const struct {
        const char* name;
        QByteArray body;
        QString error;
    } cases[] = {
        {"empty", QByteArray(), "(GetMesajApi) Arhiva ZIP invalida"},
        {"truncated", good.left(good.size() / 2), "(GetMesajApi) Arhiva ZIP invalida"},
        {"no signature", makeZip({{"5001.xml", kInvoice.toUtf8()}}),
         "(GetMesajApi) Fisierul semnatura_5001.xml nu exista in arhiva."},
    };
    uploadRecord(demoDaysAgo(5).toString(Qt::ISODate), "FactCI", "1007", "5001");
    const QString file = path("mesaj_eFact_5001.zip");
    // Both environments are tried, since outside prod the archive is otherwise only written.
    for (const QString env : {"test", "prod"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(env.toStdString() + " " + c.name);
            {
                QFile f(file);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write("the operator's good archive");
            }
            serveArchive(c.body);
            int code = -1;
            QString text;
            EXPECT_TRUE(errorOf([&] {
                            pa->GetMesajApi(env, "3001", "5001", "d", "FACTURA TRIMISA", "202504031422", file, code,
                                            text);
                        }).startsWith(c.error));
            EXPECT_EQ(fileBytes(file), QByteArray("the operator's good archive"));
            // No other file is left in the directory either.
            EXPECT_EQ(QDir(tmp->path()).entryList(QDir::Files), QStringList{"mesaj_eFact_5001.zip"});
        }
    }
    // No broken answer was attached.
    EXPECT_EQ(count("anaf_e_fact_msg"), "0");

    // a whole archive replaces the file
    serveArchive(good);
    int code = -1;
    QString text;
    pa->GetMesajApi("test", "3001", "5001", "d", "FACTURA TRIMISA", "202504031422", file, code, text);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(fileBytes(file), good);
}

// Answers that are not an archive are reported by content type. A JSON answer quotes the whole
// body. For an unknown type, a text body is quoted, a binary one is given by its size, an empty
// one is named as empty, and parameters such as charset are dropped from the type shown. The code
// is still 200 and no file is created.
TEST_F(MesajeTest, AnswersThatAreNoArchive)
{
    certificate();
    QFile f(naxtest::dataDir() + "/anaf-samples/efactura-descarcare/descarcare_eroare_daily_limit.verbatim.txt");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString verbatim = QString::fromUtf8(f.readAll());
    const struct {
        QString contentType;  // "-": no header
        QString body;
        QString error;
    } cases[] = {
        {"application/json;charset=UTF-8", verbatim, "(GetMesajToate) Content = " + verbatim},
        {"application/json", R"({"eroare":"Pentru id=21 nu exista inregistrata nici o factura"})",
         R"((GetMesajToate) Content = {"eroare":"Pentru id=21 nu exista inregistrata nici o factura"})"},
        {"application/octet-stream", "PK\x03\x04",
         "(GetMesajToate) ContentType necunoscut. ContentType= application/octet-stream. Raspuns ANAF de 4 octeti, nu "
         "este text."},
        {"-", "PK", "(GetMesajToate) ContentType necunoscut. ContentType= . Raspuns ANAF: PK"},
        // what came instead of the archive is quoted: nothing, or an XML cut short
        {"application/xml", "", "(GetMesajToate) ContentType necunoscut. ContentType= application/xml. Raspunsul ANAF este gol."},
        {"application/xml;charset=UTF-8", "<?xml version=\"1.0\"?><header xmlns=\"mfp:anaf\"><Errors errorMess",
         "(GetMesajToate) ContentType necunoscut. ContentType= application/xml. Raspuns ANAF: <?xml version=\"1.0\"?><header "
         "xmlns=\"mfp:anaf\"><Errors errorMess"},
    };
    for (const bool api : {false, true}) {
        for (const auto& c : cases) {
            // The "Content =" cases run only on the certificate client.
            if (api && c.error.startsWith("(GetMesajToate) Content =")) continue;
            SCOPED_TRACE(c.contentType.toStdString() + (api ? " token" : " certificate"));
            QJsonObject answer{{"host", api ? "token" : "cert"}, {"path", kDownloadPath}, {"status", 200},
                               {"body", c.body}};
            // A null content_type makes the sandbox send no such header, which shows as an empty
            // type.
            answer.insert("content_type", c.contentType == "-" ? QJsonValue() : QJsonValue(c.contentType));
            sb->script(QJsonValue(answer));
            int code = -1;
            QString text, err;
            const QString file = path("no.zip");
            EXPECT_EQ(errorOf([&] {
                          if (api)
                              pa->GetMesajToateApi("prod", "21", "5001", kCif, "d", "t", "202504031422", file, code,
                                                   text, err);
                          else
                              pa->GetMesajToate("prod", "21", "5001", kCif, "d", "t", "202504031422", file, code, text,
                                                err);
                      }),
                      api ? QString(c.error).replace("(GetMesajToate)", "(GetMesajToateApi)") : c.error);
            EXPECT_EQ(code, 200);
            EXPECT_FALSE(QFile::exists(file));
        }
    }
    // a body that is no archive: the reader's error, and no file
    serveArchive("not a zip", naxtest::Sandbox::Cert);
    int code = -1;
    QString text, err;
    EXPECT_TRUE(errorOf([&] {
                    pa->GetMesajToate("prod", "21", "5001", kCif, "d", "t", "202504031422", path("bad.zip"), code,
                                      text, err);
                }).startsWith("(GetMesajToate) Arhiva ZIP invalida"));
    EXPECT_FALSE(QFile::exists(path("bad.zip")));

    // a file that cannot be written: its error, and nothing recorded
    serveArchive(makeZip({{"5001.xml", kInvoice.toUtf8()}, {"semnatura_5001.xml", kSignature.toUtf8()}}),
                 naxtest::Sandbox::Cert);
    EXPECT_TRUE(errorOf([&] {
                    pa->GetMesajToate("prod", "21", "5001", kCif, "d", "t", "202504031422", path("lipsa/x.zip"), code,
                                      text, err);
                }).startsWith("Eroare la scrierea fisierului " + path("lipsa/x.zip") + ": "));
    EXPECT_EQ(count("anaf_e_fact_msg_toate"), "0");
}

// A row already holding msg_id 3001 makes the insert fail on the key. The error goes to err
// instead of being raised, the code stays 200, and the attach function is not called.
TEST_F(MesajeTest, RefusedInsertGoesToErrLaINSAndSkipsTheFunction)
{
    uploadRecord(demoDaysAgo(5).toString(Qt::ISODate), "FactCI", "1007", "5001");
    // Only two columns: enough to take the key.
    db->exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id) values ('202504031422', '3001')");
    const QList<Entry> entries = {{"5001.xml", kInvoice.toUtf8()}, {"semnatura_5001.xml", kSignature.toUtf8()}};

    for (const bool api : {false, true}) {
        serveArchive(makeZip(entries), api ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert);
        // The certificate is added on the first pass, which is the certificate one.
        if (!api) certificate();
        int code = -1;
        QString text, err;
        if (api)
            pa->GetMesajToateApi("prod", "3001", "5001", kCif, "d", "t", "202504031422", QString(), code, text, err);
        else
            pa->GetMesajToate("prod", "3001", "5001", kCif, "d", "t", "202504031422", QString(), code, text, err);
        EXPECT_EQ(code, 200);
        EXPECT_TRUE(err.contains("duplicate key") || err.contains("anaf_e_fact_msg_toate_pkey")) << err.toStdString();
        EXPECT_EQ(count("anaf_e_fact_msg"), "0");  // the function was not called
        EXPECT_EQ(count("anaf_e_fact_msg_toate"), "1");
    }
    // the next download of another message works on the same dataset
    serveArchive(makeZip(entries));
    int code = -1;
    QString text, err = "y";
    // A different id, so the insert succeeds and the function attaches the answer.
    pa->GetMesajToateApi("prod", "3002", "5001", kCif, "d", "t", "202504031423", QString(), code, text, err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(count("anaf_e_fact_msg_toate"), "2");
    EXPECT_EQ(count("anaf_e_fact_msg"), "1");
}

// The attach function is replaced by one that always raises. The stored download ignores the
// failure and keeps its stored row, while GetMesaj and GetMesajApi raise the function's message.
TEST_F(MesajeTest, FailingMsgInsIsIgnoredByToateAndRaisedByGetMesaj)
{
    // CREATE OR REPLACE with the same argument types replaces the existing function.
    adminSql("create or replace function o_anaf_e_fact_msg_ins(pidmesaj text, pindexincarcare text, pmesaj text, "
             "pmesajdetalii text, pmesajtip text, pmesajsemnatura text, pmesajdata text, pmesajzip bytea) "
             "returns integer language plpgsql as $$ begin raise exception 'msg_ins refuzat %', pidmesaj; end $$");
    const QByteArray zip = makeZip({{"5001.xml", kInvoice.toUtf8()}, {"semnatura_5001.xml", kSignature.toUtf8()}});
    certificate();

    serveArchive(zip, naxtest::Sandbox::Cert);
    int code = -1;
    QString text, err = "y";
    pa->GetMesajToate("prod", "3001", "5001", kCif, "d", "t", "202504031422", QString(), code, text, err);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(err, "");
    EXPECT_EQ(count("anaf_e_fact_msg_toate"), "1");  // the stored message stays

    for (const bool api : {false, true}) {
        serveArchive(zip, api ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert);
        const QString file = path(api ? "api.zip" : "cert.zip");
        const QString e = errorOf([&] {
            if (api)
                pa->GetMesajApi("prod", "3009", "5001", "d", "t", "202504031422", file, code, text);
            else
                pa->GetMesaj("prod", "3009", "5001", "d", "t", "202504031422", file, code, text);
        });
        EXPECT_TRUE(e.contains("msg_ins refuzat 3009")) << e.toStdString();
        // The archive was written before the function ran.
        EXPECT_EQ(fileBytes(file), zip);
    }
}

// The answer a download attaches is being attached by another session
// meanwhile (another operator's retrieval, its page not ended): the call
// waits for it as a request is waited for, then adds nothing and fails nothing.
TEST_F(MesajeTest, AnAnswerAnotherSessionIsAttachingIsWaitedForLikeARequest)
{
    uploadRecord(demoDaysAgo(5).toString(Qt::ISODate), "FactCI", "1007", "5001");
    const QByteArray zip = makeZip({{"5001.xml", kInvoice.toUtf8()}, {"semnatura_5001.xml", kSignature.toUtf8()}});
    // Settings for a second session, as user nax, which holds the competing attach.
    const QByteArray host = naxtest::pgHost().toUtf8(), port = QByteArray::number(naxtest::pgPort()),
                     name = db->name().toUtf8(), password = naxtest::dbPassword().toUtf8();
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* vals[] = {host.constData(), port.constData(), name.constData(), "nax", password.constData(), nullptr};
    for (const bool toate : {false, true}) {
        SCOPED_TRACE(toate ? "GetMesajToateApi" : "GetMesajApi");
        db->exec("delete from anaf_e_fact_msg");
        db->exec("delete from anaf_e_fact_msg_toate");
        // Closes the second session at the end of each pass.
        struct Conn {
            PGconn* c;
            ~Conn() { PQfinish(c); }
        } other{PQconnectdbParams(keys, vals, 0)};
        ASSERT_EQ(PQstatus(other.c), CONNECTION_OK);
        // let go by itself should the call block the window thread
        for (const char* sql : {"set idle_in_transaction_session_timeout = 4000", "begin",
                                "select o_anaf_e_fact_msg_ins('3001', '5001', '<al altuia/>', 'd', 't', null, "
                                "'202504031422', null)"})
            PQclear(PQexec(other.c, sql));
        // Set once: the other session commits only after the call has been seen waiting.
        bool waited = false;
        QTimer timer;
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            // Acts only while the call sits in the GUI wait.
            if (waited || !nax::gui::isWaiting()) return;
            // Exactly one session of this database waiting on a lock is the call's, blocked by the
            // other session's transaction.
            waited = db->scalar("select count(*) from pg_stat_activity where datname = current_database() and "
                                "wait_event_type = 'Lock'") == "1";
            if (waited) PQclear(PQexec(other.c, "commit"));
        });
        timer.start();
        serveArchive(zip);
        int code = -1;
        QString text, err;
        const QString e = errorOf([&] {
            if (toate)
                pa->GetMesajToateApi("prod", "3001", "5001", kCif, "d", "t", "202504031422", QString(), code, text,
                                     err);
            else
                pa->GetMesajApi("prod", "3001", "5001", "d", "t", "202504031422", QString(), code, text);
        });
        timer.stop();
        EXPECT_EQ(e, "<no error>");
        EXPECT_EQ(code, 200);
        EXPECT_TRUE(waited);
        // Only the other session's row is there, with its text, under document 1007.
        EXPECT_EQ(db->column("select nr_doc || ' ' || mesaj from anaf_e_fact_msg"), QStringList{"1007 <al altuia/>"});
    }
}

// Each of the six downloads gets 403, then 429, and every one returns the code and reason phrase.
// GetMesaj, GetMesajApi, GetMesajToateApi and GetMesajFurnApi raise with their name and a fixed
// text for the status. The certificate-mode GetMesajToate and GetMesajFurn do not raise.
TEST_F(MesajeTest, Statuses403And429OnlyWhereTheyHaveMessages)
{
    certificate();
    const QString limit =
        " Eroare : S-a depasit limita maxima de 100 de apeluri pe minut, stabilita de catre ANAF. Reluati descarcarea.";
    const QString denied = " Eroare : Apelul nu a fost autorizat de catre ANAF";
    for (const int status : {403, 429}) {
        const QString tail = status == 403 ? denied : limit;
        const struct {
            QString op;
            const char* host;
            std::function<void(int&, QString&, QString&)> call;
            bool raises;
        } cases[] = {
            {"GetMesaj", naxtest::Sandbox::Cert,
             [&](int& c, QString& t, QString&) { pa->GetMesaj("prod", "1", "5", "d", "t", "202504031422", "", c, t); },
             true},
            {"GetMesajApi", naxtest::Sandbox::Token,
             [&](int& c, QString& t, QString&) { pa->GetMesajApi("prod", "1", "5", "d", "t", "202504031422", "", c, t); },
             true},
            {"GetMesajToate", naxtest::Sandbox::Cert,
             [&](int& c, QString& t, QString& e) {
                 pa->GetMesajToate("prod", "1", "5", kCif, "d", "t", "202504031422", "", c, t, e);
             },
             false},
            {"GetMesajToateApi", naxtest::Sandbox::Token,
             [&](int& c, QString& t, QString& e) {
                 pa->GetMesajToateApi("prod", "1", "5", kCif, "d", "t", "202504031422", "", c, t, e);
             },
             true},
            {"GetMesajFurn", naxtest::Sandbox::Cert,
             [&](int& c, QString& t, QString& e) {
                 pa->GetMesajFurn("test", "1", "5", kCif, "d", "t", "202504031422", "", true, c, t, e);
             },
             false},
            {"GetMesajFurnApi", naxtest::Sandbox::Token,
             [&](int& c, QString& t, QString& e) {
                 pa->GetMesajFurnApi("prod", "1", "5", kCif, "d", "t", "202504031422", "", true, c, t, e);
             },
             true},
        };
        for (const auto& c : cases) {
            // The body plays no part in the message; the text depends only on the status.
            script(c.host, "/*/FCTEL/rest/descarcare", status, R"({"error":"x"})", "application/json");
            int code = -1;
            QString text, err;
            const QString got = errorOf([&] { c.call(code, text, err); });
            EXPECT_EQ(got, c.raises ? "(" + c.op + ")" + tail : "<no error>") << c.op.toStdString() << status;
            EXPECT_EQ(code, status) << c.op.toStdString();
            EXPECT_EQ(text, status == 403 ? "Forbidden" : "Too Many Requests") << c.op.toStdString();
        }
    }
    // No download stored anything.
    EXPECT_EQ(count("anaf_e_fact_msg_toate"), "0");
}

// An empty message id is refused before sending. In token mode the missing grant is reported
// first, so the grant check comes before the id check.
TEST_F(MesajeTest, EmptyIdAndNoGrant)
{
    int code = -1;
    QString text, err;
    EXPECT_EQ(errorOf([&] { pa->GetMesajToate("prod", "", "5", kCif, "d", "t", "202504031422", "", code, text, err); }),
              "Id mesaj este null (trebuie sa aveti mesaje in tabela \"Lista Mesaje\").");
    dm->glUser = "NOBODY";
    EXPECT_EQ(errorOf([&] { pa->GetMesajApi("prod", "", "5", "d", "t", "202504031422", "", code, text); }),
              "Userul \"NOBODY\", nu are drepturi de acces la serviciul = \"eFact\" "
              "(tabela oauth2_client_serviciu_em)");
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(sb->requests().isEmpty());
}

// A received invoice gets a row in anaf_e_fact_furn_msg, with its xml and archive, only when the
// write flag is set; the stored-download table is not touched.
TEST_F(MesajeTest, FurnWritesAReceivedInvoiceOnlyWhenAsked)
{
    const QByteArray zip = makeZip({{"5001.xml", kInvoice.toUtf8()}, {"semnatura_5001.xml", kSignature.toUtf8()}});
    for (const bool write : {false, true}) {
        serveArchive(zip);
        int code = -1;
        QString text, err = "y";
        pa->GetMesajFurnApi("prod", "3001", "5001", kCif, "d", "FACTURA PRIMITA", "202504031422", QString(), write,
                            code, text, err);
        EXPECT_EQ(code, 200);
        EXPECT_EQ(err, "");
        EXPECT_EQ(count("anaf_e_fact_furn_msg"), write ? "1" : "0");
    }
    EXPECT_EQ(db->scalar("select msg_xml from anaf_e_fact_furn_msg where msg_id = '3001'"), kInvoice);
    EXPECT_EQ(db->scalar("select msg_zip::text from anaf_e_fact_furn_msg where msg_id = '3001'"),
              "\\x" + QString::fromLatin1(zip.toHex()));
    EXPECT_EQ(count("anaf_e_fact_msg_toate"), "0");

    // the same message again: refused, reported in errLaINS
    serveArchive(zip);
    int code = -1;
    QString text, err;
    pa->GetMesajFurnApi("prod", "3001", "5001", kCif, "d", "FACTURA PRIMITA", "202504031422", QString(), true, code,
                        text, err);
    EXPECT_EQ(code, 200);
    EXPECT_FALSE(err.isEmpty());
    EXPECT_EQ(count("anaf_e_fact_furn_msg"), "1");
}

// Inside a TokenRun, a 401 is repeated once when the stored token has changed since the run read
// it: the repeat carries tok-2 and gets 200. When the stored token equals the one sent, the 401 is
// returned after a single request.
TEST_F(MesajeTest, InARunA401IsRepeatedOnceWithATokenRenewedMeanwhile)
{
    // The run lasts to the end of the test, covering all three calls.
    TfProcAnaf::TokenRun run(*pa);
    int code = -1;
    QString text, content;
    pa->GetListaMesajeApi("prod", "5", kCif, code, text, content);
    ASSERT_EQ(code, 200);
    // another operator renews the pair; the authority refuses the token this run read
    db->exec("update oauth2_client set at = 'tok-2' where at = 'demo-access-token'");
    script(naxtest::Sandbox::Token, "/prod/FCTEL/rest/listaMesajeFactura", 401, "{}", "application/json");
    // Counted first, so the two requests of the repeated call can be picked out.
    const int before = requests(naxtest::Sandbox::Token).size();
    pa->GetListaMesajeApi("prod", "5", kCif, code, text, content);
    EXPECT_EQ(code, 200);
    QJsonArray seen = requests(naxtest::Sandbox::Token);
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_TRUE(naxtest::requestHeader(seen[before].toObject(), "Authorization") == "Bearer demo-access-token");
    EXPECT_TRUE(naxtest::requestHeader(seen[before + 1].toObject(), "Authorization") == "Bearer tok-2");

    // a 401 with the token stored now stands, asked once
    script(naxtest::Sandbox::Token, "/prod/FCTEL/rest/listaMesajeFactura", 401, "{}", "application/json");
    pa->GetListaMesajeApi("prod", "5", kCif, code, text, content);
    EXPECT_EQ(code, 401);
    EXPECT_EQ(requests(naxtest::Sandbox::Token).size(), before + 3);
}
