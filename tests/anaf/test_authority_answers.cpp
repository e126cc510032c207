// The tax authority's answers as its API description and the live service
// give them, fed through the sandbox to the real operations in both modes:
// every refusal reaches the caller with the authority's own words, and
// nothing is written where nothing should be.

#include "anaf_fixture.h"

#include <QFile>
#include <QJsonDocument>

namespace {

const QString kCif = "1234567890";
const QString kMaintenanceStart = "<!DOCTYPE html> <html><head><meta charset=\"UTF-8\"><title>ANAF - Mentenanta</title>";

// Reads a recorded authority answer from the test data tree. A missing file fails the test through
// EXPECT_TRUE, but the function still returns an empty string, so the calling test runs on to its
// own checks.
QString sample(const QString& rel)
{
    QFile f(naxtest::dataDir() + "/anaf-samples/" + rel);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << rel.toStdString();
    return QString::fromUtf8(f.readAll());
}

// Goes through QJsonDocument so answers compare as JSON values, whatever their spacing or key
// order. Text that is not a JSON object gives an empty object.
QJsonObject parse(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

// Dates for the list calls in local time. SetUp fixes the sandbox's "now" at 2025-04-10 12:00, so
// local(2025, 4, 11) lies in the future and local(2025, 1, 1) lies 99 days back.
QDateTime local(int y, int mo, int d, int h = 0, int mi = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime);
}

}  // namespace

// Each test starts with a fresh temporary directory, a valid and listed certificate for the
// certificate host, and a fixed sandbox clock.
class AnswersTest : public AnafTest {
protected:
    std::unique_ptr<QTemporaryDir> tmp;

    void SetUp() override
    {
        AnafTest::SetUp();
        // Each test gets its own directory, so the QFile::exists checks see only the files written
        // by that test.
        tmp = std::make_unique<QTemporaryDir>();
        // The certificate-mode operations need a client certificate that is both valid and listed,
        // so both steps come before any call.
        addValidCert("spv", "4E4158000077");
        listSerial("4E4158000077");
        // With "now" fixed, the future and 60-day refusals of the paged list fall on known dates.
        sb->setState(QJsonObject{{"now", "2025-04-10T12:00:00"}});
    }

    QString path(const QString& name) const { return tmp->filePath(name); }
    // Kept as text so recorded() can join the counts directly.
    QString count(const QString& table) { return db->scalar("select count(*) from " + table); }
    QString recorded()
    {
        // Joins the row counts of the three message tables as "a/b/c". If this string is equal
        // before and after a test, no operation wrote a row to any of the three tables.
        return count("anaf_e_fact_msg_toate") + "/" + count("anaf_e_fact_msg") + "/" + count("anaf_e_fact_furn_msg");
    }

    // One of the six downloads by name, of message id for upload index 5001.
    QString download(const QString& op, const QString& urlMod, const QString& id, const QString& file, int& code)
    {
        // The six operations take different parameter lists. Each call runs inside errorOf, and
        // the tests compare its result with the expected error text or with "<no error>".
        return errorOf([&] {
            QString text, err;
            // Every operation gets the same message type and creation stamp, so an error text
            // never differs because of them.
            const QString t = "FACTURA PRIMITA", d = "202504031422";
            if (op == "GetMesaj") pa->GetMesaj(urlMod, id, "5001", "d", t, d, file, code, text);
            else if (op == "GetMesajApi") pa->GetMesajApi(urlMod, id, "5001", "d", t, d, file, code, text);
            else if (op == "GetMesajToate") pa->GetMesajToate(urlMod, id, "5001", kCif, "d", t, d, file, code, text, err);
            else if (op == "GetMesajToateApi")
                pa->GetMesajToateApi(urlMod, id, "5001", kCif, "d", t, d, file, code, text, err);
            else if (op == "GetMesajFurn")
                pa->GetMesajFurn(urlMod, id, "5001", kCif, "d", t, d, file, true, code, text, err);
            else pa->GetMesajFurnApi(urlMod, id, "5001", kCif, "d", t, d, file, true, code, text, err);
        });
    }
    // Scripted answers are bound to a host. Names ending in "Api" go to the token host and the
    // others to the certificate host, so the script lands where the operation actually calls.
    static const char* hostOf(const QString& op)
    {
        return op.endsWith("Api") ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert;
    }

    // The odd defaults (-7, "t", "c") act as sentinels: if one survives a call, that operation
    // never set that output.
    struct ListResult {
        int code = -7;
        QString text = "t", content = "c", error;
    };
    // Runs either the token-mode or the certificate-mode paged list for one window. Any thrown
    // error is caught into r.error through errorOf.
    ListResult paged(bool api, const QDateTime& start, const QDateTime& end, const QString& cif = kCif,
                     const QString& page = "1")
    {
        ListResult r;
        r.error = errorOf([&] {
            if (api) pa->GetListaMesajeCuPagApi("prod", start, end, cif, page, r.code, r.text, r.content);
            else pa->GetListaMesajeCuPag("prod", start, end, cif, page, r.code, r.text, r.content);
        });
        return r;
    }
};

// Download refusals come with 200 and their JSON labelled as text (the live
// service), and a maintenance page as HTML: quoted like the JSON branch, no
// file, nothing recorded.
TEST_F(AnswersTest, DownloadRefusalsSentAsTextAreQuoted)
{
    // a message older than the authority keeps it
    sb->setState(QJsonObject{{"download_days", 60},
                             {"messages", QJsonArray{QJsonObject{{"data_creare", "202502011000"}, {"cif", kCif},
                                                                 {"id_solicitare", "5001"}, {"tip", "FACTURA PRIMITA"},
                                                                 {"id", "3000000001"}, {"xml", "<a/>"}}}}});
    // Read once because it serves both as the scripted body and as the expected quote. It is also
    // compared with the authority's literal text at the end of the test.
    const QString daily = sample("efactura-descarcare/descarcare_text_plain_daily_limit.txt");
    // An empty script lets the sandbox give its own refusal (the unknown id, and the message past
    // download_days). An empty quoted value marks the maintenance page, which is checked only by
    // its start.
    const struct {
        const char* name;
        QString id;
        QJsonObject script;  // empty: the sandbox's own answer
        QString quoted;
    } cases[] = {
        {"unknown id", "3009", {},
         R"({"eroare":"Pentru id=3009 nu exista inregistrata nici o factura","titlu":"Descarcare mesaj"})"},
        {"60 days", "3000000001", {},
         sample("efactura-descarcare/descarcare_text_plain_expired.txt")},
        {"daily limit", "3000000001",
         {{"body_sample", "efactura-descarcare/descarcare_text_plain_daily_limit.txt"},
          {"content_type", "text/plain;charset=UTF-8"}},
         daily},
        {"maintenance", "3000000001", {{"maintenance", true}}, ""},
    };
    // Snapshot of the three message tables, compared after all 24 operation-and-case runs.
    const QString before = recorded();
    for (const QString op : {"GetMesaj", "GetMesajApi", "GetMesajToate", "GetMesajToateApi", "GetMesajFurn",
                             "GetMesajFurnApi"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(op.toStdString() + " " + c.name);
            // Only the scripted cases get the descarcare path and the operation's own host added,
            // so each script answers exactly the next download.
            if (!c.script.isEmpty()) {
                QJsonObject s = c.script;
                s.insert("host", hostOf(op));
                s.insert("path", "/prod/FCTEL/rest/descarcare");
                sb->script(QJsonValue(s));
            }
            // Starting at -7 proves that the 200 checked below was set by the operation.
            int code = -7;
            const QString file = path("m.zip");
            const QString error = download(op, "prod", c.id, file, code);
            // The maintenance page runs past kMaintenanceStart, so for that case only the prefix
            // after "(op) Content = " is compared.
            if (c.quoted.isEmpty())
                EXPECT_TRUE(error.startsWith("(" + op + ") Content = " + kMaintenanceStart)) << error.toStdString();
            else
                EXPECT_EQ(error, "(" + op + ") Content = " + c.quoted);
            // The refusal still arrives with status 200, and no file may be left at the target
            // path.
            EXPECT_EQ(code, 200);
            EXPECT_FALSE(QFile::exists(file));
        }
    }
    EXPECT_EQ(recorded(), before);
    // the sandbox labels its refusals as the live service does
    EXPECT_EQ(daily, R"({"eroare":"S-au facut deja 10 descarcari la mesajul cu id_descarcare=3001293434 in cursul zilei","titlu":"Descarcare mesaj"})");
}

// The paged list's refusals come with 400 (the API description), missing
// parameters as Bad Request: the answer's text is the content, in both modes;
// at the control API's request with 200, as the simple list gives them.
TEST_F(AnswersTest, PagedListRefusalsKeepTheAuthorityText)
{
    // Reference bodies from the samples: the refusal for a non-numeric fiscal code and the Bad
    // Request for missing parameters.
    const QJsonObject cifNan = parse(sample("efactura-lista/paginatie_eroare_cif_nan.json"));
    const QJsonObject badRequest = parse(sample("efactura-lista/paginatie_400_missing_params.json"));
    for (const bool api : {false, true}) {
        SCOPED_TRACE(api ? "token" : "certificate");
        // Makes the sandbox answer list refusals with 400, as the API description gives them. It
        // is set again at the top of each mode because the second half of the loop switches it to
        // 200.
        sb->setState(QJsonObject{{"lista_paginata_eroare_status", 400}});
        // an empty inbox
        ListResult r = paged(api, local(2025, 4, 1), local(2025, 4, 2));
        EXPECT_EQ(r.error, "<no error>");
        EXPECT_EQ(r.code, 400);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.content, R"({"eroare":"Nu exista mesaje in intervalul selectat","titlu":"Lista Mesaje"})");
        // the refusals the API description lists
        r = paged(api, local(2025, 4, 1), local(2025, 4, 2), "aaa");
        EXPECT_EQ(r.code, 400);
        EXPECT_EQ(parse(r.content), cifNan);
        // The window ends on 11 April, the day after the sandbox's now, so the future-date refusal
        // is expected.
        r = paged(api, local(2025, 4, 1), local(2025, 4, 11));
        EXPECT_EQ(r.code, 400);
        EXPECT_TRUE(parse(r.content)["eroare"].toString().contains("nu poate in viitor")) << r.content.toStdString();
        // A start on 1 January is 99 days before 10 April, which goes past the 60-day limit.
        r = paged(api, local(2025, 1, 1), local(2025, 4, 2));
        EXPECT_EQ(r.code, 400);
        EXPECT_TRUE(parse(r.content)["eroare"].toString().contains("mai vechi de 60 de zile")) << r.content.toStdString();
        // a missing parameter
        r = paged(api, local(2025, 4, 1), local(2025, 4, 2), kCif, "");
        EXPECT_EQ(r.code, 400);
        EXPECT_EQ(parse(r.content)["error"], badRequest["error"]);
        EXPECT_EQ(parse(r.content)["message"], badRequest["message"]);

        // With status 200 the same refusal carries the text "OK" and the same content as at 400.
        sb->setState(QJsonObject{{"lista_paginata_eroare_status", 200}});
        r = paged(api, local(2025, 4, 1), local(2025, 4, 2), "aaa");
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(r.text, "OK");
        EXPECT_EQ(parse(r.content), cifNan);
    }
    // the simple list alike; a server failure's answer is quoted as well
    for (const bool api : {false, true}) {
        const char* host = api ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert;
        // The simple list is scripted to answer 400 with the Bad Request sample. The whole body
        // must reach the caller unchanged in both modes.
        sb->script(QJsonObject{{"host", host},
                               {"path", "/prod/FCTEL/rest/listaMesajeFactura"},
                               {"status", 400},
                               {"body_sample", "efactura-lista/paginatie_400_missing_params.json"}});
        ListResult r;
        if (api) pa->GetListaMesajeApi("prod", "5", kCif, r.code, r.text, r.content);
        else pa->GetListaMesaje("prod", "5", kCif, r.code, r.text, r.content);
        EXPECT_EQ(r.code, 400);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(parse(r.content), badRequest);
    }
    // A plain-text 503 must come through as raw content with an empty status text.
    script(naxtest::Sandbox::Cert, "/prod/FCTEL/rest/listaMesajeFactura", 503, "down", "text/plain");
    ListResult r;
    pa->GetListaMesaje("prod", "5", kCif, r.code, r.text, r.content);
    EXPECT_EQ(r.code, 503);
    EXPECT_TRUE(r.text.isEmpty());
    EXPECT_EQ(r.content, "down");
}

// An empty 204 is a status like any other: returned, nothing written.
TEST_F(AnswersTest, EmptyAnswer204IsReturnedAndWritesNothing)
{
    const QString before = recorded();
    for (const bool api : {false, true}) {
        const char* host = api ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert;
        // The "*" path with a count of 2 answers both the download and the paged list in the same
        // mode with an empty 204.
        sb->script(QJsonObject{{"host", host}, {"path", "/prod/FCTEL/rest/*"}, {"status", 204}, {"count", 2}});
        int code = -7;
        const QString op = api ? "GetMesajToateApi" : "GetMesajToate";
        // A 204 raises no error and creates no archive file.
        EXPECT_EQ(download(op, "prod", "3001", path("e.zip"), code), "<no error>");
        EXPECT_EQ(code, 204);
        EXPECT_FALSE(QFile::exists(path("e.zip")));
        const ListResult r = paged(api, local(2025, 4, 1), local(2025, 4, 2));
        EXPECT_EQ(r.error, "<no error>");
        EXPECT_EQ(r.code, 204);
        EXPECT_TRUE(r.text.isEmpty() && r.content.isEmpty());
    }
    EXPECT_EQ(recorded(), before);
}

// A validation answered 200 with nothing, or with a maintenance page, says so.
TEST_F(AnswersTest, ValidationAnswerThatIsNoValidationIsQuoted)
{
    // The validation date passed to both validation calls.
    const QDate day = demoDaysAgo(5);
    for (const bool api : {false, true}) {
        const QString op = api ? "Validare_xml_eFactApi" : "Validare_xml_eFact";
        const char* host = api ? naxtest::Sandbox::Token : naxtest::Sandbox::Public;
        const QString validare = "/prod/FCTEL/rest/validare/FACT1";
        // Two answers that are not validations: a 200 with an empty body and no content type, and
        // the maintenance page. Only the start of each error is compared.
        const struct {
            QJsonObject script;
            QString err;  // its start
        } cases[] = {
            {{{"body", ""}, {"content_type", QJsonValue()}}, "(" + op + ") EROARE la validare: Raspunsul ANAF este gol."},
            {{{"maintenance", true}}, "(" + op + ") EROARE la validare: Raspuns ANAF: " + kMaintenanceStart},
        };
        for (const auto& c : cases) {
            QJsonObject s = c.script;
            s.insert("host", host);
            s.insert("path", validare);
            sb->script(QJsonValue(s));
            // Starting at true proves that the operation cleared validat.
            bool validat = true;
            QString err;
            if (api) pa->Validare_xml_eFactApi("prod", day, "FactCI", "1007", validat, err);
            else pa->Validare_xml_eFact("prod", day, "FactCI", "1007", validat, err);
            EXPECT_FALSE(validat);
            EXPECT_TRUE(err.startsWith(c.err)) << err.toStdString();
        }
    }
}

// Archives in "prod": the entry count is judged before the entries; every
// entry is read whole (its checksum) before the operator's file is replaced.
TEST_F(AnswersTest, ArchiveCountFirstAndEveryEntryCheckedBeforeWriting)
{
    // Archive entries: the invoice, a signature stored uncompressed, two extra files, and a copy
    // of the 200-character extra with a bad checksum flagged.
    const QJsonObject xml{{"name", "5001.xml"}, {"text", "<Invoice/>"}};
    const QJsonObject sig{{"name", "semnatura_5001.xml"}, {"text", "<Signature/>"}, {"method", "stored"}};
    const QJsonObject other{{"name", "altul.xml"}, {"text", QString(200, 'x')}};
    const QJsonObject other2{{"name", "altul2.xml"}, {"text", "y"}};
    QJsonObject corrupt = other;
    corrupt.insert("bad_crc", true);
    // %1 in both messages is replaced by the operation's name through arg(). toate is the message
    // of the counting operations in "prod", and mesaj is the message of GetMesaj.
    const struct {
        const char* name;
        QJsonArray entries;
        QString toate;  // the error of the counting pairs ("prod"); %1 the operation
        QString mesaj;  // GetMesaj's
    } cases[] = {
        {"invoice only", {xml}, "Eroare in procedura %1, fisierul zip trebuie sa aiba 2 fisiere. Nr. Fisiere=1",
         "(%1) Fisierul semnatura_5001.xml nu exista in arhiva."},
        {"three without signature", {xml, other, other2},
         "Eroare in procedura %1, fisierul zip trebuie sa aiba 2 fisiere. Nr. Fisiere=3",
         "(%1) Fisierul semnatura_5001.xml nu exista in arhiva."},
        {"third entry damaged", {sig, xml, corrupt}, "(%1) Fisierul altul.xml din arhiva nu poate fi citit: ",
         "(%1) Fisierul altul.xml din arhiva nu poate fi citit: "},
    };
    const QString before = recorded();
    // GetMesaj does not count entries; it fails on the missing signature file instead.
    for (const QString op : {"GetMesajToate", "GetMesajToateApi", "GetMesajFurn", "GetMesajFurnApi", "GetMesaj"}) {
        for (const auto& c : cases) {
            for (const QString env : {"prod", "test"}) {
                SCOPED_TRACE(op.toStdString() + " " + c.name + " " + env.toStdString());
                // The two-file rule applies only to the counting operations, and only in "prod".
                const bool counts = op != "GetMesaj" && env == "prod";
                // outside "prod" only the archive's soundness matters
                if (env == "test" && QString(c.name) != "third entry damaged") continue;
                // With data descriptors the sizes and checksums follow each entry's data, so
                // damage shows only when an entry is read to its end.
                sb->script(QJsonObject{{"host", hostOf(op)},
                                       {"path", "/" + env + "/FCTEL/rest/descarcare"},
                                       {"zip", QJsonObject{{"entries", c.entries}, {"data_descriptors", true}}}});
                const QString file = path("m.zip");
                {
                    QFile f(file);
                    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                    f.write("the operator's archive");
                }
                int code = -7;
                const QString error = download(op, env, "3001", file, code);
                EXPECT_TRUE(error.startsWith((counts ? c.toate : c.mesaj).arg(op))) << error.toStdString();
                EXPECT_EQ(code, 200);
                // a sound archive holding the entries the operation reads is written, whatever their count
                const bool holdsItsEntries = op.startsWith("GetMesajFurn") && QString(c.name) != "third entry damaged";
                QFile f(file);
                ASSERT_TRUE(f.open(QIODevice::ReadOnly));
                EXPECT_EQ(f.readAll().startsWith("PK"), holdsItsEntries);
            }
        }
    }
    EXPECT_EQ(recorded(), before);
}

// The sandbox writes its archives as the authority does (the signature first,
// sizes and checksums after each entry's data); they are read and stored.
TEST_F(AnswersTest, ArchivesAsTheAuthorityWritesThemAreStored)
{
    // A single message stored in the sandbox under the id downloaded below.
    sb->setState(QJsonObject{{"messages", QJsonArray{QJsonObject{{"data_creare", "202504081000"}, {"cif", kCif},
                                                                 {"id_solicitare", "5001"}, {"tip", "FACTURA PRIMITA"},
                                                                 {"id", "3000000002"}, {"xml", "<Invoice/>"}}}}});
    for (const QString op : {"GetMesajToate", "GetMesajToateApi"}) {
        // Deletes the row from the previous run, so each operation stores the message afresh and
        // the checks read one row.
        db->exec("delete from anaf_e_fact_msg_toate where msg_id = '3000000002'");
        int code = -7;
        const QString file = path(op + ".zip");
        EXPECT_EQ(download(op, "prod", "3000000002", file, code), "<no error>");
        EXPECT_EQ(code, 200);
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray zip = f.readAll();
        // "PK\x03\x04" opens a ZIP local file header. Byte 6 holds the low flag bits, and bit 0x08
        // means the sizes come in a data descriptor after the data.
        ASSERT_TRUE(zip.startsWith("PK\x03\x04"));
        EXPECT_TRUE(zip[6] & 0x08) << "no data descriptor";
        // The file name starts at offset 30 of the local header. "semnatura_5001.xml" is 18 bytes
        // long, so the signature must be the first entry.
        EXPECT_EQ(zip.mid(30, 18), QByteArray("semnatura_5001.xml"));
        const QString stored = " from anaf_e_fact_msg_toate where msg_id = '3000000002'";
        EXPECT_EQ(db->scalar("select msg_factura_xml" + stored), "<Invoice/>");
        // The stored signature carries the sandbox's marker text, so it is the one taken from the
        // archive.
        EXPECT_TRUE(db->scalar("select msg_semnatura_xml" + stored).contains("NaxSandboxSignature"));
    }
}
