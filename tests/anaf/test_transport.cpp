// The HTTPS transport under the operations: where redirects may lead,
// encoded parameters, the overall deadline, the authorization server's
// session cookie and kept-alive connections per client identity. Token and
// secret values are never printed: comparisons that involve them use
// EXPECT_TRUE.

#include "oauth_fixture.h"

#include "http_client.h"
#include "nax_settings.h"

#include <curl/curl.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QThread>

namespace {

const QDate kDoc = demoDaysAgo(5);
const QString kTip = "FactCI";
const QString kNr = "1007";
const QString kStatePath = "/prod/FCTEL/rest/stareMesaj";
const QString kTokenPath = "/anaf-oauth2/v1/token";

}  // namespace

class TransportTest : public OAuthTest {
protected:
    void SetUp() override
    {
        OAuthTest::SetUp();
        uploadRecord(kDoc.toString(Qt::ISODate), kTip, kNr, "5001");
    }

    QString stateCert()
    {
        int code = -7;
        QString text, content;
        return errorOf([&] { pa->GetStare_eFact("prod", kDoc, kTip, kNr, code, text, content); });
    }
    QString stateToken()
    {
        int code = -7;
        QString text, content;
        return errorOf([&] { pa->GetStare_eFactApi("prod", kDoc, kTip, kNr, code, text, content); });
    }
    QString refresh(int& code)
    {
        QString text, content;
        return errorOf([&] { pa->RefreshTokenAnaf(dm->glUser, "eFact", code, text, content); });
    }
    // Connection numbers of the requests recorded on a listener, oldest first.
    QList<int> connections(const char* kind)
    {
        QList<int> out;
        for (const auto& r : requests(kind)) out << r.toObject().value("conn").toInt();
        return out;
    }
};

TEST_F(TransportTest, RedirectsStayOnHttpsAndBodiesStayWithTheirServer)
{
    certificateForAuthorize();
    sandboxClientRecord();
    sb->setState(QJsonObject{{"authorize_session", false}});  // the session cookie has a test of its own
    // what a plain or foreign host would hand back if it were reached
    const QJsonObject tokens{{"access_token", "from-elsewhere-at"}, {"refresh_token", "from-elsewhere-rt"}};
    for (const char* kind : {naxtest::Sandbox::Time2, naxtest::Sandbox::Public})
        sb->script(QJsonValue(QJsonObject{{"host", kind}, {"path", "*"}, {"count", -1}, {"body_json", tokens}}));

    struct Case {
        const char* what;
        const char* to;  // listener the token endpoint redirects to
        int status;
        const char* why;  // nullptr: followed
    } cases[] = {
        {"307 to plain HTTP", naxtest::Sandbox::Time2, 307, "o cerere trimisa prin HTTPS continua numai prin HTTPS"},
        {"302 to plain HTTP", naxtest::Sandbox::Time2, 302, "o cerere trimisa prin HTTPS continua numai prin HTTPS"},
        {"308 to another HTTPS host", naxtest::Sandbox::Public, 308, "continutul cererii nu este trimis altui server"},
        {"307 on the same host", naxtest::Sandbox::Auth, 307, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int seenBefore = requests(c.to).size();
        const int authBefore = requests(naxtest::Sandbox::Auth).size();
        // a refresh token the sandbox knows, so the same-host case succeeds
        QString at, rt;
        ASSERT_EQ(errorOf([&] { pa->GenerareTokenAnaf(kClientId, kClientSecret, at, rt); }), "<no error>");
        db->exec("update oauth2_client set at = $1, rt = $2 where cid = $3", {at, rt, kClientId});
        sb->script(QJsonValue(QJsonObject{{"host", "auth"}, {"path", kTokenPath}, {"method", "POST"},
                                          {"status", c.status}, {"redirect_to", c.to}}));
        int code = -7;
        const QString err = refresh(code);
        if (c.why) {
            EXPECT_EQ(err, "Cererea catre server a esuat: Redirectionarea catre " + sb->baseUrl(c.to) + " a fost refuzata: "
                               + c.why);
            EXPECT_EQ(code, -7);
            EXPECT_TRUE(storedRt() == rt);  // nothing from elsewhere was stored
            EXPECT_EQ(requests(c.to).size(), seenBefore);
        } else {
            EXPECT_EQ(err, "<no error>");
            EXPECT_EQ(code, 200);
            const QJsonArray auth = requests(naxtest::Sandbox::Auth);
            ASSERT_GE(auth.size(), authBefore + 2);
            // the body went again to the same server, unchanged
            EXPECT_TRUE(auth.last().toObject().value("body_sha256") == auth[auth.size() - 2].toObject().value("body_sha256"));
            EXPECT_FALSE(storedRt() == rt);
        }
    }

    // a refused address is named without its path and query
    sb->script(QJsonValue(QJsonObject{{"host", "token"}, {"path", "/TestOauth/jaxrs/hello"}, {"status", 302},
                                      {"redirect_to", naxtest::Sandbox::Time2}}));
    const QString err = errorOf([&] { pa->TestOAuthRequest("demo-access-token"); });
    EXPECT_TRUE(err.startsWith("Cererea catre server a esuat: Redirectionarea catre " + sb->baseUrl(naxtest::Sandbox::Time2)
                               + " a fost refuzata"))
        << err.toStdString();
    EXPECT_FALSE(err.contains("TestOauth") || err.contains("name=") || err.contains('?')) << err.toStdString();
    EXPECT_TRUE(requests(naxtest::Sandbox::Time2).isEmpty());

    // a GET follows to another HTTPS host, without the bearer token
    sb->script(QJsonValue(QJsonObject{{"host", "token"}, {"path", "/TestOauth/jaxrs/hello"}, {"status", 302},
                                      {"redirect_to", naxtest::Sandbox::Public}}));
    EXPECT_EQ(pa->TestOAuthRequest("demo-access-token").statusCode, 200);
    const QJsonObject moved = lastRequest(naxtest::Sandbox::Public);
    EXPECT_EQ(moved.value("target").toString(), "/TestOauth/jaxrs/hello?name=Test%20Hello%20App!");
    EXPECT_TRUE(requestHeader(moved, "Authorization").isNull());
}

TEST_F(TransportTest, QueryAndFormValuesArePercentEncoded)
{
    // a secret full of form syntax reaches the token endpoint as written
    const QString secret = "s+e&c=r t%2B/é";
    sandboxClientRecord();
    db->exec("update oauth2_client set cs = $1, rt = 'r&grant_type=x' where cid = $2", {secret, kClientId});
    int code = -7;
    ASSERT_EQ(refresh(code), "<no error>");
    const QJsonObject tok = lastRequest(naxtest::Sandbox::Auth);
    EXPECT_EQ(formNames(tok), QStringList({"response_type", "client_id", "client_secret", "refresh_token", "grant_type"}));
    const QJsonObject form = tok.value("form_map").toObject();
    EXPECT_TRUE(form.value("client_secret").toString() == secret);
    EXPECT_TRUE(form.value("refresh_token").toString() == "r&grant_type=x");
    EXPECT_EQ(form.value("grant_type").toString(), "refresh_token");

    // an upload index from the database cannot add query parameters, on either client
    addValidCert("c", "0C03");
    listSerial("0C03");
    uploadRecord(kDoc.toString(Qt::ISODate), kTip, kNr, "5001&id_incarcare=6&x=1");
    ASSERT_EQ(stateCert(), "<no error>");
    ASSERT_EQ(stateToken(), "<no error>");
    for (const char* kind : {naxtest::Sandbox::Cert, naxtest::Sandbox::Token}) {
        SCOPED_TRACE(kind);
        const QJsonObject r = lastRequest(kind);
        // one name-value pair, as JSON: QJsonArray{QJsonArray{...}} is that under GCC but a copy under clang
        EXPECT_EQ(r.value("query_items").toArray(),
                  QJsonDocument::fromJson(R"([["id_incarcare", "5001&id_incarcare=6&x=1"]])").array());
    }
}

TEST_F(TransportTest, ATricklingAnswerEndsAtTheOverallDeadline)
{
    // 20 bytes, one every 300 ms: never idle for a second, 6 s in all
    const QJsonObject trickle{{"trickle_ms", 300}};
    pa->RESTClientAnaf->setTimeouts(1000);
    script(naxtest::Sandbox::Token, kStatePath, 200, "<header stare=\"ok\"/>", "application/xml", trickle);
    addValidCert("c", "0C03");
    listSerial("0C03");
    pa->NetHTTPClient1->sendTimeout = pa->NetHTTPClient1->responseTimeout = 1000;
    script(naxtest::Sandbox::Cert, kStatePath, 200, "<header stare=\"ok\"/>", "application/xml", trickle);

    struct Case {
        const char* kind;
        std::function<QString()> call;
        QString prefix;
    } cases[] = {
        {naxtest::Sandbox::Token, [&] { return stateToken(); }, "Cererea catre server a esuat: "},
        {naxtest::Sandbox::Cert, [&] { return stateCert(); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        QElapsedTimer t;
        t.start();
        const QString err = c.call();
        // the time-out plus its margin: 1000 + 1000 ms
        EXPECT_GE(t.elapsed(), 1900);
        EXPECT_LT(t.elapsed(), 3500);
        EXPECT_EQ(err, c.prefix + "Time-out: " + sb->baseUrl(c.kind) + " nu a raspuns in 1000 ms");
    }
    EXPECT_EQ(nax::http::overallDeadlineMs(60000), 90000);
    EXPECT_EQ(nax::http::overallDeadlineMs(1000), 2000);
}

TEST_F(TransportTest, TheDeadlineStopsAnAnswerNotABodyOnItsWay)
{
    // 32 MiB that the server reads at about 6 MiB/s: some 5 s on the way, well
    // past the 3 s deadline of a 2 s time-out, with bytes moving all along
    sb->script(QJsonValue(QJsonObject{{"host", "public"}, {"path", "/incet"}, {"read_delay_ms", 10}, {"body", "gata"}}));
    nax::http::RestClient client(sb->baseUrl(naxtest::Sandbox::Public), 2000);
    nax::http::RestRequest req;
    req.method = "POST";
    req.resource = "/incet";
    const QByteArray body(32 << 20, 'x');
    req.setBody(body, "application/octet-stream");
    nax::http::Response r;
    ASSERT_EQ(errorOf([&] { r = client.execute(req); }), "<no error>");
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_EQ(r.body, "gata");
    EXPECT_EQ(lastRequest(naxtest::Sandbox::Public).value("body_len").toInt(), body.size());
}

TEST_F(TransportTest, AuthorizationKeepsTheServersSessionCookieForItsRedirectsOnly)
{
    certificateForAuthorize();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const int since = requests(naxtest::Sandbox::Auth).size();
        QString at, rt;
        ASSERT_EQ(errorOf([&] { pa->GenerareTokenAnaf(kClientId, kClientSecret, at, rt); }), "<no error>");
        EXPECT_FALSE(at.isEmpty() || rt.isEmpty());
        const QJsonArray auth = requests(naxtest::Sandbox::Auth);
        ASSERT_EQ(auth.size(), since + 3);
        const QJsonObject first = auth[since].toObject(), next = auth[since + 1].toObject(),
                          token = auth[since + 2].toObject();
        EXPECT_EQ(first.value("path").toString(), "/anaf-oauth2/v1/authorize");
        EXPECT_TRUE(requestHeader(first, "Cookie").isNull());  // nothing kept from the run before
        EXPECT_EQ(next.value("path").toString(), "/anaf-oauth2/v1/authorize/continue");
        EXPECT_TRUE(requestHeader(next, "Cookie").startsWith("NAXSESSION="));
        EXPECT_EQ(token.value("path").toString(), kTokenPath);
        EXPECT_TRUE(requestHeader(token, "Cookie").isNull());
    }
    EXPECT_TRUE(requestHeader(lastRequest(naxtest::Sandbox::Callback), "Cookie").isNull());
}

TEST_F(TransportTest, ConnectionsAreKeptPerClientIdentity)
{
    // token mode: one connection for consecutive requests
    ASSERT_EQ(stateToken(), "<no error>");
    ASSERT_EQ(stateToken(), "<no error>");
    QList<int> token = connections(naxtest::Sandbox::Token);
    ASSERT_EQ(token.size(), 2);
    EXPECT_EQ(token[0], token[1]);

    // certificate mode: one connection per certificate; an upload (POST) takes
    // it only while it is fresh, else opens its own with the same certificate,
    // resuming the TLS session
    addValidCert("a", "0A01");
    listSerial("0A01");
    ASSERT_EQ(stateCert(), "<no error>");
    ASSERT_EQ(stateCert(), "<no error>");
    int code = -7;
    QString text, content;
    const auto upload = [&] {
        return errorOf([&] {
            pa->Upload_eFact("test", "12345674", kDoc, kTip, kNr, false, true, code, text, content);
        });
    };
    ASSERT_EQ(upload(), "<no error>");
    QThread::msleep(2100);  // longer than an upload waits for a kept connection
    ASSERT_EQ(upload(), "<no error>");
    QJsonArray cert = requests(naxtest::Sandbox::Cert);
    ASSERT_EQ(cert.size(), 4);
    const int connA = cert[0].toObject().value("conn").toInt();
    EXPECT_EQ(cert[1].toObject().value("conn").toInt(), connA);
    EXPECT_EQ(cert[2].toObject().value("conn").toInt(), connA);
    EXPECT_NE(cert[3].toObject().value("conn").toInt(), connA);
    EXPECT_TRUE(cert[3].toObject().value("tls_resumed").toBool());
    for (const auto& r : cert) EXPECT_EQ(r.toObject().value("cert_serial").toString(), "0A01");

    // another certificate becomes the one to present: neither that connection nor its TLS session
    db->exec("delete from digital_certif");
    addValidCert("b", "0B02");
    listSerial("0B02");
    ASSERT_EQ(stateCert(), "<no error>");
    const QJsonObject b = lastRequest(naxtest::Sandbox::Cert);
    EXPECT_EQ(b.value("cert_serial").toString(), "0B02");
    EXPECT_NE(b.value("conn").toInt(), connA);
    EXPECT_FALSE(b.value("tls_resumed").toBool());
    ASSERT_EQ(stateCert(), "<no error>");
    EXPECT_EQ(lastRequest(naxtest::Sandbox::Cert).value("conn").toInt(), b.value("conn").toInt());

    // the server closes the kept connection after answering: the next request opens another
    script(naxtest::Sandbox::Token, kStatePath, 200, "<header stare=\"in prelucrare\"/>", "application/xml",
           QJsonObject{{"drop_after", true}});
    ASSERT_EQ(stateToken(), "<no error>");
    ASSERT_EQ(stateToken(), "<no error>");
    token = connections(naxtest::Sandbox::Token);
    ASSERT_EQ(token.size(), 4);
    EXPECT_EQ(token[2], token[0]);
    EXPECT_NE(token[3], token[2]);
}

TEST_F(TransportTest, FailuresBelowHttpReadInRomanianWithLibcurlsOwnWordsAfter)
{
    // a refused connection: a port nobody listens on
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const QString closed = QString("https://127.0.0.1:%1").arg(probe.serverPort());
    probe.close();
    qputenv("NAX_ANAF_TOKEN_HOST", closed.toUtf8());
    nax::reloadSettings();
    const QString err = stateToken();
    EXPECT_TRUE(err.startsWith("Cererea catre server a esuat: Nu se poate face conexiunea cu " + closed
                               + ": fie serverul nu accepta conexiuni pe acest port, fie reteaua pana la el nu "
                                 "este accesibila (")
                && err.endsWith(")"))
        << err.toStdString();

    // the other common failures, each with libcurl's text kept in parentheses;
    // an uncommon one keeps libcurl's text alone
    const struct {
        CURLcode code;
        QString sentence;
    } cases[] = {
        // libcurl's one code for a refusal and for a network with no way there
        {CURLE_COULDNT_CONNECT, "Nu se poate face conexiunea cu S: fie serverul nu accepta conexiuni pe acest port, "
                                "fie reteaua pana la el nu este accesibila"},
        {CURLE_COULDNT_RESOLVE_HOST, "Numele serverului S nu a fost gasit: verificati adresa si conexiunea la internet"},
        {CURLE_OPERATION_TIMEDOUT, "Time-out: S nu a raspuns la timp"},
        {CURLE_SSL_CONNECT_ERROR, "Conexiunea securizata (TLS) cu S nu a putut fi stabilita"},
        {CURLE_PEER_FAILED_VERIFICATION, "Certificatul serverului S nu a putut fi verificat: conexiunea nu este sigura"},
        {CURLE_SEND_ERROR, ""},
    };
    for (const auto& c : cases) {
        const QString text = nax::http::transportFailureText(c.code, "S", "libcurl spune ceva\n");
        EXPECT_EQ(text, c.sentence.isEmpty() ? "libcurl spune ceva" : c.sentence + " (libcurl spune ceva)") << c.code;
    }
}
