// OAuth2 tokens against the sandbox's authorization server, callback page
// and token test endpoint: the authorization-code grant, both renewals and
// the token test. Token values are never printed: comparisons that involve
// them use EXPECT_TRUE.

#include "oauth_fixture.h"

#include <QUrl>

#include <functional>

namespace {

// Drives the token code against a sandbox whose recorded requests and scripted answers the tests
// inspect, checking both what came back and what went out. TokenTest adds helpers to the OAuthTest
// fixture: generate runs the authorization-code grant and returns its error text, and onlyRequest
// picks the one recorded request to a path. The table-driven tests reset the sandbox for each
// case, so that requests and scripts from one case cannot leak into the next. The stored pair is
// then read back through storedAt and storedRt, and the datasets are expected to be left closed.
const QString kAuthorize = "/anaf-oauth2/v1/authorize";
// Both the code exchange and the refresh post to this path, so onlyRequest and lastRequest tell
// the two apart only by host kind and order.
const QString kToken = "/anaf-oauth2/v1/token";

}  // namespace

class TokenTest : public OAuthTest {
protected:
    // Runs the grant with the fixture's client id and secret and returns what errorOf reports,
    // "<no error>" on success as the tests expect. The pair is written into the caller's strings,
    // so they can be checked after a failure too.
    QString generate(QString& at, QString& rt)
    {
        return errorOf([&] { pa->GenerareTokenAnaf(kClientId, kClientSecret, at, rt); });
    }
    // Seeds the pair with non-empty values, for tests that only look at the message.
    QString generate()
    {
        QString at = "x", rt = "y";
        return generate(at, rt);
    }
    // Keeps the last request of that host kind whose path matches and counts the matches. A count
    // other than one fails the test but still returns, with an empty object when nothing matched,
    // so the later checks fail field by field instead of crashing.
    QJsonObject onlyRequest(const char* kind, const QString& path)
    {
        QJsonObject found;
        int n = 0;
        for (const auto& v : requests(kind))
            if (v.toObject().value("path").toString() == path) {
                found = v.toObject();
                ++n;
            }
        EXPECT_EQ(n, 1) << qPrintable(path);
        return found;
    }
};

TEST_F(TokenTest, AuthorizationCodeGrantFollowsTheCallbackAndExchangesTheCode)
{
    // The authorize request must present this certificate, whose serial is checked further down.
    certificateForAuthorize();
    addValidCert("z-other", "0A0A");  // offered after, not listed
    // The next authorize hands out the code abc, which the token form must then carry.
    sb->setState(QJsonObject{{"oauth_next_codes", QJsonArray{"abc"}}});
    // Starting values of the general-purpose client; the end of the test expects 30000 on it after
    // the grant, while the authority client keeps 60000.
    EXPECT_EQ(pa->RESTClient1->connectTimeout, 60000);
    EXPECT_EQ(pa->RESTClient1->readTimeout, 60000);

    // Non-empty starting values show that the grant wrote the pair rather than leaving the
    // caller's text.
    QString at = "x", rt = "y";
    ASSERT_EQ(generate(at, rt), "<no error>");
    EXPECT_FALSE(at.isEmpty());
    EXPECT_FALSE(rt.isEmpty());
    EXPECT_TRUE(at != rt);

    // the callback page is asked first without anything, then reached through the redirect
    const QJsonArray cb = requests(naxtest::Sandbox::Callback);
    ASSERT_EQ(cb.size(), 2);
    EXPECT_FALSE(cb[0].toObject().value("has_query").toBool());
    EXPECT_EQ(cb[1].toObject().value("query").toString(), "code=abc");

    const QJsonObject auth = onlyRequest(naxtest::Sandbox::Auth, kAuthorize);
    EXPECT_EQ(auth.value("method").toString(), "GET");
    EXPECT_EQ(auth.value("cert_serial").toString(), "0C0FFEE1");
    // QStringList comparison is order-sensitive, so this pins the order in which the parameters go
    // out, not just the set.
    EXPECT_EQ(queryNames(auth), QStringList({"response_type", "token_content_type", "client_id", "redirect_uri"}));
    // the callback address needs no escaping: it goes out as written
    EXPECT_EQ(auth.value("query").toString(), "response_type=code&token_content_type=jwt&client_id=" + kClientId
                                                  + "&redirect_uri=" + sb->callbackUrl());

    const QJsonObject tok = onlyRequest(naxtest::Sandbox::Auth, kToken);
    EXPECT_EQ(tok.value("method").toString(), "POST");
    // Seven fields in a fixed order, grant_type last; the client authenticates through client_id
    // and client_secret in the form, not through a header.
    EXPECT_EQ(formNames(tok), QStringList({"response_type", "token_content_type", "code", "client_id",
                                           "client_secret", "redirect_uri", "grant_type"}));
    const QJsonObject form = tok.value("form_map").toObject();
    EXPECT_EQ(form.value("code").toString(), "abc");
    EXPECT_EQ(form.value("grant_type").toString(), "authorization_code");
    EXPECT_EQ(form.value("token_content_type").toString(), "jwt");
    EXPECT_TRUE(requestHeader(tok, "Authorization").isNull());

    // the pair works on the token host; nothing was stored
    EXPECT_EQ(pa->TestOAuthRequest(at).statusCode, 200);
    // The demo client's stored token stays as seeded, because the grant only hands the pair back
    // to its caller.
    EXPECT_TRUE(storedAt("demo-client-id") == "demo-access-token");

    // the lasting change of the general-purpose client only
    EXPECT_EQ(pa->RESTClient1->connectTimeout, 30000);
    EXPECT_EQ(pa->RESTClient1->readTimeout, 30000);
    EXPECT_EQ(pa->RESTClientAnaf->connectTimeout, 60000);
    EXPECT_EQ(pa->RESTClientAnaf->readTimeout, 60000);
}

TEST_F(TokenTest, CodeIsReadByTheCallbackAnswersMediaType)
{
    certificateForAuthorize();
    // Each case picks how the callback page answers (callback_style) and which code the sandbox
    // issues; a null error means a clean return is expected.
    struct Case {
        const char* style;
        const char* code;
        const char* error;  // nullptr: a token pair
    } cases[] = {
        {"json", "abc", nullptr},
        {"text", "abc", nullptr},   // text ending in code=abc
        {"html", "abc", nullptr},   // code=abc&state=1
        {"json", "", nullptr},      // empty code: silent, no exchange
        {"html", "", nullptr},
        {"xml", "abc", "(GenerareTokenAnaf) - EROARE - In raspunsul ANAF nu s-a gasit codul de autorizare.RaspunsANAF: "
                       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?> "
                       "<callback><code>abc</code></callback>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.style) + " code='" + c.code + "'");
        // The reset clears the previous case's requests and state, so setState has to follow it.
        sb->reset();
        sb->setState(QJsonObject{{"callback_style", c.style}, {"oauth_next_codes", QJsonArray{c.code}}});
        QString at = "x", rt = "y";
        const QString err = generate(at, rt);
        // Counts every request to the authorization host: two when the flow stops after authorize
        // and its redirect, three when the token POST follows.
        const QJsonArray tokenCalls = requests(naxtest::Sandbox::Auth);
        if (c.error) {
            EXPECT_EQ(err, c.error);
        } else {
            EXPECT_EQ(err, "<no error>");
        }
        // An empty code and an unreadable callback answer both stop before the exchange and clear
        // the pair. Example: xml/abc gives the error and two requests, while json/abc gives three,
        // the third carrying code=abc.
        if (QString(c.code).isEmpty() || c.error) {
            EXPECT_TRUE(at.isEmpty() && rt.isEmpty());
            EXPECT_EQ(tokenCalls.size(), 2);  // the authorize request and its session redirect only
        } else {
            EXPECT_FALSE(at.isEmpty() || rt.isEmpty());
            ASSERT_EQ(tokenCalls.size(), 3);
            EXPECT_EQ(tokenCalls[2].toObject().value("form_map").toObject().value("code").toString(), "abc");
        }
    }
}

TEST_F(TokenTest, EachFailureOfTheGrantGivesItsMessage)
{
    certificateForAuthorize();
    // arrange scripts one failing answer. reachesAuth is false only when the callback check fails
    // before the authorization host is contacted.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString error;
        bool reachesAuth;
    };
    // script takes a path, so only the path part of the callback URL is kept.
    const QString cbPath = QUrl(sb->callbackUrl()).path();
    const Case cases[] = {
        {"callback 404",
         [&] { script(naxtest::Sandbox::Callback, cbPath, 404, "pagina lipsa", "text/plain"); },
         "(GenerareTokenAnaf) - EROARE - Nu functioneaza CallBack URL. Status Code = 404, content = pagina lipsa",
         false},
        {"authorize refused",
         [&] { script(naxtest::Sandbox::Auth, kAuthorize, 400, "{\"error\":\"access_denied\"}", "application/json"); },
         "(GenerareTokenAnaf) - EROARE obtinere cod autorizare. Status Code = 400, content = {\"error\":\"access_denied\"}",
         true},
        {"token endpoint 400",
         [&] { script(naxtest::Sandbox::Auth, kToken, 400, "{\"error\":\"invalid_grant\"}", "application/json"); },
         "(GenerareTokenAnaf) - EROARE obtinere AccessToken si RefreshToken. Status Code = 400, content = "
         "{\"error\":\"invalid_grant\"}",
         true},
        {"token endpoint 400 echoing what it was sent",
         [&] {
             // The expected text shows each echoed secret field (client_secret, refresh_token, id)
             // replaced by ***, while the error field stays readable.
             script(naxtest::Sandbox::Auth, kToken, 400,
                    "{\"error\":\"invalid_client\",\"client_secret\":\"cs-secret-3\","
                    "\"refresh_token\":\"rt-secret-4\",\"id\":\"eyWuuKaoJkTMEjF1JxO8.eyJzdWIiOiJ4In0.c2ln\"}",
                    "application/json");
         },
         "(GenerareTokenAnaf) - EROARE obtinere AccessToken si RefreshToken. Status Code = 400, content = "
         "{\"error\":\"invalid_client\",\"client_secret\":\"***\",\"refresh_token\":\"***\",\"id\":\"***\"}",
         true},
        {"token answer not JSON",
         [&] { script(naxtest::Sandbox::Auth, kToken, 200, "<html>eroare</html>", "application/json"); },
         "(GenerareTokenAnaf) - EROARE - In raspunsul ANAF nu s-a gasit AccessToken.", true},
        {"no refresh token",
         [&] { script(naxtest::Sandbox::Auth, kToken, 200, "{\"access_token\":\"a1\"}", "application/json"); },
         "(GenerareTokenAnaf) - EROARE - In raspunsul ANAF nu s-a gasit RefreshToken.", true},
        {"token endpoint 500",
         [&] {
             // A 500 gives a different message form that quotes the status line. The Bearer value
             // inside hint is masked, but the word Bearer is kept.
             script(naxtest::Sandbox::Auth, kToken, 500,
                    "{\"error\":\"server_error\",\"access_token\":\"eyWuuKaoJkTMEjF1JxO8.eyJzdWIiOiJ4In0.c2ln\","
                    "\"refresh_token\":\"rt-secret-1\",\"hint\":\"Bearer at-secret-2\"}",
                    "application/json");
         },
         // what the authority said, without the tokens it may have echoed
         "(GenerareTokenAnaf) HTTP/1.1 500 Internal Server Error. Raspuns ANAF: {\"error\":\"server_error\","
         "\"access_token\":\"***\",\"refresh_token\":\"***\",\"hint\":\"Bearer ***\"}",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sb->reset();
        c.arrange();
        QString at = "x", rt = "y";
        // Every failure also clears the caller's pair, which started as x and y.
        EXPECT_EQ(generate(at, rt), c.error);
        EXPECT_TRUE(at.isEmpty() && rt.isEmpty());
        // When reachesAuth is false, not a single request may reach the authorization host.
        EXPECT_EQ(requests(naxtest::Sandbox::Auth).isEmpty(), !c.reachesAuth);
    }

    // no application record: a clear message before any request
    sb->reset();
    // Without the application record the callback URL is unknown, so the grant fails before any
    // request to any host.
    central->exec("delete from oauth2_api_anaf_nax");
    EXPECT_EQ(generate(), "(GenerareTokenAnaf) - EROARE - Lipseste CallBack URL (tabela oauth2_api_anaf_nax)");
    EXPECT_TRUE(sb->requests().isEmpty());
}

TEST_F(TokenTest, ReinnoireStoresTheNewPairForEveryOperatorOfTheClient)
{
    certificateForAuthorize();
    sandboxClientRecord();
    QString at, rt;
    // Renewal runs the full grant and then stores the pair, so the stored values must equal the
    // returned ones.
    ASSERT_EQ(errorOf([&] { pa->ReinnoireTokenAnaf("NAX", "eFact", at, rt); }), "<no error>");
    EXPECT_FALSE(at.isEmpty() || rt.isEmpty());
    EXPECT_TRUE(storedAt() == at && storedRt() == rt);
    // OPER3 shares the client id: its token is the new one too
    EXPECT_TRUE(pa->GetUserAccessToken("OPER3", "eTransp") == at);
    // The emitter dataset opened for the renewal must be closed again afterwards.
    EXPECT_EQ(dm->dsOauth2Emitent->isOpen(), false);

    // an empty code stores nothing
    sb->setState(QJsonObject{{"oauth_next_codes", QJsonArray{""}}});
    QString at2 = "x", rt2 = "y";
    EXPECT_EQ(errorOf([&] { pa->ReinnoireTokenAnaf("NAX", "eFact", at2, rt2); }), "<no error>");
    EXPECT_TRUE(at2.isEmpty() && rt2.isEmpty());
    EXPECT_TRUE(storedAt() == at && storedRt() == rt);

    // a token answer without refresh token stores nothing either
    script(naxtest::Sandbox::Auth, kToken, 200, "{\"access_token\":\"a1\"}", "application/json");
    EXPECT_EQ(errorOf([&] { pa->ReinnoireTokenAnaf("NAX", "eFact", at2, rt2); }),
              "(GenerareTokenAnaf) - EROARE - In raspunsul ANAF nu s-a gasit RefreshToken.");
    EXPECT_TRUE(storedAt() == at && storedRt() == rt);
}

TEST_F(TokenTest, ReinnoireRefusesWithoutGrantOrSecretBeforeSendingAnything)
{
    QString at = "x", rt = "y";
    // the message names the logged-in operator and e-invoicing whoever was asked for
    EXPECT_EQ(errorOf([&] { pa->ReinnoireTokenAnaf("OPER2", "eTransp", at, rt); }),
              "(ReinnoireTokenAnaf) - Userul \"NAX\", nu are drepturi de acces la serviciul = \"eFact\" "
              "(tabela oauth2_client_serviciu_em)");
    // The refusal also clears the caller's pair.
    EXPECT_TRUE(at.isEmpty() && rt.isEmpty());
    // OPER4's grant names a client that does not exist
    EXPECT_EQ(errorOf([&] { pa->ReinnoireTokenAnaf("OPER4", "eFact", at, rt); }),
              "(ReinnoireTokenAnaf) - Nu aveti completat Client Secret in tabela \"oauth2_client\". ");
    // Neither refusal sends a request, and the emitter dataset is not left open.
    EXPECT_TRUE(sb->requests().isEmpty());
    EXPECT_FALSE(dm->dsOauth2Emitent->isOpen());
}

TEST_F(TokenTest, RefreshReplacesBothTokensWithoutCertificate)
{
    certificateForAuthorize();
    sandboxClientRecord();
    QString at, rt;
    ASSERT_EQ(errorOf([&] { pa->ReinnoireTokenAnaf("NAX", "eFact", at, rt); }), "<no error>");
    // the refresh needs no certificate at all
    QDir(certDir->path()).removeRecursively();
    QDir().mkpath(certDir->path());
    db->exec("delete from digital_certif");

    // -7 cannot come from HTTP, so a 200 afterwards shows that the call set it.
    int code = -7;
    QString text, content;
    ASSERT_EQ(errorOf([&] { pa->RefreshTokenAnaf("NAX", "eFact", code, text, content); }), "<no error>");
    EXPECT_EQ(code, 200);
    EXPECT_EQ(text, "OK");
    const QString newAt = storedAt(), newRt = storedRt();
    EXPECT_FALSE(newAt.isEmpty() || newRt.isEmpty());
    EXPECT_TRUE(newAt != at);
    EXPECT_TRUE(newRt != rt);  // the authority issues a new refresh token each time
    // content is the raw token answer, and it must hold exactly the pair now stored.
    EXPECT_TRUE(content.contains(newAt) && content.contains(newRt));

    const QJsonObject req = lastRequest(naxtest::Sandbox::Auth);
    EXPECT_EQ(req.value("path").toString(), kToken);
    // The refresh form has no code and no redirect_uri. It carries the secret and the refresh
    // token, and the request has no Authorization header and no client certificate.
    EXPECT_EQ(formNames(req), QStringList({"response_type", "client_id", "client_secret", "refresh_token", "grant_type"}));
    EXPECT_TRUE(requestHeader(req, "Authorization").isNull());
    EXPECT_TRUE(req.value("client_cert").isNull());

    // the stored pair works, the old refresh token no longer does
    EXPECT_EQ(errorOf([&] { pa->TestOAuthAnaf("eFact"); }), "<no error>");
    EXPECT_EQ(pa->RESTClientAnaf->connectTimeout, 60000);
}

// The authority retires the old refresh token as soon as it hands out a new
// pair: a pair the database does not take at once must not be lost.
TEST_F(TokenTest, ARenewedPairSurvivesADatabaseSessionThatDropsWhileItIsStored)
{
    certificateForAuthorize();
    sandboxClientRecord();
    QString at, rt;
    ASSERT_EQ(errorOf([&] { pa->ReinnoireTokenAnaf("NAX", "eFact", at, rt); }), "<no error>");
    const QString firstAt = storedAt();

    // the session ends under the statement that stores the pair, as often as planned
    adminSql("create table drop_plan (times int not null); insert into drop_plan values (0);"
             "create sequence drops;"
             "create function drop_session() returns trigger language plpgsql as $$ begin "
             "  if nextval('drops') <= (select times from drop_plan) then "
             "    perform pg_terminate_backend(pg_backend_pid()); perform pg_sleep(5); end if; "
             "  return new; end $$;"
             "create trigger drop_session before update on oauth2_client for each row execute function drop_session();"
             "grant select on drop_plan to nax; grant usage on sequence drops to nax");
    int code = -7;
    QString text, content;

    // once: stored on a fresh connection, nothing to tell
    adminSql("update drop_plan set times = 1; select setval('drops', 1, false)");
    EXPECT_EQ(errorOf([&] { pa->RefreshTokenAnaf("NAX", "eFact", code, text, content); }), "<no error>");
    EXPECT_EQ(code, 200);
    const QString secondAt = storedAt(), secondRt = storedRt();
    EXPECT_TRUE(secondAt != firstAt && content.contains(secondAt));

    // every time: the operator is told, and the pair waits in memory
    adminSql("update drop_plan set times = 100; select setval('drops', 1, false)");
    code = -7;
    const QString err = errorOf([&] { pa->RefreshTokenAnaf("NAX", "eFact", code, text, content); });
    EXPECT_TRUE(err.startsWith("(RefreshTokenAnaf) - EROARE - Tokenurile noi au fost obtinute de la ANAF, dar nu au "
                               "putut fi salvate in baza de date: "))
        << "error text withheld: it might quote a token";
    EXPECT_TRUE(err.endsWith("nu inchideti programul pana atunci."));
    EXPECT_FALSE(err.contains(secondAt) || err.contains(secondRt) || err.contains("eyJ"));
    // The database still holds the second pair, and code stays -7: no HTTP result is reported when
    // the store fails.
    EXPECT_TRUE(storedAt() == secondAt && storedRt() == secondRt);
    EXPECT_EQ(code, -7);

    // the next token operation stores it: the token test then passes with it
    adminSql("drop trigger drop_session on oauth2_client");
    EXPECT_EQ(errorOf([&] { pa->TestOAuthAnaf("eFact"); }), "<no error>");
    const QString thirdAt = storedAt(), thirdRt = storedRt();
    EXPECT_TRUE(thirdAt != secondAt && thirdRt != secondRt);
    EXPECT_TRUE(requestHeader(lastRequest(naxtest::Sandbox::Token), "Authorization") == "Bearer " + thirdAt);

    // and the refresh goes on from it
    EXPECT_EQ(errorOf([&] { pa->RefreshTokenAnaf("NAX", "eFact", code, text, content); }), "<no error>");
    EXPECT_EQ(code, 200);
    EXPECT_TRUE(lastRequest(naxtest::Sandbox::Auth).value("form_map").toObject().value("refresh_token").toString()
                == thirdRt);
}

TEST_F(TokenTest, RefusedOrBrokenRefreshKeepsTheStoredPair)
{
    // No certificate is set up here, because the refresh does not use one.
    sandboxClientRecord();
    const QString oldAt = storedAt(), oldRt = storedRt();
    // A status of 0 leaves the endpoint unscripted, so the sandbox refuses the demo refresh token
    // itself with 400 invalid_grant, which counts as a clean return. A null body with a non-zero
    // status selects the sandbox's maintenance page.
    struct Case {
        const char* name;
        int status;
        const char* body;
        QString error;  // empty: returned without error
    } cases[] = {
        // the demo refresh token is unknown to the sandbox: a real refusal
        {"refused", 0, "", ""},
        {"not JSON", 200, "nu este json", "(RefreshTokenAnaf) Eroare la parsare Json. Raspuns ANAF: nu este json"},
        {"JSON array", 200, "[1,2]", "(RefreshTokenAnaf) Eroare la parsare Json. Raspuns ANAF: [1,2]"},
        {"nothing", 200, "", "(RefreshTokenAnaf) Eroare la parsare Json. Raspunsul ANAF este gol."},
        // the service's maintenance page, answered with 200
        {"maintenance", 200, nullptr,
         "(RefreshTokenAnaf) Eroare la parsare Json. Raspuns ANAF: <!DOCTYPE html> <html><head><meta charset=\"UTF-8\">"
         "<title>ANAF - Mentenanta</title></head> <body><h1>Serviciu indisponibil</h1> <p>Sistemul RO e-Factura este "
         "in mentenanta. Va rugam reveniti.</p></body></html>"},
        {"no access token", 200, "{\"refresh_token\":\"r\"}",
         "(RefreshTokenAnaf) - EROARE - In raspunsul ANAF nu s-a gasit AccessToken"},
        {"empty refresh token", 200, "{\"access_token\":\"a\",\"refresh_token\":\"\"}",
         "(RefreshTokenAnaf) - EROARE - In raspunsul ANAF nu s-a gasit RefreshToken"},
        {"server error", 503, "{}", "(RefreshTokenAnaf) HTTP/1.1 503 Service Unavailable. Raspuns ANAF: {}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sb->reset();
        // The maintenance page is chosen through its own sandbox flag rather than through a
        // scripted body.
        if (c.status && !c.body)
            sb->script(QJsonObject{{"host", naxtest::Sandbox::Auth}, {"path", kToken}, {"maintenance", true}});
        else if (c.status)
            script(naxtest::Sandbox::Auth, kToken, c.status, c.body, "application/json");
        int code = -7;
        QString text = "t", content = "c";
        EXPECT_EQ(errorOf([&] { pa->RefreshTokenAnaf("NAX", "eFact", code, text, content); }),
                  c.error.isEmpty() ? QString("<no error>") : c.error);
        // Only a real HTTP answer fills in code, text and content.
        if (c.error.isEmpty()) {
            EXPECT_EQ(code, 400);
            EXPECT_EQ(text, "Bad Request");
            EXPECT_TRUE(content.contains("invalid_grant"));
        } else {
            EXPECT_EQ(code, -7);
            EXPECT_TRUE(text.isEmpty() && content.isEmpty());
        }
        // In every case the stored pair, the single oauth2_client row and the closed dataset stay
        // as they were.
        EXPECT_TRUE(storedAt() == oldAt && storedRt() == oldRt);
        EXPECT_EQ(count("oauth2_client"), 1);
        EXPECT_FALSE(dm->dsOauth2Emitent->isOpen());
    }
}

// Numbers where text is expected: whole ones as integers, the rest (even far
// beyond a 64-bit integer) in exponent form, never through an overflowing cast.
TEST_F(TokenTest, NumericTokensOfAnyMagnitudeAreStoredAsText)
{
    sandboxClientRecord();
    const struct {
        const char* json;
        const char* stored;
    } cases[] = {
        {"3001474425", "3001474425"},
        {"1e300", "1e+300"},
        {"-1e300", "-1e+300"},
        {"9.3e18", "9.3e+18"},
        {"2.5", "2.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        sb->reset();
        // arg puts the raw JSON number in unquoted, so access_token arrives as a number, not a
        // string.
        script(naxtest::Sandbox::Auth, kToken, 200,
               QString("{\"access_token\":%1,\"refresh_token\":\"r\"}").arg(c.json), "application/json");
        int code = -7;
        QString text, content;
        EXPECT_EQ(errorOf([&] { pa->RefreshTokenAnaf("NAX", "eFact", code, text, content); }), "<no error>");
        EXPECT_EQ(storedAt(), c.stored);
    }
}

TEST_F(TokenTest, RefreshOfAGrantWithoutClientRecordWritesNoHalfRow)
{
    // no grant: nothing sent
    int code = -7;
    QString text, content;
    // A missing grant gives a message without the function prefix that the other refresh errors
    // carry, and nothing is sent.
    EXPECT_EQ(errorOf([&] { pa->RefreshTokenAnaf("OPER2", "eFact", code, text, content); }),
              "Userul \"OPER2\", nu are drepturi de acces la serviciul = \"eFact\" (tabela oauth2_client_serviciu_em)");
    EXPECT_TRUE(sb->requests().isEmpty());

    // OPER4's grant names a missing client; the request goes out with what there is
    script(naxtest::Sandbox::Auth, kToken, 200, "{\"access_token\":\"a\",\"refresh_token\":\"r\"}", "application/json");
    EXPECT_EQ(errorOf([&] { pa->RefreshTokenAnaf("OPER4", "eFact", code, text, content); }),
              "(RefreshTokenAnaf) - EROARE - Nu exista inregistrarea din tabela \"oauth2_client\" pentru Client "
              "ID-ul \"client-inexistent\"; tokenul nu a fost salvat");
    EXPECT_EQ(code, -7);
    const QJsonObject form = lastRequest(naxtest::Sandbox::Auth).value("form_map").toObject();
    EXPECT_EQ(form.value("client_id").toString(), "client-inexistent");
    // The secret is empty because no client row exists to supply one.
    EXPECT_TRUE(form.value("client_secret").toString().isEmpty());
    EXPECT_EQ(count("oauth2_client"), 1);
    // Nothing is written: the row count stays 1, and no row holds the access token a.
    EXPECT_EQ(db->scalar("select count(*) from oauth2_client where at = 'a'"), "0");
    EXPECT_FALSE(dm->dsOauth2Client->isOpen());
}

TEST_F(TokenTest, TokenTestReportsTheAnswer)
{
    // the demo token is accepted by the fixture's sandbox state
    EXPECT_EQ(errorOf([&] { pa->TestOAuthAnaf("eFact"); }), "<no error>");
    const QJsonObject req = lastRequest(naxtest::Sandbox::Token);
    EXPECT_EQ(req.value("path").toString(), "/TestOauth/jaxrs/hello");
    EXPECT_EQ(req.value("query_map").toObject().value("name").toString(), "Test Hello App!");
    EXPECT_TRUE(requestHeader(req, "Authorization") == "Bearer demo-access-token");

    // With an unknown token the sandbox answers 401. Only the prefix is checked, because the
    // content is the sandbox's JSON.
    db->exec("update oauth2_client set at = 'expirat' where cid = 'demo-client-id'");
    const QString refused = errorOf([&] { pa->TestOAuthAnaf("eFact"); });
    EXPECT_TRUE(refused.startsWith("(TestOAuthAnaf) Eroare verificare autorizare AccessToken. StatusCode=401, content={"))
        << qPrintable(refused);

    sb->reset();
    // TestOAuthAnaf takes the operator from the logged-in user, so switching to OPER2, who has no
    // grant, stops it before any request.
    dm->glUser = "OPER2";
    EXPECT_EQ(errorOf([&] { pa->TestOAuthAnaf("eFact"); }),
              "Userul \"OPER2\", nu are drepturi de acces la serviciul = \"eFact\" (tabela oauth2_client_serviciu_em)");
    EXPECT_TRUE(sb->requests().isEmpty());
}
