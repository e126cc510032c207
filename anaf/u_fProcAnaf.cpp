/*
 * Sets up the ANAF service object and the helpers that every operation file shares. The
 * constructor builds three HTTP clients whose certificate callbacks all end in chooseCertificate
 * and the digital_certif query, and registers the two REST clients in a static owner map so the
 * static Execute can find the object when an answer is 401. Access tokens are read through the
 * grant dataset of dmCon; while m_tokenRuns is above zero they are cached in m_tokens, and
 * renewedBearer refreshes that cache after a 401. The parsing helpers raise AnafError with
 * messages that quote a masked, shortened start of the answer.
 */
#include "u_fProcAnaf.h"

#include "nax_settings.h"
#include "u_dmCon.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <cmath>

TfProcAnaf* fProcAnaf = nullptr;

namespace {
// the service object that owns each REST client (Execute is static)
QHash<const nax::http::RestClient*, TfProcAnaf*>& owners()
{
    // Function-local static, keyed by client pointer; the destructor removes its entries, so
    // Execute never finds an object that was destroyed.
    static QHash<const nax::http::RestClient*, TfProcAnaf*> map;
    return map;
}
}  // namespace

using nax::anaf::AnafError;
using nax::certs::ClientCertificate;

// ---------------------------------------------------------------- XML answers

namespace nax::anaf {

// The first attribute whose local name matches; empty text when there is none.
QString XmlElement::attr(const QString& n) const
{
    for (const QXmlStreamAttribute& a : attributes)
        if (a.name() == n) return a.value().toString();
    return QString();
}

bool XmlAnswer::hasChild(const QString& localName) const
{
    for (const XmlElement& c : children)
        if (c.name == localName) return true;
    return false;
}

// Only the first child with that name is read; later children of the same name are ignored.
QString XmlAnswer::childAttr(const QString& childLocalName, const QString& attrName) const
{
    for (const XmlElement& c : children)
        if (c.name == childLocalName) return c.attr(attrName);
    return QString();
}

}  // namespace nax::anaf

// ---------------------------------------------------------------- construction

TfProcAnaf::TfProcAnaf(QWidget* parent) : QWidget(parent)
{
    setObjectName("fProcAnaf");
    // Never shown; it only hosts the clients and queries.
    setVisible(false);

    NetHTTPClient1 = new nax::http::HttpClient;
    NetHTTPClient1->connectionTimeout = nax::http::kDefaultTimeoutMs;
    NetHTTPClient1->sendTimeout = nax::http::kDefaultTimeoutMs;
    NetHTTPClient1->responseTimeout = nax::http::kDefaultTimeoutMs;
    // The handler either writes a position or raises, so the -1 start never reaches the client
    // from the shown handlers.
    NetHTTPClient1->certificateCallback = [this](const QList<ClientCertificate>& list) {
        int index = -1;
        NetHTTPClient1NeedClientCertificate(this, list, index);
        return index;
    };

    // No base address: callers give each request its full address.
    RESTClient1 = new nax::http::RestClient(QString(), nax::http::kDefaultTimeoutMs);
    RESTClient1->certificateCallback = [this](const QList<ClientCertificate>& list) {
        int index = -1;
        RESTClient1NeedClientCertificate(this, list, index);
        return index;
    };

    // The token host is read once here, unlike the Host functions, which read the settings at
    // every call.
    RESTClientAnaf = new nax::http::RestClient(HostToken(), nax::http::kDefaultTimeoutMs);
    RESTClientAnaf->certificateCallback = [this](const QList<ClientCertificate>& list) {
        int index = -1;
        RESTClientAnafNeedClientCertificate(this, list, index);
        return index;
    };

    // Only the two REST clients are registered, since Execute takes only a RestClient.
    owners().insert(RESTClient1, this);
    owners().insert(RESTClientAnaf, this);

    // dmCon may not exist yet at start-up; chooseCertificate attaches its connection later when
    // the query still has none.
    nax::db::Connection* con = dmCon ? dmCon->conNax : nullptr;
    dsDigitalCertif = new Query(con, "select * from digital_certif where serial_no = :pSerialNo ;", this);
    PgSQLUpd_oauth2_client = new Query(con,
        "update oauth2_client set at = :pAccessToken, rt = :pRefreshToken where cid = :pCid ;", this);
}

TfProcAnaf::~TfProcAnaf()
{
    // Entries are removed before the clients are deleted, so the map never holds a freed pointer.
    owners().remove(RESTClient1);
    owners().remove(RESTClientAnaf);
    delete NetHTTPClient1;
    delete RESTClient1;
    delete RESTClientAnaf;
}

// ---------------------------------------------------------------- endpoints

QString TfProcAnaf::HostCert() { return nax::settings().anafCertHost; }
QString TfProcAnaf::HostToken() { return nax::settings().anafTokenHost; }
QString TfProcAnaf::HostPublic() { return nax::settings().anafPublicHost; }
QString TfProcAnaf::HostOAuth() { return nax::settings().anafOAuthHost; }
QString TfProcAnaf::HostTime() { return nax::settings().timeHost; }
QString TfProcAnaf::HostTime2() { return nax::settings().timeHost2; }

// ---------------------------------------------------------------- token lookup

QString TfProcAnaf::GetUserAccessToken(const QString& pUser, const QString& pServiciu)
{
    // Token pairs kept after a failed database write are stored first, so the read below sees the
    // renewed token.
    storeUnsavedTokens();
    // renewedBearer splits this key back on the same newline character.
    const QString key = pUser + QChar(u'\n') + pServiciu;
    // The cache is consulted only inside a TokenRun; outside one, every call reads the database.
    if (m_tokenRuns > 0) {
        const auto it = m_tokens.constFind(key);
        if (it != m_tokens.cend()) return *it;
    }
    // ReadGrant raises when there is no grant; value(0) takes the single requested column.
    const QString token = ReadGrant(pUser, pServiciu, {QStringLiteral("at")}).value(0);
    // Whatever the grant holds is cached, empty text included, until a 401 or the end of the
    // outermost run.
    if (m_tokenRuns > 0) m_tokens.insert(key, token);
    return token;
}

void TfProcAnaf::TokenAnswered(int statusCode)
{
    // the token may have been renewed elsewhere meanwhile
    if (statusCode == 401) m_tokens.clear();
}

QStringList TfProcAnaf::ReadGrant(const QString& pUser, const QString& pServiciu, const QStringList& columns,
                                  const QString& missing)
{
    // A shared dataset of dmCon: it is closed on every path so the next caller finds it closed.
    Query* q = dmCon->dsOauth2Emitent;
    QStringList values;
    try {
        q->close();
        q->setParam("pEmitent", pUser);
        q->setParam("pServiciu", pServiciu);
        q->open();
        if (q->isEmpty()) {
            q->close();
            // A caller's own message takes the place of the default no-grant text.
            if (!missing.isEmpty()) throw AnafError(missing);
            throw AnafError(QStringLiteral("Userul \"%1\", nu are drepturi de acces la serviciul = \"%2\" "
                                           "(tabela oauth2_client_serviciu_em)")
                                .arg(pUser, pServiciu));
        }
        // Values come out in the order of columns.
        for (const QString& c : columns) values << q->asString(c);
    } catch (...) {
        q->close();
        // Closed first, then the same exception is passed on unchanged.
        throw;
    }
    q->close();
    return values;
}

void TfProcAnaf::AddBearer(RestRequest& request, const QString& token)
{
    request.addHeader(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
}

// ---------------------------------------------------------------- certificate choice

int TfProcAnaf::chooseCertificate(const QList<ClientCertificate>& offered)
{
    Query* q = dsDigitalCertif;
    // Covers the case where the object was built before dmCon existed.
    if (!q->connection() && dmCon) q->setConnection(dmCon->conNax);
    int index = -1;
    try {
        index = nax::certs::chooseCertificate(
            offered,
            [q](const QString& serial) {
                q->close();
                q->setParam("pSerialNo", serial);
                q->open();
                return q->rowCount();
            },
            QDate::currentDate());
    } catch (...) {
        q->close();
        throw;
    }
    q->close();
    // A negative position is turned into an error, so the client never gets -1 from here.
    if (index < 0) throw AnafError(QStringLiteral("Nu exista nici un certificat valid"));
    return index;
}

void TfProcAnaf::NetHTTPClient1NeedClientCertificate(QObject*, const QList<ClientCertificate>& ACertificateList,
                                                     int& AnIndex)
{
    // Sender is not used; the three callbacks behave the same.
    AnIndex = chooseCertificate(ACertificateList);
}

void TfProcAnaf::RESTClient1NeedClientCertificate(QObject*, const QList<ClientCertificate>& ACertificateList,
                                                  int& AnIndex)
{
    AnIndex = chooseCertificate(ACertificateList);
}

void TfProcAnaf::RESTClientAnafNeedClientCertificate(QObject*, const QList<ClientCertificate>& ACertificateList,
                                                     int& AnIndex)
{
    AnIndex = chooseCertificate(ACertificateList);
}

// ---------------------------------------------------------------- shared helpers

void TfProcAnaf::SetResult(const Response& r, int& statusCode, QString& statusText, QString& content, bool utf8)
{
    statusCode = r.statusCode;
    statusText = r.statusText;
    // REST clients decode by the answer's charset; the plain client passes utf8 to force UTF-8.
    content = utf8 ? r.utf8Text() : r.text();
}

void TfProcAnaf::Check403429(const QString& operation, int statusCode)
{
    // Any other status returns here, and so does any operation name outside the list, even for 403
    // or 429.
    if (statusCode != 403 && statusCode != 429) return;
    QString again;
    if (operation == QLatin1String("Upload_eFactApi")) again = QStringLiteral("Reluati transmiterea.");
    else if (operation == QLatin1String("GetStare_eFactApi")) again = QStringLiteral("Reluati preluarea starii.");
    else if (operation == QLatin1String("GetMesaj") || operation == QLatin1String("GetMesajApi")
             || operation == QLatin1String("GetMesajToateApi") || operation == QLatin1String("GetMesajFurnApi"))
        again = QStringLiteral("Reluati descarcarea.");
    else
        return;
    if (statusCode == 403) {
        // only the state query's text ends with a period
        const QString dot = operation == QLatin1String("GetStare_eFactApi") ? QStringLiteral(".") : QString();
        throw AnafError(QStringLiteral("(%1) Eroare : Apelul nu a fost autorizat de catre ANAF").arg(operation) + dot);
    }
    // Example: ("GetMesajApi", 429) raises "(GetMesajApi) Eroare : S-a depasit limita maxima de
    // 100 de apeluri pe minut, stabilita de catre ANAF. Reluati descarcarea."
    throw AnafError(QStringLiteral("(%1) Eroare : S-a depasit limita maxima de 100 de apeluri pe minut, "
                                   "stabilita de catre ANAF. ")
                        .arg(operation)
                    + again);
}

QString TfProcAnaf::AnswerStart(const QString& text)
{
    // JSON web tokens, bearer values and the values of members that carry secrets
    static const QRegularExpression jwt(QStringLiteral("eyJ[A-Za-z0-9_\\-]+\\.[A-Za-z0-9_\\-]*(\\.[A-Za-z0-9_\\-]*)?"));
    static const QRegularExpression named(
        QStringLiteral("(\\b(?:access_token|refresh_token|id_token|client_secret)\"?\\s*[:=]\\s*\"?|\\bBearer\\s+)"
                       "[^\"&,;\\s}<]+"),
        QRegularExpression::CaseInsensitiveOption);
    // Blanks are folded before masking, so a value split over lines is matched as one.
    QString s = text.simplified();
    s.replace(jwt, QStringLiteral("***"));
    // \1 keeps the member name or "Bearer " and replaces only the value.
    s.replace(named, QStringLiteral("\\1***"));
    // cut, but the operator learns how much more there was
    if (s.size() > 300) s = s.left(300) + QStringLiteral("... (%1 caractere in total)").arg(text.size());
    return s;
}

QString TfProcAnaf::AnswerQuote(const QString& text)
{
    const QString start = AnswerStart(text);
    return start.isEmpty() ? QStringLiteral("Raspunsul ANAF este gol.") : QStringLiteral("Raspuns ANAF: ") + start;
}

TfProcAnaf::Response TfProcAnaf::Execute(nax::http::RestClient* client, const RestRequest& request,
                                         const QString& operation)
{
    // A StatusError from the client becomes an AnafError naming the operation, with the masked
    // start of its body when there is one.
    const auto run = [&](const RestRequest& req) {
        try {
            return client->execute(req);
        } catch (const nax::http::StatusError& e) {
            QString msg = QStringLiteral("(%1) %2").arg(operation, e.message());
            const QString start = AnswerStart(QString::fromUtf8(e.body()));
            if (!start.isEmpty()) msg += QStringLiteral(". Raspuns ANAF: ") + start;
            throw AnafError(msg);
        }
    };
    Response r = run(request);
    // The repeat is not checked for a 401 again, so a request is sent at most twice.
    if (r.statusCode == 401) {
        // An unregistered client yields a null owner and no repeat.
        TfProcAnaf* owner = owners().value(client);
        RestRequest again;
        if (owner && owner->renewedBearer(request, again)) r = run(again);
    }
    return r;
}

bool TfProcAnaf::renewedBearer(const RestRequest& request, RestRequest& again)
{
    // Outside a run nothing was cached, so the sent token was already the stored one.
    if (m_tokenRuns == 0) return false;  // outside a run every call reads the token afresh
    static const QString bearer = QStringLiteral("Bearer ");
    for (int i = 0; i < request.params.size(); ++i) {
        const nax::http::RestParam& p = request.params.at(i);
        // Only the first Authorization header with a Bearer value is examined; the header name is
        // compared without case.
        if (p.kind != nax::http::ParamKind::Header
            || p.name.compare(QStringLiteral("Authorization"), Qt::CaseInsensitive) != 0 || !p.value.startsWith(bearer))
            continue;
        const QString sent = p.value.mid(bearer.size());
        // A request whose token is not in the cache was not built from it and is not repeated.
        for (auto it = m_tokens.begin(); it != m_tokens.end(); ++it) {
            if (it.value() != sent) continue;
            const QStringList userService = it.key().split(QChar(u'\n'));
            const QString stored = ReadGrant(userService.value(0), userService.value(1), {QStringLiteral("at")}).value(0);
            // The same token still stored means nobody renewed it, so repeating would only get
            // another 401.
            if (stored == sent) return false;
            // The cache is updated too, so later operations of the run send the new token.
            it.value() = stored;
            again = request;
            again.params[i].value = bearer + stored;
            return true;
        }
        return false;
    }
    return false;
}

// Depth counting keeps the root and its direct children only. Example: <a
// x="1"><b/><c><d/></c></a> gives root a and children b and c; d is skipped.
nax::anaf::XmlAnswer TfProcAnaf::ReadXmlAnswer(const QString& text, const QString& operation)
{
    nax::anaf::XmlAnswer answer;
    QXmlStreamReader r(text);
    int depth = 0;
    bool rootSeen = false;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            ++depth;
            // rootSeen keeps the first depth-1 element as the root.
            if (depth == 1 && !rootSeen) {
                rootSeen = true;
                answer.root.name = r.name().toString();
                answer.root.attributes = r.attributes();
            } else if (depth == 2) {
                answer.children.append({r.name().toString(), r.attributes()});
            }
        } else if (r.isEndElement()) {
            --depth;
        }
    }
    // read to the very end, so a broken tail is an error too
    if (r.hasError()) {
        QString msg = QStringLiteral("Eroare XML: %1 (linia %2, coloana %3)")
                          .arg(r.errorString())
                          .arg(r.lineNumber())
                          .arg(r.columnNumber());
        if (!operation.isEmpty()) msg = QStringLiteral("(%1) ").arg(operation) + msg;
        throw AnafError(msg + QStringLiteral(". ") + AnswerQuote(text));
    }
    return answer;
}

QJsonObject TfProcAnaf::ReadJsonObject(const QString& text, const QString& operation)
{
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &pe);
    // The text is parsed as UTF-8; a parse error quotes the start of the answer.
    if (pe.error != QJsonParseError::NoError) {
        throw AnafError(QStringLiteral("(%1) Raspuns JSON invalid: %2. ").arg(operation, pe.errorString())
                        + AnswerQuote(text));
    }
    // A well-formed array or scalar answer also raises, without a quote.
    if (!doc.isObject()) throw AnafError(QStringLiteral("(%1) Raspunsul nu este un obiect JSON").arg(operation));
    return doc.object();
}

QString TfProcAnaf::JsonText(const QJsonObject& o, const QString& member, const QString& operation)
{
    const QJsonValue v = o.value(member);
    if (v.isUndefined()) {
        // An answer of errors alone gives the authority's reason instead of the generic
        // missing-member text.
        if (const QString why = FirstErrorsText(o); !why.isEmpty()) throw AnafError(why);
        throw AnafError(QStringLiteral("(%1) Raspunsul nu contine \"%2\"").arg(operation, member));
    }
    if (v.isString()) return v.toString();
    if (v.isDouble()) {
        const double d = v.toDouble();
        // a whole number is written as one only where a double holds it exactly;
        // anything larger (1e300) or not finite must not reach the integer cast
        if (std::isfinite(d) && std::fabs(d) < 9007199254740992.0 && d == std::trunc(d))
            return QString::number(qint64(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);  // as short as reads back the same
    }
    if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // A JSON null reads as empty text, not as an error.
    if (v.isNull()) return QString();
    const QJsonDocument doc = v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject());
    // Arrays and objects come back as compact JSON, for example "[1,2]".
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

QString TfProcAnaf::FirstErrorsText(const QJsonObject& o)
{
    // A missing "Errors" member gives an empty array; a first element that is not an object, or
    // has no string errorMessage, also gives empty text.
    const QJsonArray errors = o.value(QStringLiteral("Errors")).toArray();
    if (errors.isEmpty()) return QString();
    const QJsonValue m = errors.first().toObject().value(QStringLiteral("errorMessage"));
    return m.isString() ? m.toString() : QString();
}

QString TfProcAnaf::Gen_xml_eFactura(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc)
{
    Query* f = Gen_xml_eFacturaStatement(pDataDoc, pTipDoc, pNrDoc);
    // The statement is run, not opened; its result is read from the output value.
    f->execute();
    return f->outValue().toString();
}

QString TfProcAnaf::PartnerKindSql()
{
    return QStringLiteral(
        "coalesce((select p.da_nu_persoana_juridica from doc d join partener p on p.partener = d.partener "
        "where d.data_doc = :pdatadoc and d.tip_doc = :ptipdoc and d.nr_doc = :pnrdoc), false)");
}

nax::db::Query* TfProcAnaf::Gen_xml_eFacturaStatement(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc)
{
    // READ COMMITTED gives each statement its own snapshot: the kind read by
    // another statement could be of another moment than the XML
    if (!m_genXml)
        m_genXml = new Query(dmCon->conNax,
                             QStringLiteral("select o_gen_xml_efactura(:pdatadoc, :ptipdoc, :pnrdoc) as pxmlef, ") +
                                 PartnerKindSql() + QStringLiteral(" as da_nu_persoana_juridica"),
                             this);
    // Closed first so the result of a previous document does not stay readable under the new
    // parameters.
    m_genXml->close();
    m_genXml->setParam("pdatadoc", pDataDoc);
    m_genXml->setParam("ptipdoc", pTipDoc);
    m_genXml->setParam("pnrdoc", pNrDoc);
    return m_genXml;
}

TfProcAnaf::MadeXml TfProcAnaf::MadeXmlOf(Query& statement)
{
    MadeXml made;
    // A closed or empty statement gives empty xml and persJuridica false; the statement is closed
    // either way.
    if (statement.isOpen() && !statement.isEmpty()) {
        made.xml = statement.asString(QStringLiteral("pxmlef"));
        made.persJuridica = statement.asBool(QStringLiteral("da_nu_persoana_juridica"));
    }
    statement.close();
    return made;
}

TfProcAnaf::MadeXml TfProcAnaf::Gen_xml_eFacturaWithKind(const QDate& pDataDoc, const QString& pTipDoc,
                                                         const QString& pNrDoc)
{
    Query* q = Gen_xml_eFacturaStatement(pDataDoc, pTipDoc, pNrDoc);
    try {
        q->open();
    } catch (const nax::db::DbError& e) {
        q->close();
        MadeXml refused;
        refused.refusal = e.message();
        return refused;
    }
    return MadeXmlOf(*q);
}
