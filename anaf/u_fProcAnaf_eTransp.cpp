// e-Transport: notifications, their correction, deletion, confirmation and
// vehicle change (all POSTed to the upload endpoint), the state of an upload
// and the message list. Nothing in the program calls these yet; they record
// what the authority answered in anaf_e_transp_actiuni through dmProcAnaf.

#include "u_fProcAnaf.h"

#include "u_dmCon.h"
#include "u_dmProcAnaf.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QUrl>

using nax::anaf::AnafError;

// ---------------------------------------------------------------- in-memory table

QString TfProcAnaf::EtMemTable::value(int row, const QString& column) const
{
    // A name that is not among the columns throws instead of returning an empty value, and so does
    // a row outside 0..rowCount-1; both carry the offending name or index in the message.
    const int c = int(m_columns.indexOf(column));
    if (c < 0) throw AnafError(QStringLiteral("Tabela nu are coloana \"%1\"").arg(column));
    if (row < 0 || row >= m_rows.size()) throw AnafError(QStringLiteral("Tabela nu are randul %1").arg(row));
    return m_rows[row][c];
}

void TfProcAnaf::EtMemTable::append()
{
    // Appending to a closed table opens it first, so callers may skip open().
    if (!m_open) open();
    // The pending row gets one empty string per column, so setValue can index it by column
    // position and unset columns post as empty text.
    m_pending = QStringList();
    for (int i = 0; i < m_columns.size(); ++i) m_pending << QString();
    m_appending = true;
}

void TfProcAnaf::EtMemTable::setValue(const QString& column, const QString& v)
{
    // The column is checked before the appending state, so a wrong name is reported even outside
    // an append.
    const int c = int(m_columns.indexOf(column));
    if (c < 0) throw AnafError(QStringLiteral("Tabela nu are coloana \"%1\"").arg(column));
    if (!m_appending) throw AnafError(QStringLiteral("Tabela nu este in adaugare"));
    m_pending[c] = v;
}

void TfProcAnaf::EtMemTable::post()
{
    // post() without a preceding append() does nothing, so an extra call cannot add a duplicate
    // row.
    if (!m_appending) return;
    // The row becomes visible to value() only here; until then it lives in m_pending alone.
    m_rows.append(m_pending);
    m_pending.clear();
    m_appending = false;
}

namespace {

// ---------------------------------------------------------------- JSON as written
// The columns keep the authority's JSON text: members in their order and numbers
// as written, only the whitespace between tokens dropped. The text has already
// been accepted by QJsonDocument, so the scanner need not validate.

bool isJsonSpace(QChar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns s.size() when only whitespace remains, which every caller treats as the end of the text.
int skipSpace(const QString& s, int i)
{
    while (i < s.size() && isJsonSpace(s[i])) ++i;
    return i;
}

// i at the opening quote; returns the position after the closing quote.
int skipString(const QString& s, int i, QString* decoded = nullptr)
{
    // Skips the opening quote; an unterminated string runs to s.size() and that position is
    // returned.
    ++i;
    while (i < s.size()) {
        const QChar c = s[i];
        if (c == '"') return i + 1;
        // A backslash as the last character is copied as a plain character, since there is no
        // escape letter after it to read.
        if (c == '\\' && i + 1 < s.size()) {
            const QChar e = s[i + 1];
            if (decoded) {
                switch (e.unicode()) {
                case 'b': decoded->append(QChar('\b')); break;
                case 'f': decoded->append(QChar('\f')); break;
                case 'n': decoded->append(QChar('\n')); break;
                case 'r': decoded->append(QChar('\r')); break;
                case 't': decoded->append(QChar('\t')); break;
                case 'u': decoded->append(QChar(char16_t(s.mid(i + 2, 4).toUShort(nullptr, 16)))); break;
                default: decoded->append(e); break;
                }
            }
            i += e == 'u' ? 6 : 2;
            continue;
        }
        if (decoded) decoded->append(c);
        ++i;
    }
    return i;
}

// i at the start of a value; returns the position after it.
int skipValue(const QString& s, int i)
{
    // At the end of the text the value is empty, so the caller records an empty raw value rather
    // than reading past the end.
    if (i >= s.size()) return i;
    const QChar c = s[i];
    if (c == '"') return skipString(s, i);
    if (c == '{' || c == '[') {
        // Depth counts braces and brackets together; since the text already parsed as JSON, they
        // always close in matching pairs.
        int depth = 0;
        while (i < s.size()) {
            const QChar d = s[i];
            if (d == '"') {
                // Strings are skipped whole so that a brace inside one, as in {"a":"}"}, does not
                // change the depth.
                i = skipString(s, i);
                continue;
            }
            if (d == '{' || d == '[') ++depth;
            if (d == '}' || d == ']') {
                // The position after the bracket that brings the depth back to zero is the end of
                // the value.
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < s.size() && !isJsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
}

QString minify(const QString& s)
{
    // Reserving the input size is enough because the output is never longer than the input.
    QString out;
    out.reserve(s.size());
    int i = 0;
    while (i < s.size()) {
        if (s[i] == '"') {
            // String contents, whitespace included, are copied unchanged; for example { "a b" : 1
            // } becomes {"a b":1}.
            const int e = skipString(s, i);
            out += s.mid(i, e - i);
            i = e;
        } else {
            // Outside strings only whitespace is dropped, so the members keep their order and
            // numbers keep their digits.
            if (!isJsonSpace(s[i])) out += s[i];
            ++i;
        }
    }
    return out;
}

// The members of a JSON object text as (name, raw value text), in order.
QList<QPair<QString, QString>> objectMembers(const QString& s)
{
    QList<QPair<QString, QString>> out;
    int i = skipSpace(s, 0);
    // Text that does not start with an object yields an empty list rather than an error.
    if (i >= s.size() || s[i] != '{') return out;
    i = skipSpace(s, i + 1);
    // The loop ends at the closing brace because that is the first character after a member that
    // is not a quote.
    while (i < s.size() && s[i] == '"') {
        QString name;
        // Member names are decoded, so an escaped name is matched by its plain text, while values
        // are kept raw.
        i = skipString(s, i, &name);
        i = skipSpace(s, i);
        if (i < s.size() && s[i] == ':') ++i;
        i = skipSpace(s, i);
        const int start = i;
        i = skipValue(s, i);
        // A repeated name yields two entries in order; JsonAnswer::has and raw look only at the
        // first.
        out.append({name, s.mid(start, i - start)});
        i = skipSpace(s, i);
        if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
    }
    return out;
}

// The elements of a JSON array text, each as its compact JSON text.
QStringList arrayElements(const QString& s)
{
    QStringList out;
    int i = skipSpace(s, 0);
    // Text that is not an array, including an empty raw value, yields an empty list.
    if (i >= s.size() || s[i] != '[') return out;
    i = skipSpace(s, i + 1);
    while (i < s.size() && s[i] != ']') {
        const int start = i;
        i = skipValue(s, i);
        // Each element is minified on its own, so an object element spread over several lines
        // comes out as one compact line.
        out << minify(s.mid(start, i - start));
        i = skipSpace(s, i);
        if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
        else break;
    }
    return out;
}

// A status-200 answer: a JSON object whose members are read as written.
class JsonAnswer {
public:
    // Anything but a JSON object raises the operation's parse message.
    JsonAnswer(const QString& text, const QString& parseMessage, const QString& operation)
        : m_operation(operation)
    {
        // QJsonDocument checks the text first, so the scanner below only ever reads valid JSON.
        QJsonParseError pe{};
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &pe);
        if (pe.error != QJsonParseError::NoError || !doc.isObject())
            throw AnafError(parseMessage + QStringLiteral(". ") + TfProcAnaf::AnswerQuote(text));
        // The members are read from the raw text, not from doc, so their order and number
        // spellings survive.
        m_members = objectMembers(text);
        m_firstError = TfProcAnaf::FirstErrorsText(doc.object());
    }

    // Returns true if any member has this name, whatever its value, null included.
    bool has(const QString& member) const
    {
        for (const auto& m : m_members)
            if (m.first == member) return true;
        return false;
    }

    // Returns the raw, unminified value text of the first member with this name.
    QString raw(const QString& member) const
    {
        for (const auto& m : m_members)
            if (m.first == member) return m.second;
        // an answer of errors only (daily limit, unknown index): the authority's words
        if (!m_firstError.isEmpty()) throw AnafError(m_firstError);
        // The operation name leads the message so the caller can tell which request lacked the
        // member.
        throw AnafError(QStringLiteral("(%1) Raspunsul nu contine \"%2\"").arg(m_operation, member));
    }

    // A string as its value, a number as written, null as null, anything else as its JSON text.
    QString text(const QString& member) const
    {
        // raw throws when the member is missing, so text() never returns a value for an absent
        // member.
        const QString r = raw(member);
        if (r.startsWith('"')) {
            // Starting from a non-null empty string lets "" come back as an empty but non-null
            // QString, while JSON null below returns a null QString.
            QString v(QLatin1String(""));
            skipString(r, 0, &v);
            return v;
        }
        // Only the exact text null maps to a null QString; "null" in quotes was handled above as a
        // string.
        if (r == QLatin1String("null")) return QString();
        // A number comes back as written, e.g. 0 stays "0"; objects and arrays come back as
        // compact JSON.
        return minify(r);
    }

    // Used for the Errors member, whose whole JSON text is stored in the action row.
    QString jsonText(const QString& member) const { return minify(raw(member)); }

private:
    // Names the operation in the missing-member message.
    QString m_operation;
    // Name and raw value text of each member, in the order the authority wrote them.
    QList<QPair<QString, QString>> m_members;
    QString m_firstError;  // the first "Errors" element's errorMessage
};

// ---------------------------------------------------------------- requests

// A path segment percent-encoded: a "/" in a CIF must not split the path.
QString seg(const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); }

// Both urlMod and the CIF are encoded; for example a CIF of RO/1 becomes RO%2F1, so it stays a
// single segment.
QString uploadPath(const QString& urlMod, const QString& cif)
{
    // The path is fixed apart from its two variable segments, including the trailing /2.
    return "/" + seg(urlMod) + "/ETRANSPORT/ws/v1/upload/ETRANSP/" + seg(cif) + "/2";
}

// Token mode for an Api form when the operator context asks for it.
bool useToken(bool api) { return api && dmCon && dmCon->glUseAnafAPI; }

// One exchange of an e-Transport operation; fills the service call result.
// Certificate forms: the plain client on the certificate host, every status
// returned. Api forms: RESTClientAnaf on the token host with the bearer token,
// or on the certificate host without it, through the common request path:
// 500 and above raise with the operation's name and the answer's start.
void send(TfProcAnaf& f, const QString& op, bool api, bool token, const QString& bearer, const QString& resource,
          const QString* xml, int& statusCode, QString& statusText, QString& content)
{
    // A null xml means GET with no body; a non-null one means POST with it as the body.
    const bool post = xml != nullptr;
    if (!api) {
        // The certificate client's userAgent and contentType are set on each call, so nothing from
        // an earlier request carries over.
        nax::http::HttpClient* c = f.NetHTTPClient1;
        c->userAgent = QString();
        c->contentType = post ? QStringLiteral("application/xml") : QString();
        const QString url = TfProcAnaf::HostCert() + resource;
        // The XML is sent as UTF-8 bytes, matching the declared application/xml.
        const nax::http::Response r = post ? c->post(url, xml->toUtf8()) : c->get(url);
        TfProcAnaf::SetResult(r, statusCode, statusText, content, true);
        return;
    }
    nax::http::RestRequest req;
    req.method = post ? QByteArray("POST") : QByteArray("GET");
    // The REST request starts with no parameters, so it carries only what is set below.
    req.clearParams();
    if (token) {
        // The base URL is set on every call because RESTClientAnaf is shared; the token and
        // certificate hosts alternate across calls.
        f.RESTClientAnaf->baseUrl = TfProcAnaf::HostToken();
        TfProcAnaf::AddBearer(req, bearer);
    } else {
        f.RESTClientAnaf->baseUrl = TfProcAnaf::HostCert();
    }
    req.resource = resource;
    if (post) {
        req.clearBody();
        // The body is cleared before it is set, so only this XML is sent.
        req.setBody(xml->toUtf8(), QStringLiteral("application/xml"));
    }
    const nax::http::Response r = TfProcAnaf::Execute(f.RESTClientAnaf, req, op);
    // This SetResult call has no fourth argument, unlike the certificate branch.
    TfProcAnaf::SetResult(r, statusCode, statusText, content);
}

// ---------------------------------------------------------------- upload-type operations

enum class Kind { Upload, Sterge, Confirmare, ModifVehicul };

// Vehicle-change data; passed only for ModifVehicul, and a null pointer for every other kind.
struct Vehicul {
    QDateTime dataModificare;
    QString nrVehicul, nrRemorca1, nrRemorca2, observatii, declPostAvarie;
};

// Counts code points, not UTF-16 units, so a character outside the Basic Multilingual Plane counts
// as 1 where size() would count 2.
int chars(const QString& s) { return int(s.toUcs4().size()); }

// Throws before anything is generated or sent, with the column, the value and the limit in the
// message.
void checkLength(const QString& op, const QString& column, const QString& value, int max)
{
    if (chars(value) > max)
        throw AnafError(QStringLiteral("(%1) Eroare : %2 \"%3\" are mai mult de %4 caractere; nu s-a transmis nimic")
                            .arg(op, column, value)
                            .arg(max));
}

// An invalid QDateTime becomes a null QVariant, which the query receives as NULL rather than as an
// invalid date.
QVariant dateTimeParam(const QDateTime& v) { return v.isValid() ? QVariant(v) : QVariant(); }

QString generate(Kind kind, const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc, int pScv,
                 const QString& pUIT, const Vehicul* veh)
{
    // Each kind has its own generator query on dmCon, so dmCon must be set before any upload-type
    // call.
    nax::db::Query* g = nullptr;
    switch (kind) {
    case Kind::Upload: g = dmCon->o_gen_xml_etransp; break;
    case Kind::Sterge: g = dmCon->o_gen_xml_etransp_sterge; break;
    case Kind::Confirmare: g = dmCon->o_gen_xml_etransp_confirm; break;
    case Kind::ModifVehicul: g = dmCon->o_gen_xml_etransp_modif_vehicul; break;
    }
    // veh must be non-null here; it is dereferenced without a check.
    if (kind == Kind::ModifVehicul) {
        g->setParam("puit", pUIT);
        // The vehicle change is identified by UIT alone; the document-key parameters are not set
        // for it.
        g->setParam("pdatamodificare", dateTimeParam(veh->dataModificare));
        g->setParam("pnrvehicul", veh->nrVehicul);
        g->setParam("pnrremorca1", veh->nrRemorca1);
        g->setParam("pnrremorca2", veh->nrRemorca2);
        g->setParam("pobservatii", veh->observatii);
        g->setParam("pdeclpostavarie", veh->declPostAvarie);
    } else {
        g->setParam("pdatadoc", pDataDoc);
        g->setParam("ptipdoc", pTipDoc);
        g->setParam("pnrdoc", pNrDoc);
        g->setParam("pscv", pScv);
    }
    g->execute();
    // The generator's output parameter is the XML text that is POSTed and later stored as
    // xml_e_transp.
    return g->outValue().toString();
}

// Inserts one action row; the database fills cand and what is not given.
void insertActiune(const QList<QPair<QString, QVariant>>& values, const QString& index, const QString& uit)
{
    // All action rows go through dsAnafETranspActiuni on the data module.
    TdmProcAnaf* dm = TdmProcAnaf::needed();
    nax::db::Query* ds = dm->dsAnafETranspActiuni;
    try {
        // Closing and reopening before append gives a fresh dataset for each insert.
        ds->close();
        ds->open();
        ds->append();
        for (const auto& v : values) ds->setValue(v.first, v.second);
        ds->post();
        ds->close();
    } catch (const std::exception& e) {
        // A failed post leaves the dataset in insert mode; cancel puts it back so it can be closed
        // and used again.
        if (ds->state() == nax::db::Query::State::Insert) ds->cancel();
        ds->close();
        // the authority has already taken the action: say which one was not recorded
        throw AnafError(QStringLiteral("%1 (index_incarcare=%2, UIT=%3)")
                            .arg(QString::fromUtf8(e.what()), index, uit));
    }
}

void uploadType(TfProcAnaf& f, Kind kind, bool api, const QString& op, const QString& parseMessage,
                const QString& urlMod, const QString& cif, const QDate& pDataDoc, const QString& pTipDoc,
                const QString& pNrDoc, int pScv, const QString& pUIT, const Vehicul* veh, int& statusCode,
                QString& statusText, QString& content)
{
    // The text outputs are cleared first, so an exception before send leaves them empty, not
    // holding a previous call's answer.
    statusText.clear();
    content.clear();
    // a value the action row cannot hold is refused before the authority sees the action
    checkLength(op, QStringLiteral("tip_doc"), pTipDoc, 7);
    checkLength(op, QStringLiteral("nr_doc"), pNrDoc, 15);
    // Only the vehicle change stores observatii, so only it checks that length.
    if (kind == Kind::ModifVehicul) checkLength(op, QStringLiteral("obs_modif_vehicul"), veh->observatii, 200);

    const QString xml = generate(kind, pDataDoc, pTipDoc, pNrDoc, pScv, pUIT, veh);
    const bool token = useToken(api);
    // A token is fetched only in token mode; otherwise the bearer stays empty and send ignores it.
    const QString bearer = token ? f.GetUserAccessToken(dmCon->glUser, QStringLiteral("eTransp")) : QString();
    send(f, op, api, token, bearer, uploadPath(urlMod, cif), &xml, statusCode, statusText, content);
    // A non-200 answer records no action row; the caller sees statusCode and the answer text.
    if (statusCode != 200) return;

    // An answer that is not a JSON object throws with parseMessage here, before any row is
    // written.
    const JsonAnswer a(content, parseMessage, op);
    QList<QPair<QString, QVariant>> row{
        {QStringLiteral("data_doc"), pDataDoc},
        {QStringLiteral("tip_doc"), pTipDoc},
        {QStringLiteral("nr_doc"), pNrDoc},
        {QStringLiteral("scv"), pScv},
        {QStringLiteral("data_incarcare"), TfProcAnaf::DateResposeToDate(a.text(QStringLiteral("dateResponse")))},
    };
    // Acceptance compares text; ExecutionStatus written as the number 0 or as the string "0" both
    // give "0".
    const bool accepted = a.text(QStringLiteral("ExecutionStatus")) == QLatin1String("0");
    // Stays empty for a refused action, so the row gets no index_incarcare and the insert error
    // shows an empty index.
    QString index;
    QString uit;
    // False only where the uit column must stay unset, leaving it to the database.
    bool writeUit = true;
    if (accepted) {
        index = a.text(QStringLiteral("index_incarcare"));
        row.append({QStringLiteral("index_incarcare"), index});
        row.append({QStringLiteral("xml_e_transp"), xml});
        QString actiune;
        switch (kind) {
        case Kind::Upload:
            // A UIT in the answer marks a new notification; without one the upload counts as a
            // correction of the caller's UIT.
            if (a.has(QStringLiteral("UIT"))) {
                actiune = QStringLiteral("notificare");
                uit = a.text(QStringLiteral("UIT"));
            } else {
                actiune = QStringLiteral("corectie");
                uit = pUIT;
            }
            break;
        case Kind::Sterge:
            actiune = QStringLiteral("stergere");
            // A deletion writes no uit column, whatever pUIT holds.
            writeUit = false;
            break;
        case Kind::Confirmare:
            actiune = QStringLiteral("confirmare");
            uit = pUIT;
            break;
        case Kind::ModifVehicul:
            actiune = QStringLiteral("modifVehicul");
            uit = pUIT;
            // The vehicle change also stores the new vehicle data, with an invalid change time
            // stored as NULL.
            row.append({QStringLiteral("data_modif_vehicul"), dateTimeParam(veh->dataModificare)});
            row.append({QStringLiteral("nr_auto"), veh->nrVehicul});
            row.append({QStringLiteral("nr_remorca_1"), veh->nrRemorca1});
            row.append({QStringLiteral("nr_remorca_2"), veh->nrRemorca2});
            row.append({QStringLiteral("obs_modif_vehicul"), veh->observatii});
            break;
        }
        row.append({QStringLiteral("actiune"), actiune});
    } else {
        QString name;
        switch (kind) {
        case Kind::Upload:
            // Without an accepted answer there is no UIT to look at, so an empty pUIT decides
            // between notification and correction.
            name = pUIT.isEmpty() ? QStringLiteral("notificare") : QStringLiteral("corectie");
            // A refused first notification has no UIT, so the uit column is left unset.
            writeUit = !pUIT.isEmpty();
            break;
        case Kind::Sterge: name = QStringLiteral("stergere"); break;
        case Kind::Confirmare: name = QStringLiteral("confirmare"); break;
        case Kind::ModifVehicul: name = QStringLiteral("modifVehicul"); break;
        }
        uit = pUIT;
        row.append({QStringLiteral("err_incarcare"),
                    QStringLiteral("eroare transmitere XML - %1: ").arg(name) + a.jsonText(QStringLiteral("Errors"))});
        // A refused action is stored as eroare followed by the action name, e.g. eroare stergere.
        row.append({QStringLiteral("actiune"), QStringLiteral("eroare ") + name});
    }
    // The column is added only when needed, so the database fills it otherwise.
    if (writeUit) row.append({QStringLiteral("uit"), uit});
    // The row is inserted after the authority has answered, so a failure here means the action
    // happened but was not recorded.
    insertActiune(row, index, uit);
}

void etStare(TfProcAnaf& f, bool api, const QString& parseMessage, const QString& op, const QString& urlMod,
              const QString& pIndexIncarcare, const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
              int pScv, const QDateTime& pCand, int& statusCode, QString& statusText, QString& content)
{
    // The text outputs are cleared first, as in uploadType.
    statusText.clear();
    content.clear();
    const bool token = useToken(api);
    const QString bearer = token ? f.GetUserAccessToken(dmCon->glUser, QStringLiteral("eTransp")) : QString();
    // The upload index is encoded as a path segment; GET, since no XML is passed.
    send(f, op, api, token, bearer, "/" + seg(urlMod) + "/ETRANSPORT/ws/v1/stareMesaj/" + seg(pIndexIncarcare), nullptr,
         statusCode, statusText, content);
    // A non-200 answer leaves the stored state unchanged.
    if (statusCode != 200) return;

    const JsonAnswer a(content, parseMessage, op);
    const QString stare = a.text(QStringLiteral("stare"));
    // Errors is read only for a refused state; any other state stores an empty error text, not
    // NULL.
    const QString err = TfProcAnaf::IsRefusedState(stare) ? a.jsonText(QStringLiteral("Errors")) : QStringLiteral("");
    // dateResponse is converted before the update, so a malformed value leaves the row unchanged.
    const QDateTime dataStare = TfProcAnaf::DateResposeToDate(a.text(QStringLiteral("dateResponse")));

    // The update finds its row by the document keys plus the action time pCand; an invalid pCand
    // is passed as NULL.
    nax::db::Query* u = TdmProcAnaf::needed()->updateEtranspActiuneStare;
    u->setParam("pErrStare", err);
    u->setParam("pDataStare", dataStare);
    u->setParam("pStare", stare);
    u->setParam("pDataDoc", pDataDoc);
    u->setParam("pTipDoc", pTipDoc);
    u->setParam("pNrDoc", pNrDoc);
    u->setParam("pScv", pScv);
    u->setParam("pCand", dateTimeParam(pCand));
    u->execute();
}

void etLista(TfProcAnaf& f, bool api, const QString& urlMod, const QString& nrZile, const QString& cif,
              int& statusCode, QString& statusText, QString& content)
{
    // Only the exchange is done here; the list is left in content for the caller to parse, for
    // example with ListaMesajeToDs_eTransp.
    statusText.clear();
    content.clear();
    const bool token = useToken(api);
    const QString bearer = token ? f.GetUserAccessToken(dmCon->glUser, QStringLiteral("eTransp")) : QString();
    // The operation name passed to send follows the form, so error messages name the public method
    // that was called.
    send(f, api ? QStringLiteral("GetListaMesaje_eTranspApi") : QStringLiteral("GetListaMesaje_eTransp"), api, token,
         bearer, "/" + seg(urlMod) + "/ETRANSPORT/ws/v1/lista/" + seg(nrZile) + "/" + seg(cif),
         nullptr, statusCode, statusText, content);
}

// Shared by both Upload forms; every other operation passes its own parse message.
const QString kParseUpload = QStringLiteral("(Upload_eTransp) Eroare la parsare Json");

}  // namespace

// ---------------------------------------------------------------- operations

void TfProcAnaf::Upload_eTransp(const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                                const QString& pTipDoc, const QString& pNrDoc, int pScv, const QString& pUIT,
                                int& statusCode, QString& statusText, QString& content)
{
    // Certificate form: api is false, so the request goes to the certificate host with the plain
    // client.
    uploadType(*this, Kind::Upload, false, QStringLiteral("Upload_eTransp"), kParseUpload, urlMod, cif, pDataDoc,
               pTipDoc, pNrDoc, pScv, pUIT, nullptr, statusCode, statusText, content);
}

void TfProcAnaf::Upload_eTranspApi(const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                                   const QString& pTipDoc, const QString& pNrDoc, int pScv, const QString& pUIT,
                                   int& statusCode, QString& statusText, QString& content)
{
    // Api form: token mode depends on useToken.
    uploadType(*this, Kind::Upload, true, QStringLiteral("Upload_eTranspApi"), kParseUpload, urlMod, cif,
               pDataDoc, pTipDoc, pNrDoc, pScv, pUIT, nullptr, statusCode, statusText, content);
}

void TfProcAnaf::StergeNotif_eTransp(const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                                     const QString& pTipDoc, const QString& pNrDoc, int pScv, const QDateTime&,
                                     const QString& pUIT, int& statusCode, QString& statusText, QString& content)
{
    // Deletion is POSTed to the same upload path as a notification; only the generated XML
    // differs.
    uploadType(*this, Kind::Sterge, false, QStringLiteral("StergeNotif_eTransp"),
               QStringLiteral("(StergeNotif_eTransp) Eroare la parsare Json"), urlMod, cif, pDataDoc, pTipDoc,
               pNrDoc, pScv, pUIT, nullptr, statusCode, statusText, content);
}

void TfProcAnaf::StergeNotif_eTranspApi(const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                                        const QString& pTipDoc, const QString& pNrDoc, int pScv, const QDateTime&,
                                        const QString& pUIT, int& statusCode, QString& statusText,
                                        QString& content)
{
    uploadType(*this, Kind::Sterge, true, QStringLiteral("StergeNotif_eTranspApi"),
               QStringLiteral("(StergeNotif_eTranspApi) Eroare la parsare Json"), urlMod, cif, pDataDoc, pTipDoc,
               pNrDoc, pScv, pUIT, nullptr, statusCode, statusText, content);
}

void TfProcAnaf::Confirmare_eTransp(const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                                    const QString& pTipDoc, const QString& pNrDoc, int pScv, const QString& pUIT,
                                    int& statusCode, QString& statusText, QString& content)
{
    uploadType(*this, Kind::Confirmare, false, QStringLiteral("Confirmare_eTransp"),
               QStringLiteral("(Confirmare_eTransp) Eroare la parsare Json"), urlMod, cif, pDataDoc, pTipDoc,
               pNrDoc, pScv, pUIT, nullptr, statusCode, statusText, content);
}

void TfProcAnaf::Confirmare_eTranspApi(const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                                       const QString& pTipDoc, const QString& pNrDoc, int pScv, const QString& pUIT,
                                       int& statusCode, QString& statusText, QString& content)
{
    uploadType(*this, Kind::Confirmare, true, QStringLiteral("Confirmare_eTranspApi"),
               QStringLiteral("(Confirmare_eTranspApi) Eroare la parsare Json"), urlMod, cif, pDataDoc, pTipDoc,
               pNrDoc, pScv, pUIT, nullptr, statusCode, statusText, content);
}

void TfProcAnaf::ModifVehicul_eTransp(const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                                      const QString& pTipDoc, const QString& pNrDoc, int pScv, const QString& pUIT,
                                      const QDateTime& pDataModificare, const QString& pNrVehicul,
                                      const QString& pNrRemorca1, const QString& pNrRemorca2,
                                      const QString& pObservatii, const QString& pDeclPostAvarie, int& statusCode,
                                      QString& statusText, QString& content)
{
    // The vehicle data is kept on the stack and passed by pointer, so it lives only for the
    // duration of uploadType.
    const Vehicul v{pDataModificare, pNrVehicul, pNrRemorca1, pNrRemorca2, pObservatii, pDeclPostAvarie};
    uploadType(*this, Kind::ModifVehicul, false, QStringLiteral("ModifVehicul_eTransp"),
               QStringLiteral("(ModifVehicul_eTransp) Eroare la parsare Json"), urlMod, cif, pDataDoc, pTipDoc,
               pNrDoc, pScv, pUIT, &v, statusCode, statusText, content);
}

void TfProcAnaf::ModifVehicul_eTranspApi(const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                                         const QString& pTipDoc, const QString& pNrDoc, int pScv,
                                         const QString& pUIT, const QDateTime& pDataModificare,
                                         const QString& pNrVehicul, const QString& pNrRemorca1,
                                         const QString& pNrRemorca2, const QString& pObservatii,
                                         const QString& pDeclPostAvarie, int& statusCode, QString& statusText,
                                         QString& content)
{
    const Vehicul v{pDataModificare, pNrVehicul, pNrRemorca1, pNrRemorca2, pObservatii, pDeclPostAvarie};
    uploadType(*this, Kind::ModifVehicul, true, QStringLiteral("ModifVehicul_eTranspApi"),
               QStringLiteral("(ModifVehicul_eTranspApi) Eroare la parsare Json"), urlMod, cif, pDataDoc, pTipDoc,
               pNrDoc, pScv, pUIT, &v, statusCode, statusText, content);
}

void TfProcAnaf::GetStare_eTransp(const QString& urlMod, const QString& pIndexIncarcare, const QDate& pDataDoc,
                                  const QString& pTipDoc, const QString& pNrDoc, int pScv, const QDateTime& pCand,
                                  int& statusCode, QString& statusText, QString& content)
{
    // The state query needs the document keys and pCand only to find the action row it updates.
    etStare(*this, false, QStringLiteral("(PreluareStare_eTrans) Eroare la parsare Json"),
             QStringLiteral("GetStare_eTransp"), urlMod, pIndexIncarcare, pDataDoc, pTipDoc, pNrDoc, pScv, pCand,
             statusCode, statusText, content);
}

void TfProcAnaf::GetStare_eTranspApi(const QString& urlMod, const QString& pIndexIncarcare, const QDate& pDataDoc,
                                     const QString& pTipDoc, const QString& pNrDoc, int pScv,
                                     const QDateTime& pCand, int& statusCode, QString& statusText,
                                     QString& content)
{
    etStare(*this, true, QStringLiteral("(PreluareStare_eTransApi) Eroare la parsare Json"),
             QStringLiteral("GetStare_eTranspApi"), urlMod, pIndexIncarcare, pDataDoc, pTipDoc, pNrDoc, pScv, pCand,
             statusCode, statusText, content);
}

void TfProcAnaf::GetListaMesaje_eTransp(const QString& urlMod, const QString& nrZile, const QString& cif,
                                        int& statusCode, QString& statusText, QString& content)
{
    // Certificate form of the message list; nothing is parsed or recorded.
    etLista(*this, false, urlMod, nrZile, cif, statusCode, statusText, content);
}

void TfProcAnaf::GetListaMesaje_eTranspApi(const QString& urlMod, const QString& nrZile, const QString& cif,
                                           int& statusCode, QString& statusText, QString& content)
{
    // Api form of the message list, with token mode decided by useToken.
    etLista(*this, true, urlMod, nrZile, cif, statusCode, statusText, content);
}

// ---------------------------------------------------------------- helpers without a request

void TfProcAnaf::ListaMesajeToDs_eTransp(const QString& strListaMesaje, EtMemTable& ds)
{
    // Used only to prefix the error messages below.
    const QString op = QStringLiteral("ListaMesajeToDs_eTransp");
    QJsonParseError pe{};
    // The text is validated with QJsonDocument first, so the scanner used further down works on
    // valid JSON.
    const QJsonDocument doc = QJsonDocument::fromJson(strListaMesaje.toUtf8(), &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject())
        throw AnafError(QStringLiteral("(%1) Lista de mesaje nu este un obiect JSON").arg(op));
    const QJsonObject o = doc.object();

    const QJsonValue errors = o.value(QStringLiteral("Errors"));
    // A non-empty Errors array means the list was refused; the first error's message is thrown and
    // the table is left untouched.
    if (errors.isArray() && !errors.toArray().isEmpty()) {
        const QJsonValue first = errors.toArray().first();
        if (!first.isObject() || !first.toObject().contains(QStringLiteral("errorMessage")))
            throw AnafError(QStringLiteral("(%1) Eroarea din lista nu contine \"errorMessage\"").arg(op));
        const QJsonValue m = first.toObject().value(QStringLiteral("errorMessage"));
        // A non-string errorMessage is turned into compact JSON by wrapping it in an array and
        // trimming the brackets, since a document cannot hold a lone value; for example 5 gives
        // [5], then 5.
        throw AnafError(m.isString() ? m.toString()
                                     : QString::fromUtf8(QJsonDocument(QJsonArray{m}).toJson(QJsonDocument::Compact))
                                           .mid(1).chopped(1));
    }
    // Checked on the parsed object, so a null or object mesaje is refused before the scan.
    if (!o.value(QStringLiteral("mesaje")).isArray())
        throw AnafError(QStringLiteral("(%1) Lista nu contine \"mesaje\"").arg(op));
    // The column is checked before the table is reopened, so a wrong table is reported with its
    // contents untouched.
    if (!ds.hasColumn(QStringLiteral("mesaje")))
        throw AnafError(QStringLiteral("(%1) Tabela nu are coloana \"mesaje\"").arg(op));

    QString raw;
    // The raw text of mesaje is taken from the scanner, not from the parsed object, so each
    // message keeps its member order and numbers as written.
    for (const auto& m : objectMembers(strListaMesaje))
        if (m.first == QLatin1String("mesaje")) {
            raw = m.second;
            break;
        }
    const QStringList mesaje = arrayElements(raw);
    // An empty message list returns before close and open, leaving the table as it was.
    if (mesaje.isEmpty()) return;
    ds.close();
    // The table is reopened once, and then every message is appended.
    ds.open();
    for (const QString& m : mesaje) {
        ds.append();
        // Each row holds one message as compact JSON text in the mesaje column.
        ds.setValue(QStringLiteral("mesaje"), m);
        ds.post();
    }
}

QDateTime TfProcAnaf::DateResposeToDate(const QString& pDateRespose)
{
    // Builds the error for each failure so every throw quotes the text that was given.
    auto fail = [&]() {
        return AnafError(QStringLiteral("(DateResposeToDate) Eroare de conversie: \"%1\" nu este o data si ora "
                                        "(AAAALLZZHHMM)")
                             .arg(pDateRespose));
    };
    // Shorter than twelve characters fails; anything after the twelfth is ignored.
    if (pDateRespose.size() < 12) throw fail();
    int parts[5];
    // Positions of year, month, day, hour and minute in the AAAALLZZHHMM layout: 4 digits, then
    // four pairs of 2.
    const int starts[5] = {0, 4, 6, 8, 10};
    const int lens[5] = {4, 2, 2, 2, 2};
    for (int k = 0; k < 5; ++k) {
        int v = 0;
        for (int i = starts[k]; i < starts[k] + lens[k]; ++i) {
            const QChar c = pDateRespose[i];
            // Only ASCII digits are accepted, so a sign, a space or a separator fails instead of
            // being skipped.
            if (c < '0' || c > '9') throw fail();
            // Builds the number one digit at a time; with at most four digits it cannot overflow
            // an int.
            v = v * 10 + (c.unicode() - '0');
        }
        parts[k] = v;
    }
    const QDate d(parts[0], parts[1], parts[2]);
    const QTime t(parts[3], parts[4]);
    // Digits that form no real date or time fail here; for example month 13, day 00 or hour 24.
    if (!d.isValid() || !t.isValid()) throw fail();
    const QDateTime dt(d, t);
    // The combined value is checked as well, and the result carries no seconds.
    if (!dt.isValid()) throw fail();
    return dt;
}
