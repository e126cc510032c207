// PDF conversion by the authority (both transport modes) and the taxpayer
// lookup, against the sandbox over TLS and a fresh company database.

#include "anaf_fixture.h"
#include "files.h"

#include <QFileInfo>

#include <csignal>
#include <sys/resource.h>

namespace {

using naxtest::filesUnder;
using naxtest::pdfText;
using naxtest::readFile;

// A minimal UBL credit note with only an ID, issue date and currency. The conversion cases expect
// its PDF to show "Nota de credit NC-77" and compare it byte for byte with the posted body, so its
// ID must stay in step with those expectations.
const char* kCreditNote =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<CreditNote xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:CreditNote-2\" "
    "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">"
    "<cbc:ID>NC-77</cbc:ID><cbc:IssueDate>2025-04-03</cbc:IssueDate>"
    "<cbc:DocumentCurrencyCode>RON</cbc:DocumentCurrencyCode></CreditNote>";

}  // namespace

// Each test gets a fresh temporary root holding the common folder, so filesUnder sees only the
// PDFs written by that test.
class PdfTest : public AnafTest {
protected:
    std::unique_ptr<QTemporaryDir> root;  // holds the common folder, to see anything leave it
    QString common;

    void SetUp() override
    {
        // A new QTemporaryDir per test replaces the previous one, which removes that one's
        // directory when it is destroyed.
        root = std::make_unique<QTemporaryDir>();
        common = root->path() + "/common";
        // Order matters here. The variable must be set before AnafTest::SetUp reloads the
        // settings, or the converter would keep writing to the folder of the previous run.
        qputenv("NAX_COMMON_DATA_DIR", common.toUtf8());
        AnafTest::SetUp();  // reloads the settings
        // Points the taxpayer lookup at the sandbox's lookup listener, which TaxpayerLookup
        // checks.
        dm->glUrlAnafContribuabili = sb->lookupUrl();
    }
    void TearDown() override
    {
        // This runs in the reverse order of SetUp. The variable is cleared and the settings
        // reloaded, so later tests do not inherit this test's folder.
        AnafTest::TearDown();
        qunsetenv("NAX_COMMON_DATA_DIR");
        nax::reloadSettings();
    }

    // Has the database generate the e-invoice XML for FactCI 1007, dated five days back.
    QString invoiceXml() { return db->scalar("select o_gen_xml_efactura($1, $2, $3)", {demoDaysAgo(5).toString(Qt::ISODate), "FactCI", "1007"}); }

    QString convert(bool api, const QString& xml, const QString& name, const QString& tip)
    {
        // The seed "stale" shows whether the call overwrote the output path. Refusals leave it
        // empty, and successes leave the written file's path.
        QString f = "stale";
        // api selects token mode, which uses the Token listener and a bearer header. Otherwise the
        // call goes to the Public listener at the "/DA" endpoint.
        if (api) pa->Transformare_xml_eFact_pdfApi(xml, name, tip, f);
        else pa->Transformare_xml_eFact_pdf(xml, name, tip, f);
        return f;
    }
};

// Each mode posts the XML unchanged to its own endpoint and the PDF lands in
// the common folder; the certificate form runs right after the token form and
// carries nothing of it.
TEST_F(PdfTest, ConvertsByKindInBothModes)
{
    const QString invoice = invoiceXml();
    // Stops the test early if the database function returned an error instead of XML.
    ASSERT_TRUE(invoice.startsWith("<?xml"));
    struct Case {
        bool api;
        QString tip, xml, name, path, expectText;
    } cases[] = {
        {true, "Invoice", invoice, "1007", "/prod/FCTEL/rest/transformare/FACT1", "Factura"},
        {false, "Invoice", invoice, "5001234567", "/prod/FCTEL/rest/transformare/FACT1/DA", "Factura"},
        {true, "CreditNote", kCreditNote, "NC77", "/prod/FCTEL/rest/transformare/FCN", "Nota de credit NC-77"},
        {false, "CreditNote", kCreditNote, "NC78", "/prod/FCTEL/rest/transformare/FCN/DA", "Nota de credit NC-77"},
    };
    // Each kind runs in token mode and then in the other mode. The second request therefore shows
    // that no Authorization header carries over from the first.
    for (const Case& c : cases) {
        SCOPED_TRACE((c.api ? "token " : "certificate ") + c.tip.toStdString());
        const QString f = convert(c.api, c.xml, c.name, c.tip);
        EXPECT_EQ(f, common + "/" + c.name + ".pdf");
        EXPECT_TRUE(readFile(f).startsWith("%PDF-"));
        EXPECT_TRUE(pdfText(f).contains(c.expectText)) << pdfText(f).toStdString();

        const QJsonObject rq = lastRequest(c.api ? naxtest::Sandbox::Token : naxtest::Sandbox::Public);
        EXPECT_EQ(rq["method"].toString(), "POST");
        // An exact compare: FACT1 or FCN is chosen by kind, and "/DA" is added outside token mode.
        EXPECT_EQ(rq["target"].toString(), c.path);  // no query string either
        EXPECT_EQ(naxtest::requestBody(rq), c.xml.toUtf8());
        EXPECT_TRUE(naxtest::requestHeader(rq, "Content-Type").startsWith("text/plain"));
        // An empty QString here means the header is absent in the public mode.
        EXPECT_EQ(naxtest::requestHeader(rq, "Authorization"), c.api ? "Bearer demo-access-token" : QString());
    }
    // The four distinct names give four files, listed in sorted order.
    EXPECT_EQ(filesUnder(root->path()),
              QStringList({"common/1007.pdf", "common/5001234567.pdf", "common/NC77.pdf", "common/NC78.pdf"}));
    // Neither mode presents a client certificate.
    EXPECT_TRUE(requests(naxtest::Sandbox::Cert).isEmpty());
}

// Refusals: another status, another media type, an unknown kind (empty
// standard), no grant. Nothing is written and pFisier stays empty.
TEST_F(PdfTest, RefusalsWriteNothing)
{
    const QString xml = invoiceXml();
    QString f = "stale";

    // The public listener answers that path with 400 and a JSON body. The error must quote both
    // the status and the body verbatim, including the double space after "=".
    script(naxtest::Sandbox::Public, "/prod/FCTEL/rest/transformare/FACT1/DA", 400, "{\"eroare\":\"x\"}",
           "application/json");
    EXPECT_EQ(errorOf([&] { pa->Transformare_xml_eFact_pdf(xml, "A", "Invoice", f); }),
              "(Transformare_xml_eFact_pdf) EROARE - XML-ul nu s-a putut transforma in PDF. StatusCode =  400, "
              "content = {\"eroare\":\"x\"}");
    // After this point f stays empty through the next refusal, so it is only reset before the kind
    // cases.
    EXPECT_TRUE(f.isEmpty());

    script(naxtest::Sandbox::Token, "/prod/FCTEL/rest/transformare/FACT1", 403, "forbidden", "text/plain");
    EXPECT_EQ(errorOf([&] { pa->Transformare_xml_eFact_pdfApi(xml, "A", "Invoice", f); }),
              "(Transformare_xml_eFact_pdfApi) EROARE - XML-ul nu s-a putut transforma in PDF. StatusCode =  403, "
              "content = forbidden");

    // "invoice" and "" select no standard; the authority answers JSON with 200
    f = "stale";
    const QString e1 = errorOf([&] { pa->Transformare_xml_eFact_pdfApi(xml, "A", "invoice", f); });
    EXPECT_TRUE(e1.startsWith("(Transformare_xml_eFact_pdfApi) EROARE - content={")) << e1.toStdString();
    // The lowercase "invoice" leaves an empty path segment, which shows that matching the kind is
    // case-sensitive.
    EXPECT_EQ(lastRequest(naxtest::Sandbox::Token)["path"].toString(), "/prod/FCTEL/rest/transformare/");
    EXPECT_TRUE(f.isEmpty());
    const QString e2 = errorOf([&] { pa->Transformare_xml_eFact_pdf(xml, "A", "", f); });
    EXPECT_TRUE(e2.startsWith("(Transformare_xml_eFact_pdf) EROARE - content={")) << e2.toStdString();
    // In the public mode the empty segment yields "//DA".
    EXPECT_EQ(lastRequest(naxtest::Sandbox::Public)["path"].toString(), "/prod/FCTEL/rest/transformare//DA");

    // no grant: refused before anything is sent
    const int before = requests(naxtest::Sandbox::Token).size();
    // The grant is looked up for dm->glUser, and this user has no row granting "eFact".
    dm->glUser = "NIMENI";
    EXPECT_EQ(errorOf([&] { pa->Transformare_xml_eFact_pdfApi(xml, "A", "Invoice", f); }),
              "Userul \"NIMENI\", nu are drepturi de acces la serviciul = \"eFact\" "
              "(tabela oauth2_client_serviciu_em)");
    EXPECT_EQ(requests(naxtest::Sandbox::Token).size(), before);

    EXPECT_TRUE(filesUnder(root->path()).isEmpty());
}

// Document numbers become file names that stay inside the common folder.
TEST_F(PdfTest, FileNameStaysInsideTheFolder)
{
    const QString xml = invoiceXml();
    const struct {
        QString name, file;
    } cases[] = {
        {"FA/2025/0007", "FA_2025_0007.pdf"},
        {"../../escape", ".._.._escape.pdf"},
        {"..", "...pdf"},
        {"a\\b", "a_b.pdf"},
        {"", ".pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString f = convert(false, xml, c.name, "Invoice");
        // '/' and '\\' become '_' while dots are kept. So ".." gives "...pdf" and an empty name
        // gives ".pdf".
        EXPECT_EQ(f, common + "/" + c.file);
        // Whatever dots remain, the file's parent directory must be the common folder itself.
        EXPECT_EQ(QFileInfo(f).absolutePath(), QFileInfo(common).absoluteFilePath());
        EXPECT_TRUE(pdfText(f).contains("Factura"));
    }
    QStringList expected;
    for (const auto& c : cases) expected << "common/" + c.file;
    // Sorted to match the order of filesUnder.
    expected.sort();
    EXPECT_EQ(filesUnder(root->path()), expected);
}

// A second conversion under the same name replaces the file; a write that
// fails half-way keeps the earlier PDF whole and leaves no partial file.
TEST_F(PdfTest, ReplacesAtomicallyAndKeepsTheEarlierPdfOnFailure)
{
    const QString path = convert(true, invoiceXml(), "K1", "Invoice");
    EXPECT_TRUE(pdfText(path).contains("Factura"));
    // The same name returns the same path, now holding the credit note.
    EXPECT_EQ(convert(true, kCreditNote, "K1", "CreditNote"), path);
    // The bytes are captured after the replacement, so a failed write must leave the credit note
    // intact.
    const QByteArray earlier = readFile(path);
    ASSERT_TRUE(pdfText(path).contains("Nota de credit NC-77"));

    // a file-size limit makes the write fail after its first bytes, for root too
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, exceeding the limit makes the write return an error instead of killing
    // the test process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // At 64 bytes, writing a PDF fails partway through.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    QString f = "stale";
    const QString err = errorOf([&] { pa->Transformare_xml_eFact_pdfApi(invoiceXml(), "K1", "Invoice", f); });
    // The limit and the handler are restored before any assertion, so the failure output and later
    // tests can write normally.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(err.startsWith("(Transformare_xml_eFact_pdfApi) Eroare la scrierea fisierului " + path))
        << err.toStdString();
    EXPECT_TRUE(f.isEmpty());
    EXPECT_EQ(readFile(path), earlier);
    // Only K1.pdf remains, so no temporary file was left behind.
    EXPECT_EQ(filesUnder(root->path()), QStringList({"common/K1.pdf"}));
}

// The lookup sends only 1 to 10 digits; every status comes back.
TEST_F(PdfTest, TaxpayerLookup)
{
    // These sentinels show the effect of a rejected number. code stays -1, while text and content
    // are cleared, which the first iteration proves.
    int code = -1;
    QString text = "x", content = "y";
    // An 11-character value gets the "too long" message. Letters, empty input, JSON syntax,
    // fullwidth digits and a leading space get "invalid".
    for (const QString& bad : {QString("12345678901"), QString("12a4"), QString(""), QString("1, \"x\":2"),
                               QString::fromUtf8("１２３"), QString(" 123")}) {
        SCOPED_TRACE(bad.toStdString());
        const QString e = errorOf([&] { pa->GetInfAnaf(bad, QDate(2025, 4, 3), code, text, content); });
        if (bad.size() > 10) EXPECT_EQ(e, "cod fiscal mai mare de 10 cifre " + bad);
        else EXPECT_TRUE(e.startsWith("cod fiscal invalid")) << e.toStdString();
        EXPECT_EQ(code, -1);
        EXPECT_TRUE(text.isEmpty() && content.isEmpty());
    }
    EXPECT_TRUE(requests(naxtest::Sandbox::Lookup).isEmpty());

    // Ten digits is the longest number the lookup accepts.
    pa->GetInfAnaf("1234567890", QDate(2025, 4, 3), code, text, content);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(text, "OK");
    EXPECT_TRUE(content.contains("\"notFound\""));
    const QJsonObject rq = lastRequest(naxtest::Sandbox::Lookup);
    // The CUI is sent unquoted as a JSON number, and the date in ISO form.
    EXPECT_EQ(naxtest::requestBody(rq), QByteArray("[{\"cui\":1234567890, \"data\":\"2025-04-03\"}]"));
    EXPECT_EQ(naxtest::requestHeader(rq, "Content-Type"), "application/json");

    // The path "*" matches any path, and the 404 status and its body come back unchanged.
    script(naxtest::Sandbox::Lookup, "*", 404, "{\"cod\":404}", "application/json");
    pa->GetInfAnaf("7", QDate(2025, 4, 3), code, text, content);
    EXPECT_EQ(code, 404);
    EXPECT_EQ(content, "{\"cod\":404}");

    // the document lookup does nothing at all
    const int sent = sb->requests().size();
    code = 0;
    text = "x";
    content = "y";
    // code keeps its 0 while text and content are cleared.
    pa->GetInfDocAnaf("1234567890", QDate(2025, 4, 3), code, text, content);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(text.isEmpty() && content.isEmpty());
    EXPECT_EQ(sb->requests().size(), sent);
}
