// Rendering through the report server: the wire form of printDoc, the file
// written, and every way the answer can fail.

#include "delivery_fixture.h"

#include "NaxWebReportService.h"

#include <QDomDocument>
#include <QElapsedTimer>

#include <cstdlib>
#include <ctime>

namespace {

// Namespace URI of the SOAP 1.1 envelope; parseRequest checks both the Envelope and the Body
// element against it.
const QString kEnv = "http://schemas.xmlsoap.org/soap/envelope/";

// The transport error that printing one invoice to `file` ends with.
QString printDocError(TfProcUtile& pu, const QString& nr, const QString& file)
{
    // Fixed date, document type "FactCI", copies 0 and the verb "open"; only the file name and
    // number vary between callers.
    try {
        pu.printDocNume(QDate(2025, 1, 2), "FactCI", nr, true, "r", file, "open", 0);
    } catch (const NaxWebReportService::TransportError& e) {
        // Only TransportError is turned into text; any other exception leaves this helper and
        // fails the calling test on its own.
        return QString::fromUtf8(e.what());
    }
    // A call that succeeds returns this marker, so an EXPECT_EQ against an expected error message
    // shows a readable mismatch.
    return QStringLiteral("<no transport error>");
}

// What parseRequest reads out of one request body, as plain values that can be compared with
// EXPECT_EQ.
struct Sent {
    QString op, opNs;
    QStringList paramNames, paramNs;
    // access takes the children of accessPoint; params takes the children of every other
    // parameter, appended to one list in document order.
    QList<QPair<QString, QString>> access, params;  // name -> text, in order
    QStringList propertyNs;
};

// Parses with namespace processing on (second argument true), so localName and namespaceURI are
// filled; a body that does not parse is recorded as a failure and printed, and the fields then
// stay empty.
Sent parseRequest(const QByteArray& body)
{
    QDomDocument doc;
    EXPECT_TRUE(doc.setContent(body, true)) << body.constData();
    Sent s;
    const QDomElement env = doc.documentElement();
    EXPECT_EQ(env.localName(), "Envelope");
    EXPECT_EQ(env.namespaceURI(), kEnv);
    // firstChildElement takes the first element, so a Header element before Body would fail this
    // check.
    const QDomElement bodyEl = env.firstChildElement();
    EXPECT_EQ(bodyEl.localName(), "Body");
    EXPECT_EQ(bodyEl.namespaceURI(), kEnv);
    const QDomElement op = bodyEl.firstChildElement();
    s.op = op.localName();
    s.opNs = op.namespaceURI();
    for (QDomElement p = op.firstChildElement(); !p.isNull(); p = p.nextSiblingElement()) {
        s.paramNames << p.localName();
        s.paramNs << p.namespaceURI();
        // The parameter is routed by its local name alone, whatever its namespace.
        auto& list = p.localName() == "accessPoint" ? s.access : s.params;
        for (QDomElement c = p.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
            list << qMakePair(c.localName(), c.text());
            s.propertyNs << c.namespaceURI();
        }
    }
    return s;
}

}  // namespace

TEST_F(DeliveryTest, PrintDocSendsTheDocumentCallAndWritesTheServedPdf)
{
    naxtest::FakeReportServer fake;
    fake.start();
    useReport(fake);
    // XML special characters in the password: the parsed text must equal it exactly, so it has to
    // be escaped on the wire and not dropped or double-escaped.
    dm->glUserP = "p&ss<w>rd";  // must arrive intact, escaped on the wire

    // the date must not move with the local time zone
    const char* zones[] = {"Pacific/Kiritimati", "America/Los_Angeles"};
    // qgetenv gives a null array when TZ is unset, which lets the restore step tell "unset" apart
    // from "set to empty".
    const QByteArray oldTz = qgetenv("TZ");
    for (const char* tz : zones) {
        qputenv("TZ", tz);
        // tzset makes the C library read the new TZ before the rendering formats the date.
        tzset();
        const QString path =
            pu->printDocNume(QDate(2025, 3, 31), "FactCI", "A&B<7>", true, "factura_client", "Factura_1", "open", 1);
        EXPECT_EQ(path, appData() + "/Factura_1.pdf");
        EXPECT_EQ(readFile(path), fake.pdf());
    }
    // Puts TZ back the way it was, so later tests run in the original zone.
    if (oldTz.isNull()) qunsetenv("TZ"); else qputenv("TZ", oldTz);
    tzset();

    const auto reqs = fake.requests();
    // One request per rendering, two in all.
    ASSERT_EQ(reqs.size(), 2);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.path, "/JavaReportService/NaxWebReportService");
        // The call goes to the service path with the query "WSDL".
        EXPECT_EQ(r.query, "WSDL");
        ASSERT_TRUE(r.hasSoapAction);
        // The SOAPAction header must be present; its value may be an empty quoted string or empty.
        EXPECT_TRUE(r.soapAction == "\"\"" || r.soapAction.isEmpty()) << r.soapAction.toStdString();
        const Sent s = parseRequest(r.body);
        EXPECT_EQ(s.op, "printDoc");
        EXPECT_EQ(s.opNs, nax::settings().reportNamespace);
        EXPECT_EQ(s.paramNames, QStringList({"accessPoint", "paramsCall"}));
        // Both parameter elements, and below them every property, are in no namespace; only the
        // operation element carries the report namespace.
        EXPECT_EQ(s.paramNs, QStringList({"", ""}));
        for (const QString& ns : s.propertyNs) EXPECT_TRUE(ns.isEmpty()) << ns.toStdString();
        // Compared as an ordered list, so both the order of the properties and their texts must
        // match; the password appears unescaped because these are parsed element texts.
        const QList<QPair<QString, QString>> access = {
            {"dataBase", db->name()}, {"fileType", "pdf"}, {"password", "p&ss<w>rd"},
            {"reportName", "factura_client"}, {"user", "NAX"}};
        EXPECT_EQ(s.access, access);
        // The date goes out as noon UTC of the given day and reads "2025-03-31T12:00:00Z" in both
        // zones; the document number keeps its "&" and "<", and "true" is the lower-case form of
        // the flag.
        const QList<QPair<QString, QString>> params = {
            {"dataDoc", "2025-03-31T12:00:00Z"}, {"marcheazaListare", "true"}, {"nrDoc", "A&B<7>"},
            {"tipDoc", "FactCI"}};
        EXPECT_EQ(s.params, params);
    }

    // opened once per rendering, hidden, with the verb asked for
    ASSERT_EQ(ui->shellOpens.size(), 2);
    // Only the first open is checked in detail; both come from the copies count of 1 in each
    // rendering.
    EXPECT_EQ(ui->shellOpens[0].target, appData() + "/Factura_1.pdf");
    EXPECT_EQ(ui->shellOpens[0].verb, "open");
    EXPECT_EQ(ui->shellOpens[0].mode, nax::ui::ShowMode::Hidden);
}

TEST_F(DeliveryTest, PrintDocEmptyReportNameIsStillSentAndCopiesFollowTheCount)
{
    naxtest::FakeReportServer fake;
    fake.start();
    useReport(fake);

    // an older file of the same name is replaced
    QDir().mkpath(appData());
    { QFile f(appData() + "/F.pdf"); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); f.write("old contents, longer than the new one? no"); }

    // Copies 2 with the verb "print": the file is written once and opened twice, and the flag
    // false is sent as "false".
    pu->printDocNume(QDate(2024, 12, 1), "FactCE", "9", false, "", "F", "print", 2);
    // The exact match shows the old, longer contents are fully replaced, with no tail of the
    // earlier bytes left.
    EXPECT_EQ(readFile(appData() + "/F.pdf"), fake.pdf());
    ASSERT_EQ(ui->shellOpens.size(), 2);
    EXPECT_EQ(ui->shellOpens[1].verb, "print");

    ui->clear();
    // Copies 0 still renders and writes the file but opens nothing.
    pu->printDocNume(QDate(2024, 12, 1), "FactCE", "9", false, "", "F", "open", 0);
    EXPECT_TRUE(ui->shellOpens.isEmpty());

    // copies the desktop cannot open are said once, not once per copy
    {
        // The opener script ends with code 3; three copies start it three times, yet the operator
        // sees a single error.
        naxtest::FakeXdgOpen xdg("exit 3");
        pu->printDocNume(QDate(2024, 12, 1), "FactCE", "9", false, "", "F", "print", 3);
        // waitForOpens blocks until the opener processes have ended, so their results have been
        // handled before the counts are checked.
        ASSERT_TRUE(naxtest::FakeXdgOpen::waitForOpens());
        EXPECT_EQ(xdg.opened().size(), 3);
        ASSERT_EQ(ui->errors.size(), 1);
        // Only the start of the message is fixed; it goes on after this text.
        EXPECT_TRUE(ui->errors[0].startsWith("Fisierul F.pdf a fost scris in folderul\n" + appData() +
                                             "\ndar nu a putut fi deschis: niciun program nu este setat"))
            << ui->errors[0].toStdString();
    }

    // The first request is the one from the copies-2 call: all five access properties are sent,
    // and reportName is present with empty text.
    const Sent s = parseRequest(fake.requests().first().body);
    ASSERT_EQ(s.access.size(), 5);
    EXPECT_EQ(s.access[3], qMakePair(QString("reportName"), QString()));
    // params[0] is dataDoc at noon UTC; params[1] is the flag.
    EXPECT_EQ(s.params[0].second, "2024-12-01T12:00:00Z");
    EXPECT_EQ(s.params[1].second, "false");

    // a name with a separator names a subfolder
    const QString sub = pu->printDocNume(QDate(2024, 12, 1), "FactCE", "9", false, "r", "luna/F", "open", 0);
    // The name "luna/F" is written under a subfolder of appData, although the test never creates
    // that folder.
    EXPECT_EQ(sub, appData() + "/luna/F.pdf");
    EXPECT_EQ(readFile(sub), fake.pdf());
}

// Each answer mode of the fake server must raise an error, leave the earlier file as it was, and
// open nothing.
TEST_F(DeliveryTest, PrintDocFailuresRaiseAndLeaveNoFile)
{
    naxtest::FakeReportServer fake;
    fake.start();
    useReport(fake);
    QDir().mkpath(appData());
    const QString path = appData() + "/Factura_2.pdf";
    { QFile f(path); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); f.write("earlier rendering"); }

    struct Case {
        const char* mode;
        // true means NaxWebReportService::Exception carrying the server's message; false means
        // TransportError.
        bool fault;  // the report server's own fault type
    } cases[] = {{"fault", true}, {"fault200", true}, {"nil", false},   {"emptyreturn", false},
                 {"noreturn", false}, {"empty", false}, {"html", false}, {"garbage", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The second argument is the fault text the fake sends in the fault modes.
        fake.setMode(c.mode, "Raportul factura_client nu exista");
        try {
            pu->printDocNume(QDate(2025, 1, 2), "FactCI", "2", true, "factura_client", "Factura_2", "open", 1);
            ADD_FAILURE() << "no error";
        } catch (const NaxWebReportService::Exception& e) {
            EXPECT_TRUE(c.fault);
            EXPECT_EQ(e.message_(), "Raportul factura_client nu exista");
        } catch (const NaxWebReportService::TransportError& e) {
            EXPECT_FALSE(c.fault) << e.what();
            // The transport message must not contain "qiv", the text the wire test below expects
            // masked inside a password element.
            EXPECT_FALSE(QString::fromUtf8(e.what()).contains("qiv"));
        }
        // A failed call leaves the earlier rendering byte for byte.
        EXPECT_EQ(readFile(path), "earlier rendering");
        EXPECT_TRUE(ui->shellOpens.isEmpty());
    }
    // Only the one file is left in appData, so no temporary or partial file stays beside it.
    EXPECT_EQ(QDir(appData()).entryList(QDir::Files), QStringList{"Factura_2.pdf"});
}

TEST_F(DeliveryTest, PrintDocOverHttpsVerifiesTheServer)
{
    naxtest::FakeReportServer trusted, untrusted;
    naxtest::FakeReportServer::Options o;
    o.pki = &naxtest::testPki();
    trusted.start(o);
    o.pki = &naxtest::untrustedPki();
    untrusted.start(o);

    useReport(trusted);
    // Pointing the report settings at a server started with a PKI must have switched the protocol
    // to https.
    ASSERT_EQ(dm->glJasProtocol, "https");
    const QString path = pu->printDocNume(QDate(2025, 1, 2), "FactCI", "3", true, "r", "Factura_3", "open", 0);
    EXPECT_EQ(readFile(path), trusted.pdf());

    useReport(untrusted);
    // A server whose certificate is not trusted is refused before any request reaches it, and no
    // file is written.
    EXPECT_THROW(pu->printDocNume(QDate(2025, 1, 2), "FactCI", "4", true, "r", "Factura_4", "open", 0),
                 NaxWebReportService::TransportError);
    EXPECT_TRUE(untrusted.requests().isEmpty());
    EXPECT_FALSE(QFile::exists(appData() + "/Factura_4.pdf"));

    // nobody listening
    untrusted.stop();
    // With nothing listening, the refused connection also ends in a TransportError.
    EXPECT_THROW(pu->printDocNume(QDate(2025, 1, 2), "FactCI", "4", true, "r", "Factura_4", "open", 0),
                 NaxWebReportService::TransportError);
}

TEST_F(DeliveryTest, PrintDocGivesUpOnASilentServer)
{
    naxtest::FakeReportServer::Options o;
    o.mode = "stall";
    o.delay = 20;
    naxtest::FakeReportServer fake;
    fake.start(o);
    useReport(fake);
    // The idle limit comes from this field; the message names the same 2 s.
    pu->HTTPRIOPrintDoc.transferTimeoutSec = 2;
    EXPECT_EQ(printDocError(*pu, "5", "Factura_5"),
              "(printDoc) Time-out: serviciul de rapoarte nu a trimis nimic timp de 2 s");
    EXPECT_FALSE(QFile::exists(appData() + "/Factura_5.pdf"));
}

// A trickle never trips the idle time-out: the whole call has a deadline, and
// the message names that deadline, not the idle time-out.
TEST_F(DeliveryTest, PrintDocGivesUpOnATrickleAtItsDeadline)
{
    // The fake sends its answer a little at a time, so the idle limit alone would never fire.
    naxtest::FakeReportServer::Options o;
    o.mode = "trickle";
    o.delay = 0.05;  // the answer, a few thousand bytes, would take minutes
    naxtest::FakeReportServer fake;
    fake.start(o);
    useReport(fake);
    pu->HTTPRIOPrintDoc.transferTimeoutSec = 1;
    // The whole-call deadline follows the idle limit: 1 s gives 2 s here, and 3 s gives 4.5 s
    // below.
    EXPECT_EQ(printDocError(*pu, "5", "Factura_5"),
              "(printDoc) Time-out: serviciul de rapoarte nu a trimis raspunsul intreg in 2 s");
    pu->HTTPRIOPrintDoc.transferTimeoutSec = 3;
    EXPECT_EQ(printDocError(*pu, "5", "Factura_5"),
              "(printDoc) Time-out: serviciul de rapoarte nu a trimis raspunsul intreg in 4.5 s");
    EXPECT_FALSE(QFile::exists(appData() + "/Factura_5.pdf"));
}

// What the server sent instead of a SOAP answer is quoted, with the operation.
TEST_F(DeliveryTest, PrintDocQuotesAnAnswerItCannotRead)
{
    // Each body that is not a SOAP message is quoted after the operation and the HTTP status; an
    // empty body has a message of its own.
    naxtest::FakeReportServer fake;
    fake.start();
    useReport(fake);
    const struct {
        const char* mode;
        QString error;
    } cases[] = {
        {"garbage", "(printDoc) Raspunsul serviciului de rapoarte nu este un mesaj SOAP (HTTP 200): this is not xml at all"},
        {"html", "(printDoc) Raspunsul serviciului de rapoarte nu este un mesaj SOAP (HTTP 500): <html><head><title>Error"
                 "</title></head><body><h1>HTTP Status 500</h1><p>Internal Server Error</p></body></html>"},
        {"empty", "(printDoc) Serviciul de rapoarte a trimis un raspuns gol (HTTP 200)."},
    };
    for (const auto& c : cases) {
        fake.setMode(c.mode);
        // The expected texts fix the status each mode answers with: 200 for garbage and empty, 500
        // for html.
        EXPECT_EQ(printDocError(*pu, "2", "F2"), c.error) << c.mode;
    }
    EXPECT_FALSE(QFile::exists(appData() + "/F2.pdf"));
}

TEST_F(DeliveryTest, PrintDocRefusesFileNamesThatLeaveTheFolder)
{
    naxtest::FakeReportServer fake;
    fake.start();
    useReport(fake);
    // Refused: empty, parent steps, absolute, a double separator, a newline and a leading "./".
    const QString names[] = {"", "../Factura", "a/../../b", "/tmp/Factura", "a//b", "Fact\nura", "./x"};
    for (const QString& n : names) {
        SCOPED_TRACE(n.toStdString());
        EXPECT_THROW(pu->printDocNume(QDate(2025, 1, 2), "FactCI", "6", true, "r", n, "open", 1), std::runtime_error);
    }
    // refused before the server marks anything printed
    EXPECT_TRUE(fake.requests().isEmpty());
    // The names are refused before any request, so the server marks nothing as printed and nothing
    // is opened.
    EXPECT_TRUE(ui->shellOpens.isEmpty());
}

TEST(ReportServiceWire, FaultAndAnswerReading)
{
    using namespace NaxWebReportService;
    // prefixes other than the usual, base64 split over lines
    const QByteArray ok =
        "<?xml version='1.0'?><e:Envelope xmlns:e='http://schemas.xmlsoap.org/soap/envelope/'>"
        "<e:Header/><e:Body><x:printDocResponse xmlns:x='urn:any'><return>QUJD\n  REVG\n</return>"
        "</x:printDocResponse></e:Body></e:Envelope>";
    // Other namespace prefixes and a Header element are accepted; the return text comes back raw,
    // with its line breaks and spaces kept.
    EXPECT_EQ(parseResponse("printDoc", ok, 200).value(), "QUJD\n  REVG\n");
    const QByteArray fault =
        "<S:Envelope xmlns:S='http://schemas.xmlsoap.org/soap/envelope/'><S:Body><S:Fault>"
        "<faultcode>S:Server</faultcode><faultstring>Acces refuzat &amp; gata</faultstring></S:Fault></S:Body></S:Envelope>";
    try {
        // A Fault is read even under HTTP 500 and raises Exception with the faultstring, "&amp;"
        // already turned into "&".
        parseResponse("printDoc", fault, 500);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.message_(), "Acces refuzat & gata");
    }
    // a truncated answer is not taken as good
    EXPECT_THROW(parseResponse("printDoc", ok.left(ok.size() - 20), 200), TransportError);
    // the answer of another operation
    EXPECT_THROW(parseResponse("version", ok, 200), TransportError);
    // an error page that echoes the request is quoted without the password
    try {
        // An error page echoing the request under HTTP 400: the quoted text has the password
        // element's contents replaced by "***".
        parseResponse("printDoc", "<html><pre><accessPoint><password>qiv</password></accessPoint></pre></html>", 400);
        ADD_FAILURE();
    } catch (const TransportError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), "(printDoc) Raspunsul serviciului de rapoarte nu este un mesaj SOAP "
                                               "(HTTP 400): <html><pre><accessPoint><password>***</password>"
                                               "</accessPoint></pre></html>");
    }

    // control characters that XML cannot carry are refused before sending
    accessClass a;
    // QChar(1) cannot appear in XML 1.0, so buildRequest throws TransportError instead of writing
    // it.
    a.set_user(QString("x") + QChar(1));
    EXPECT_THROW(buildRequest("printDoc", [&](QXmlStreamWriter& w) { a.write(w, "accessPoint"); }), TransportError);
    // unset properties are not written, an empty one is
    accessClass b;
    // Setting an empty reportName marks it as set; user was never set, so it is left out of the
    // element.
    b.set_reportName("");
    EXPECT_FALSE(b.user_Specified());
    const QByteArray req = buildRequest("printDoc", [&](QXmlStreamWriter& w) { b.write(w, "accessPoint"); });
    // Either form of an empty element is accepted.
    EXPECT_TRUE(req.contains("<accessPoint><reportName></reportName></accessPoint>")
                || req.contains("<accessPoint><reportName/></accessPoint>"))
        << req.constData();
}
