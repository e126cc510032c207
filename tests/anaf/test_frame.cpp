// The client frame over real TLS: certificate choice, token header, how a
// status reaches the caller, redirects, time-outs and refused values.

#include "anaf_fixture.h"

#include <QElapsedTimer>

namespace {

// Document date shared by the record SetUp uploads and by every call below, which name the
// document by this date, kTip and kNr.
const QDate kDoc = demoDaysAgo(5);
const QString kTip = "FactCI";
const QString kNr = "1007";
// Path of the state query on both sandbox hosts; the scripted answers in these tests are keyed on
// it.
const QString kStatePath = "/prod/FCTEL/rest/stareMesaj";

}  // namespace

// Each test starts from the fixture's database with one uploaded record, so the state query has an
// upload index to send.
class FrameTest : public AnafTest {
protected:
    void SetUp() override
    {
        AnafTest::SetUp();
        // Upload index 5001; the last line-break case rewrites it to show that the index travels
        // into the plain client's address.
        uploadRecord(kDoc.toString(Qt::ISODate), kTip, kNr, "5001");
    }

    // The certificate-mode state query on the plain client; its error text.
    QString stateCert()
    {
        // -7 is no HTTP status, so a test can tell whether a call wrote the code at all.
        int code = -7;
        QString text, content;
        // errorOf gives "<no error>" when the call returns normally, otherwise the raised message.
        return errorOf([&] { pa->GetStare_eFact("prod", kDoc, kTip, kNr, code, text, content); });
    }
    // The certificate-mode upload on the REST client.
    QString uploadCert()
    {
        int code = -7;
        QString text, content;
        // Same certificate choice as stateCert, but the REST client prefixes its failures with
        // "Cererea catre server a esuat: ", as the next test shows.
        return errorOf([&] { pa->Upload_eFact("prod", "12345674", kDoc, kTip, kNr, false, true, code, text, content); });
    }
};

// Three valid certificates are in the store, and a serial qualifies only when listed exactly once.
// 0A01 is unlisted and 0B02 is listed twice, so both drop out and both clients present 0C03.
TEST_F(FrameTest, PresentsTheOnlyListedValidCertificateOnBothClients)
{
    addValidCert("a", "0A01");  // not listed
    addValidCert("b", "0B02");  // listed twice
    addValidCert("c", "0C03");  // listed once
    listSerial("0B02");
    listSerial("0B02");
    listSerial("0C03");

    EXPECT_EQ(stateCert(), "<no error>");
    EXPECT_EQ(uploadCert(), "<no error>");
    // One request per call, each recorded with the serial presented in the TLS handshake.
    const QJsonArray seen = requests(naxtest::Sandbox::Cert);
    ASSERT_EQ(seen.size(), 2);
    for (const auto& r : seen) EXPECT_EQ(r.toObject().value("cert_serial").toString(), "0C03");
}

// 0B02 is listed twice and 0a01 differs in case from the stored 0A01, so no certificate qualifies
// and both calls fail before a connection is opened.
TEST_F(FrameTest, NoQualifyingCertificateStopsBeforeAnyRequest)
{
    addValidCert("a", "0A01");
    addValidCert("b", "0B02");
    listSerial("0B02");
    listSerial("0B02");
    listSerial("0a01");  // stored in lower case: never matches

    int code = -7;
    QString text = "x", content = "y";
    EXPECT_EQ(errorOf([&] { pa->GetStare_eFact("prod", kDoc, kTip, kNr, code, text, content); }),
              "Nu exista nici un certificat valid");
    // The code is left as it was, while text and content, preset to x and y, come back empty: the
    // outputs are cleared before the certificate is chosen.
    EXPECT_EQ(code, -7);
    EXPECT_TRUE(text.isEmpty() && content.isEmpty());
    EXPECT_EQ(uploadCert(), "Cererea catre server a esuat: Nu exista nici un certificat valid");
    EXPECT_TRUE(requests(naxtest::Sandbox::Cert).isEmpty());
}

// A certificate starting five minutes from now is refused, while one ending tonight at 23:59 is
// accepted. This fits a check against the start of today rather than the current moment.
TEST_F(FrameTest, ValidityIsJudgedAtTodaysMidnight)
{
    const QDateTime now = QDateTime::currentDateTime();
    // Past 23:50, the start now+300 s would fall on tomorrow and 23:59 could already be past, so
    // the two cases would no longer test the same day.
    if (now.time() > QTime(23, 50)) GTEST_SKIP() << "too close to midnight";
    const QDateTime endOfToday(now.date(), QTime(23, 59, 0));
    addCert("d-later-today", "0D04", now.addSecs(300), now.addDays(30));
    listSerial("0D04");

    EXPECT_EQ(stateCert(), "Nu exista nici un certificat valid");
    EXPECT_TRUE(requests(naxtest::Sandbox::Cert).isEmpty());

    // The refused 0D04 stays stored and listed; 0E05 is the only one that qualifies.
    addCert("e-until-tonight", "0E05", now.addDays(-10), endOfToday);
    listSerial("0E05");
    EXPECT_EQ(stateCert(), "<no error>");
    EXPECT_EQ(lastRequest(naxtest::Sandbox::Cert).value("cert_serial").toString(), "0E05");
}

// A serial whose first byte has the top bit set is encoded with a leading 00 byte to stay
// positive, and the store reports it with that byte: 80A1B2 becomes 0080A1B2.
TEST_F(FrameTest, SerialWithTopBitSetMatchesWithItsSignByte)
{
    addValidCert("h", "80A1B2");
    listSerial("80A1B2");  // as openssl prints it: not what the store reports
    EXPECT_EQ(stateCert(), "Nu exista nici un certificat valid");

    // The unmatched 80A1B2 stays listed; only the form with the sign byte matches.
    listSerial("0080A1B2");
    EXPECT_EQ(stateCert(), "<no error>");
    EXPECT_EQ(lastRequest(naxtest::Sandbox::Cert).value("cert_serial").toString(), "0080A1B2");
}

// The bearer token is read from oauth2_client on each call, so changing the stored value between
// two calls changes the header with no reload.
TEST_F(FrameTest, TokenModeReadsTheTokenAtEveryCall)
{
    int code = 0;
    QString text, content;
    pa->GetStare_eFactApi("prod", kDoc, kTip, kNr, code, text, content);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(naxtest::requestHeader(lastRequest(naxtest::Sandbox::Token), "Authorization"),
              "Bearer demo-access-token");

    db->exec("update oauth2_client set at = 'tok-2' where cid = 'demo-client-id'");
    pa->GetStare_eFactApi("prod", kDoc, kTip, kNr, code, text, content);
    EXPECT_EQ(naxtest::requestHeader(lastRequest(naxtest::Sandbox::Token), "Authorization"), "Bearer tok-2");
}

// OPER2 has no row granting the service. The call raises before any request, leaving the code and
// clearing text and content, as in the certificate case.
TEST_F(FrameTest, OperatorWithoutGrantGetsTheNoGrantErrorBeforeAnythingIsSent)
{
    dm->glUser = "OPER2";
    int code = -7;
    QString text = "x", content = "y";
    EXPECT_EQ(errorOf([&] { pa->GetStare_eFactApi("prod", kDoc, kTip, kNr, code, text, content); }),
              "Userul \"OPER2\", nu are drepturi de acces la serviciul = \"eFact\" (tabela oauth2_client_serviciu_em)");
    EXPECT_EQ(code, -7);
    EXPECT_TRUE(text.isEmpty() && content.isEmpty());
    EXPECT_TRUE(requests(naxtest::Sandbox::Token).isEmpty());

    // a grant naming a missing client record sends "Bearer " alone
    dm->glUser = "OPER4";
    pa->GetStare_eFactApi("prod", kDoc, kTip, kNr, code, text, content);
    EXPECT_EQ(code, 401);
    // Trimmed, so the check holds whether or not the trailing space survives the trip; the 401
    // shows the empty token was refused.
    EXPECT_EQ(naxtest::requestHeader(lastRequest(naxtest::Sandbox::Token), "Authorization").trimmed(), "Bearer");
}

// The plain client hands back the status, reason phrase and body through its outputs. The REST
// client instead raises with the status line and body quoted, leaving the code untouched and text
// and content empty.
TEST_F(FrameTest, Status503IsReturnedByThePlainClientAndRaisedByRest)
{
    addValidCert("c", "0C03");
    listSerial("0C03");
    script(naxtest::Sandbox::Cert, kStatePath, 503, "busy");
    int code = -7;
    QString text, content;
    pa->GetStare_eFact("prod", kDoc, kTip, kNr, code, text, content);
    EXPECT_EQ(code, 503);
    EXPECT_EQ(text, "Service Unavailable");
    EXPECT_EQ(content, "busy");

    script(naxtest::Sandbox::Token, kStatePath, 503, "busy");
    code = -7;
    EXPECT_EQ(errorOf([&] { pa->GetStare_eFactApi("prod", kDoc, kTip, kNr, code, text, content); }),
              "(GetStare_eFactApi) HTTP/1.1 503 Service Unavailable. Raspuns ANAF: busy");
    EXPECT_EQ(code, -7);
    EXPECT_TRUE(text.isEmpty() && content.isEmpty());
}

// redirect_hops makes the sandbox answer with that many redirects before the real answer. Five
// hops give six recorded requests and a 200; six hops go over the limit, and the REST client fails
// with a message naming the redirect.
TEST_F(FrameTest, RedirectsAreFollowedUpToFive)
{
    addValidCert("c", "0C03");
    listSerial("0C03");
    sb->script(QJsonValue(QJsonObject{{"host", "cert"}, {"path", kStatePath}, {"redirect_hops", 5}}));
    int code = 0;
    QString text, content;
    pa->GetStare_eFact("prod", kDoc, kTip, kNr, code, text, content);
    EXPECT_EQ(code, 200);
    EXPECT_TRUE(content.contains("header")) << content.toStdString();
    EXPECT_EQ(requests(naxtest::Sandbox::Cert).size(), 6);

    sb->script(QJsonValue(QJsonObject{{"host", "token"}, {"path", kStatePath}, {"redirect_hops", 6}}));
    const QString err = errorOf([&] { pa->GetStare_eFactApi("prod", kDoc, kTip, kNr, code, text, content); });
    EXPECT_TRUE(err.startsWith("Cererea catre server a esuat: ")) << err.toStdString();
    EXPECT_TRUE(err.contains("redirect", Qt::CaseInsensitive)) << err.toStdString();
}

// 800 ms limits face an answer delayed by 4000 ms; the 3500 ms bound on elapsed time proves the
// call gave up long before the answer would come.
TEST_F(FrameTest, TimeOutEndsTheCallWithAClearMessage)
{
    pa->RESTClientAnaf->setTimeouts(800);
    script(naxtest::Sandbox::Token, kStatePath, 200, "<header stare=\"ok\"/>", "application/xml",
           QJsonObject{{"delay_ms", 4000}});
    int code = -7;
    QString text, content;
    QElapsedTimer t;
    t.start();
    const QString err = errorOf([&] { pa->GetStare_eFactApi("prod", kDoc, kTip, kNr, code, text, content); });
    EXPECT_LT(t.elapsed(), 3500);
    // The REST wording carries the request-failed prefix, the host's base address and the limit in
    // milliseconds.
    EXPECT_EQ(err, "Cererea catre server a esuat: Time-out: " + sb->baseUrl(naxtest::Sandbox::Token)
                       + " nu a raspuns in 800 ms");
    EXPECT_EQ(code, -7);

    addValidCert("c", "0C03");
    listSerial("0C03");
    // The plain client takes its limits through two fields rather than setTimeouts; both are set
    // to 800 so that either phase ends the call.
    pa->NetHTTPClient1->sendTimeout = pa->NetHTTPClient1->responseTimeout = 800;
    script(naxtest::Sandbox::Cert, kStatePath, 200, "<header stare=\"ok\"/>", "application/xml",
           QJsonObject{{"delay_ms", 4000}});
    // The plain client's message has no prefix.
    EXPECT_EQ(errorOf([&] { pa->GetStare_eFact("prod", kDoc, kTip, kNr, code, text, content); }),
              "Time-out: " + sb->baseUrl(naxtest::Sandbox::Cert) + " nu a raspuns in 800 ms");
}

// A CR or LF in the token, a query value or a stored index would end a header or request line and
// start a new one. Each case must be refused before sending, with a message that names CR, LF and
// does not echo the value.
TEST_F(FrameTest, LineBreaksInTokenOrValuesAreRefusedBeforeSending)
{
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::function<void(int&, QString&, QString&)> call;
    };
    const QList<Case> cases = {
        {"token with CR LF",
         [&] { db->exec("update oauth2_client set at = E'demo\\r\\nX-Injected: 1' where cid = 'demo-client-id'"); },
         [&](int& c, QString& t, QString& s) { pa->GetStare_eFactApi("prod", kDoc, kTip, kNr, c, t, s); }},
        {"query value with LF",
         [] {},
         [&](int& c, QString& t, QString& s) {
             // The LF sits in the second argument, which becomes a query value.
             pa->Upload_eFactApi("test", "123\nX-Injected: 1", kDoc, kTip, kNr, false, true, c, t, s);
         }},
        {"index with CR LF in the plain client's address",
         [&] {
             addValidCert("c", "0C03");
             listSerial("0C03");
             // Updates every record; the plain client builds its address from this index.
             db->exec("update anaf_e_fact set index_incarcare = E'5001\\r\\nX-Injected: 1'");
         },
         [&](int& c, QString& t, QString& s) { pa->GetStare_eFact("prod", kDoc, kTip, kNr, c, t, s); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        k.prepare();
        int code = -7;
        QString text, content;
        const QString err = errorOf([&] { k.call(code, text, content); });
        // The message must name the refused characters without quoting the value, so the injected
        // header text never appears.
        EXPECT_TRUE(err.contains("CR, LF")) << err.toStdString();
        EXPECT_FALSE(err.contains("X-Injected")) << err.toStdString();
        EXPECT_EQ(code, -7);
    }
    // No request reached the sandbox in any of the three cases.
    EXPECT_TRUE(sb->requests().isEmpty());
}
