// The sandbox itself: TLS with the test CA, the journal, scripted answers and
// client certificates, as the client tests rely on them.

#include "sandbox.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

// What one curl exchange produced: the HTTP status, the status line, the body and curl's own
// result code, which stays CURLE_OK unless the transfer failed.
struct Reply {
    long status = 0;
    QByteArray statusLine;
    QByteArray body;
    CURLcode rc = CURLE_OK;
};

// curl write callback: appends each chunk to the QByteArray given as user data and returns size*n,
// telling curl that every byte was taken; any other count would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<QByteArray*>(user)->append(data, static_cast<qsizetype>(size * n));
    return size * n;
}

// Header callback: keeps only the status line, trimmed of its CRLF, ignoring the other headers; a
// later status line replaces an earlier one.
size_t headerLine(char* data, size_t size, size_t n, void* user)
{
    const QByteArray line(data, static_cast<qsizetype>(size * n));
    if (line.startsWith("HTTP/"))
        *static_cast<QByteArray*>(user) = line.trimmed();
    return size * n;
}

// A request verified against the sandbox CA, optionally with a client certificate (PEM with key).
Reply get(const naxtest::Sandbox& sb, const QString& url, const QByteArray& bearer = {}, const QString& clientPem = {})
{
    Reply r;
    CURL* curl = curl_easy_init();
    // Named local buffers, so the char pointers handed to curl stay valid until cleanup.
    const QByteArray u = url.toUtf8(), ca = sb.caFile().toUtf8(), pem = clientPem.toUtf8();
    const QByteArray auth = "Authorization: Bearer " + bearer;
    // Without a bearer the list stays null and no Authorization header is sent;
    // curl_slist_free_all does nothing with a null list.
    curl_slist* headers = bearer.isEmpty() ? nullptr : curl_slist_append(nullptr, auth.constData());
    curl_easy_setopt(curl, CURLOPT_URL, u.constData());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
    // No proxy for any host, so the request goes straight to the local sandbox whatever proxy the
    // environment sets.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // HTTP/1.1 is forced so the captured status line has the form "HTTP/1.1 503 ...", as a later
    // test compares it verbatim.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!clientPem.isEmpty()) {
        // The one PEM file holds both the certificate and its key, so it is given for each option.
        curl_easy_setopt(curl, CURLOPT_SSLCERT, pem.constData());
        curl_easy_setopt(curl, CURLOPT_SSLKEY, pem.constData());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.statusLine);
    r.rc = curl_easy_perform(curl);
    // Read even when perform failed; with no response the status stays 0.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
}

// One sandbox serves the whole suite, created in SetUpTestSuite and deleted in TearDownTestSuite;
// each test begins with reset() so journals, state and scripted answers from earlier tests do not
// carry over.
class SandboxSmoke : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sb = new naxtest::Sandbox; }
    static void TearDownTestSuite() { delete sb; sb = nullptr; }
    void SetUp() override { sb->reset(); }
    static naxtest::Sandbox* sb;
};
naxtest::Sandbox* SandboxSmoke::sb = nullptr;

TEST_F(SandboxSmoke, TokenHostRecordsTheRequestAndRefusesUnknownTokens)
{
    // Only bearer T-1 is accepted by the token host in this test.
    sb->setState(QJsonObject{{"tokens", QJsonArray{"T-1"}}});
    const QString url = sb->baseUrl(naxtest::Sandbox::Token) + "/TestOauth/jaxrs/hello?name=Test%20Hello%20App!";

    const Reply ok = get(*sb, url, "T-1");
    ASSERT_EQ(ok.rc, CURLE_OK);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(ok.body).object().value("message").toString(), "Hello Test Hello App!");

    // The refused request is still journaled, which is why two requests are seen below.
    EXPECT_EQ(get(*sb, url, "other").status, 401);

    const QJsonArray seen = sb->requests(naxtest::Sandbox::Token);
    ASSERT_EQ(seen.size(), 2);
    const QJsonObject first = seen.at(0).toObject();
    EXPECT_EQ(first.value("method").toString(), "GET");
    EXPECT_EQ(first.value("target").toString(), "/TestOauth/jaxrs/hello?name=Test%20Hello%20App!");
    // query_map holds the decoded query: %20 is back to spaces, while target keeps the raw form.
    EXPECT_EQ(first.value("query_map").toObject().value("name").toString(), "Test Hello App!");
    EXPECT_EQ(naxtest::requestHeader(first, "authorization"), "Bearer T-1");
    EXPECT_TRUE(sb->requests(naxtest::Sandbox::Cert).isEmpty());
}

TEST_F(SandboxSmoke, ScriptedAnswersComeFirstThenTheSimulatorAgain)
{
    sb->setState(QJsonObject{{"tokens", QJsonArray{"T-1"}}});
    // The final 1 is the count: the scripted 503 is served once, after which the same path is
    // answered by the simulator again.
    sb->script(naxtest::Sandbox::Token, "/prod/FCTEL/rest/stareMesaj", 503, "busy", "text/plain", 1);
    const QString url = sb->baseUrl(naxtest::Sandbox::Token) + "/prod/FCTEL/rest/stareMesaj?id_incarcare=42";

    const Reply scripted = get(*sb, url, "T-1");
    EXPECT_EQ(scripted.status, 503);
    EXPECT_EQ(scripted.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(scripted.body, "busy");

    const Reply simulated = get(*sb, url, "T-1");
    EXPECT_EQ(simulated.status, 200);
    EXPECT_TRUE(simulated.body.contains("Nu exista factura cu id_incarcare= 42")) << simulated.body.constData();
}

TEST_F(SandboxSmoke, CertificateHostRecordsTheSerialWithItsSignByte)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // 80AB01 has its high bit set, so as a DER integer it carries a leading 00 sign byte; the
    // journal's cert_serial shows 0080AB01 while client_cert.serial keeps the form it was made
    // with.
    const QString p12 = sb->makeClientCert("hibit", "80AB01", now.addDays(-1), now.addDays(30));
    ASSERT_TRUE(p12.endsWith("hibit.p12"));
    const QString pem = sb->clientPemFile("hibit");
    const QString url = sb->baseUrl(naxtest::Sandbox::Cert) + "/prod/FCTEL/rest/stareMesaj?id_incarcare=1";

    // The certificate host still journals a request that has no certificate, with a null
    // cert_serial, hence two entries below.
    EXPECT_EQ(get(*sb, url).status, 403);  // no certificate presented
    const Reply withCert = get(*sb, url, {}, pem);
    ASSERT_EQ(withCert.rc, CURLE_OK);
    EXPECT_EQ(withCert.status, 200);

    const QJsonArray seen = sb->requests(naxtest::Sandbox::Cert);
    ASSERT_EQ(seen.size(), 2);
    EXPECT_TRUE(seen.at(0).toObject().value("cert_serial").isNull());
    EXPECT_EQ(seen.at(1).toObject().value("cert_serial").toString(), "0080AB01");
    EXPECT_EQ(seen.at(1).toObject().value("client_cert").toObject().value("serial").toString(), "80AB01");
}

}  // namespace
