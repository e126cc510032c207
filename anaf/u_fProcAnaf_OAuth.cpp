// OAuth2 tokens: the authorization-code grant (with the registered callback
// service handing back the code), the renewals and the token test.
//
// No token, secret or code ever goes into a message raised here: the texts
// quote only the authority's error answers, through AnswerStart.

#include "u_fProcAnaf.h"

#include "u_dmCon.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

const QString kAuthorizePath = QStringLiteral("/anaf-oauth2/v1/authorize");
const QString kTokenPath = QStringLiteral("/anaf-oauth2/v1/token");
const QString kTestPath = QStringLiteral("/TestOauth/jaxrs/hello");
const QString kAcceptCharset = QStringLiteral("utf-8, *;q=0.8");

// The answer quoted as every other message quotes one: tokens and secrets it
// may echo masked, its length bounded.
QString statusMessage(const QString& head, int status, const QString& content, const QString& sep = ", content = ")
{
    return head + QString::number(status) + sep + TfProcAnaf::AnswerStart(content);
}

}  // namespace

// ---------------------------------------------------------------- value rule

bool TfProcAnaf::ValoareDinRaspuns(const Response& r, const QString& name, QString& value)
{
    value.clear();
    const QString media = r.mediaType.trimmed().toLower();
    const QString text = r.text();
    if (media == QLatin1String("text/html") || media == QLatin1String("text/plain")) {
        const QString key = name + '=';
        const int at = text.indexOf(key);
        if (at < 0) return false;
        const int from = at + key.size();
        const int amp = text.indexOf('&', from);
        value = amp < 0 ? text.mid(from) : text.mid(from, amp - from);
        return true;
    }
    if (media == QLatin1String("application/json")) {
        QJsonParseError pe{};
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &pe);
        if (pe.error != QJsonParseError::NoError || !doc.isObject()) return false;
        const QJsonObject o = doc.object();
        if (!o.contains(name)) return false;
        value = JsonText(o, name, QString());
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- authorization-code grant

void TfProcAnaf::GenerareTokenAnaf(const QString& pClientId, const QString& pClientSecret, QString& pAccessToken,
                                   QString& pRefreshToken)
{
    pAccessToken.clear();
    pRefreshToken.clear();

    // the registered callback address (first row of the application record)
    Query* app = dmCon->dsOauth2ApiAnafNax;
    QString cbu;
    bool haveRow = false;
    try {
        app->close();
        app->open();
        haveRow = !app->isEmpty();
        if (haveRow) cbu = app->asString("cbu");
    } catch (...) {
        app->close();
        throw;
    }
    app->close();
    if (!haveRow || cbu.trimmed().isEmpty())
        throw AnafError(QStringLiteral("(GenerareTokenAnaf) - EROARE - Lipseste CallBack URL "
                                       "(tabela oauth2_api_anaf_nax)"));

    // 1. is the callback service there at all?
    {
        RestRequest check;
        check.method = "GET";
        RESTClient1->baseUrl = cbu;
        const Response r = Execute(RESTClient1, check, QStringLiteral("GenerareTokenAnaf"));
        if (r.statusCode != 200)
            throw AnafError(statusMessage(
                QStringLiteral("(GenerareTokenAnaf) - EROARE - Nu functioneaza CallBack URL. Status Code = "),
                r.statusCode, r.text()));
    }

    // 2. from here on the client works with the layer's defaults (30000 ms)
    RESTClient1->resetToDefaults();

    // 3. authorize: the server redirects to the callback, whose answer carries the code
    RestRequest auth;
    auth.method = "GET";
    auth.accept = RestRequest::kDefaultAccept;
    auth.addHeader(QStringLiteral("Accept-Charset"), kAcceptCharset);
    auth.keepCookies = true;  // the authorization server's session, for this request's redirects only
    auth.addQuery("response_type", "code");
    auth.addQuery("token_content_type", "jwt");
    auth.addQuery("client_id", pClientId);
    auth.addQuery("redirect_uri", cbu);
    RESTClient1->baseUrl = HostOAuth();
    auth.resource = kAuthorizePath;
    const Response ra = Execute(RESTClient1, auth, QStringLiteral("GenerareTokenAnaf"));
    if (ra.statusCode != 200)
        throw AnafError(statusMessage(
            QStringLiteral("(GenerareTokenAnaf) - EROARE obtinere cod autorizare. Status Code = "), ra.statusCode,
            ra.text()));

    QString code;
    if (!ValoareDinRaspuns(ra, QStringLiteral("code"), code))
        throw AnafError(QStringLiteral("(GenerareTokenAnaf) - EROARE - In raspunsul ANAF nu s-a gasit codul de "
                                       "autorizare.RaspunsANAF: ")
                        + AnswerStart(ra.text()));
    if (code.isEmpty()) return;  // nothing to exchange; both outputs stay empty

    // 4. exchange the code for the token pair
    RestRequest tok;
    tok.method = "POST";
    tok.accept = RestRequest::kDefaultAccept;
    tok.addHeader(QStringLiteral("Accept-Charset"), kAcceptCharset);
    tok.addForm("response_type", "token");
    tok.addForm("token_content_type", "jwt");
    tok.addForm("code", code);
    tok.addForm("client_id", pClientId);
    tok.addForm("client_secret", pClientSecret);
    tok.addForm("redirect_uri", cbu);
    tok.addForm("grant_type", "authorization_code");
    RESTClient1->baseUrl = HostOAuth();
    tok.resource = kTokenPath;
    const Response rt = Execute(RESTClient1, tok, QStringLiteral("GenerareTokenAnaf"));
    if (rt.statusCode != 200)
        throw AnafError(statusMessage(
            QStringLiteral("(GenerareTokenAnaf) - EROARE obtinere AccessToken si RefreshToken. Status Code = "),
            rt.statusCode, rt.text()));

    QString at, rft;
    if (!ValoareDinRaspuns(rt, QStringLiteral("access_token"), at))
        throw AnafError(QStringLiteral("(GenerareTokenAnaf) - EROARE - In raspunsul ANAF nu s-a gasit AccessToken."));
    if (!ValoareDinRaspuns(rt, QStringLiteral("refresh_token"), rft))
        throw AnafError(QStringLiteral("(GenerareTokenAnaf) - EROARE - In raspunsul ANAF nu s-a gasit RefreshToken."));
    pAccessToken = at;
    pRefreshToken = rft;
}

// ---------------------------------------------------------------- renewal with the client certificate

void TfProcAnaf::ReinnoireTokenAnaf(const QString& pUser, const QString& pServiciu, QString& pAccessToken,
                                    QString& pRefreshToken)
{
    pAccessToken.clear();
    pRefreshToken.clear();
    storeUnsavedTokens();

    // the text names the logged-in operator and e-invoicing, whoever was asked for
    const QStringList grant =
        ReadGrant(pUser, pServiciu, {"cid", "cs"},
                  QStringLiteral("(ReinnoireTokenAnaf) - Userul \"%1\", nu are drepturi de acces la "
                                 "serviciul = \"eFact\" (tabela oauth2_client_serviciu_em)")
                      .arg(dmCon->glUser));
    const QString cid = grant[0], cs = grant[1];

    if (cs.isEmpty())
        throw AnafError(QStringLiteral("(ReinnoireTokenAnaf) - Nu aveti completat Client Secret in tabela "
                                       "\"oauth2_client\". "));

    QString at, rt;
    try {
        GenerareTokenAnaf(cid, cs, at, rt);
    } catch (const std::exception& e) {
        throw AnafError(QString::fromUtf8(e.what()));
    }
    if (at.isEmpty() || rt.isEmpty()) {  // empty code: nothing to store
        pAccessToken = at;
        pRefreshToken = rt;
        return;
    }

    storeTokenPair(QStringLiteral("ReinnoireTokenAnaf"), cid, at, rt, [&] {
        Query* upd = PgSQLUpd_oauth2_client;
        if (!upd->connection()) upd->setConnection(dmCon->conNax);
        upd->setParam("pAccessToken", at);
        upd->setParam("pRefreshToken", rt);
        upd->setParam("pCid", cid);
        upd->execute();
    });
    // only a stored pair is reported as new
    pAccessToken = at;
    pRefreshToken = rt;
}

// ---------------------------------------------------------------- renewal with the refresh token

void TfProcAnaf::RefreshTokenAnaf(const QString& pUser, const QString& pServiciu, int& pStatusCode,
                                  QString& pStatusText, QString& pContent)
{
    pStatusText.clear();
    pContent.clear();

    storeUnsavedTokens();
    const QStringList grant = ReadGrant(pUser, pServiciu, {"rt", "cid", "cs"});
    QString rt = grant[0];
    const QString cid = grant[1], cs = grant[2];
    // a pair still waiting to be stored holds the only refresh token the authority takes
    if (const auto it = m_unsavedTokens.constFind(cid); it != m_unsavedTokens.constEnd()) rt = it->second;

    RestRequest req;
    req.method = "POST";
    req.addForm("response_type", "token");
    req.addForm("client_id", cid);
    req.addForm("client_secret", cs);
    req.addForm("refresh_token", rt);
    req.addForm("grant_type", "refresh_token");
    RESTClientAnaf->baseUrl = HostOAuth();
    req.resource = kTokenPath;
    const Response r = Execute(RESTClientAnaf, req, QStringLiteral("RefreshTokenAnaf"));

    if (r.statusCode == 200) {
        QJsonParseError pe{};
        const QJsonDocument doc = QJsonDocument::fromJson(r.text().toUtf8(), &pe);
        // an answer that parses but is no object gets the same message
        if (pe.error != QJsonParseError::NoError || !doc.isObject())
            throw AnafError(QStringLiteral("(RefreshTokenAnaf) Eroare la parsare Json. ") + AnswerQuote(r.text()));
        const QJsonObject o = doc.object();
        const QString newAt = o.contains("access_token") ? JsonText(o, "access_token", QString()) : QString();
        if (newAt.isEmpty())
            throw AnafError(QStringLiteral("(RefreshTokenAnaf) - EROARE - In raspunsul ANAF nu s-a gasit AccessToken"));
        const QString newRt = o.contains("refresh_token") ? JsonText(o, "refresh_token", QString()) : QString();
        if (newRt.isEmpty())
            throw AnafError(QStringLiteral("(RefreshTokenAnaf) - EROARE - In raspunsul ANAF nu s-a gasit RefreshToken"));

        // the client record of the grant; a grant naming a missing record
        // must not make the post append a row without its client id
        storeTokenPair(QStringLiteral("RefreshTokenAnaf"), cid, newAt, newRt, [&] {
            Query* c = dmCon->dsOauth2Client;
            try {
                c->close();
                c->setParam("pCid", cid);
                c->open();
                if (c->isEmpty()) {
                    c->close();
                    throw AnafError(QStringLiteral("(RefreshTokenAnaf) - EROARE - Nu exista inregistrarea din tabela "
                                                   "\"oauth2_client\" pentru Client ID-ul \"%1\"; tokenul nu a fost "
                                                   "salvat")
                                        .arg(cid));
                }
                c->edit();
                c->setValue("at", newAt);
                c->setValue("rt", newRt);
                c->post();
            } catch (...) {
                if (c->state() == Query::State::Edit || c->state() == Query::State::Insert) c->cancel();
                c->close();
                throw;
            }
            c->close();
        });
    }

    pStatusCode = r.statusCode;
    pStatusText = r.statusText;
    pContent = r.text();
}

// ---------------------------------------------------------------- storing a renewed pair

void TfProcAnaf::storeTokenPair(const QString& operation, const QString& cid, const QString& at, const QString& rt,
                                const std::function<void()>& write)
{
    try {
        write();
        m_unsavedTokens.remove(cid);
        m_tokens.clear();  // a run reads the new token from now on
        return;
    } catch (const nax::db::DbError&) {
        // the connection may have dropped under the statement: once more on a fresh one
    }
    QString why;
    try {
        dmCon->conNax->disconnect();
        dmCon->conNax->connect();
        write();
        m_unsavedTokens.remove(cid);
        m_tokens.clear();  // a run reads the new token from now on
        return;
    } catch (const nax::db::DbError& e) {
        why = e.message();
    }
    m_unsavedTokens.insert(cid, {at, rt});
    // the driver's text may quote the row it refused
    for (const QString& secret : {at, rt})
        if (!secret.isEmpty()) why.replace(secret, QStringLiteral("***"));
    throw AnafError(QStringLiteral("(%1) - EROARE - Tokenurile noi au fost obtinute de la ANAF, dar nu au putut fi "
                                   "salvate in baza de date: %2. Ele sunt pastrate in memorie si vor fi salvate la "
                                   "urmatoarea operatie cu tokenul; nu inchideti programul pana atunci.")
                        .arg(operation, why));
}

void TfProcAnaf::storeUnsavedTokens()
{
    for (const QString& cid : m_unsavedTokens.keys()) {
        const auto pair = m_unsavedTokens.value(cid);
        try {
            Query* upd = PgSQLUpd_oauth2_client;
            if (!upd->connection()) upd->setConnection(dmCon->conNax);
            upd->setParam("pAccessToken", pair.first);
            upd->setParam("pRefreshToken", pair.second);
            upd->setParam("pCid", cid);
            upd->execute();
            m_unsavedTokens.remove(cid);
            m_tokens.clear();
        } catch (const nax::db::DbError&) {
            // still not taken: kept for the next attempt
        }
    }
}

// ---------------------------------------------------------------- token test

TfProcAnaf::Response TfProcAnaf::TestOAuthRequest(const QString& pAccessToken)
{
    RestRequest req;
    req.method = "GET";
    AddBearer(req, pAccessToken);
    req.addQuery("name", "Test Hello App!");
    RESTClient1->baseUrl = HostToken();
    req.resource = kTestPath;
    return Execute(RESTClient1, req, QStringLiteral("TestOAuthAnaf"));
}

void TfProcAnaf::TestOAuthAnaf(const QString& pServiciu)
{
    const QString token = GetUserAccessToken(dmCon->glUser, pServiciu);
    const Response r = TestOAuthRequest(token);
    if (r.statusCode != 200)
        throw AnafError(statusMessage(
            QStringLiteral("(TestOAuthAnaf) Eroare verificare autorizare AccessToken. StatusCode="), r.statusCode,
            r.text(), QStringLiteral(", content=")));
}
