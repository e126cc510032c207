// SPV: message lists (simple and paged), the list parser, the time sources
// and the message downloads.

#include "u_fProcAnaf.h"

#include "nax_ui.h"
#include "short_date.h"
#include "u_dmCon.h"
#include "zip_reader.h"

#include "atomic_file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>

using nax::anaf::AnafError;
using nax::anaf::MsgListTable;

namespace {

const QString kEFact = QStringLiteral("eFact");

// ---------------------------------------------------------------- JSON with numbers as written
//
// The list answers are read with a reader of our own: a number in the answer
// (an id sent as 3001474425 instead of "3001474425") must reach the table as
// the digits the authority wrote, which a double-based reader cannot promise.

struct JVal {
    enum Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Null;
    QString text;  // string value, number literal, "true"/"false"
    int begin = 0, end = 0;  // source span, for arrays and objects read as text
    QList<JVal> items;
    QList<QPair<QString, JVal>> members;

    const JVal* member(const QString& name) const
    {
        // the last of duplicate names wins, as with the usual readers
        for (auto it = members.crbegin(); it != members.crend(); ++it)
            if (it->first == name) return &it->second;
        return nullptr;
    }
};

class JReader {
public:
    JReader(const QString& s, const QString& op) : m_s(s), m_op(op) {}

    JVal document()
    {
        JVal v = value(0);
        skipWs();
        if (m_i != m_s.size()) fail(QStringLiteral("text dupa valoarea JSON"));
        return v;
    }

    QString source(const JVal& v) const { return m_s.mid(v.begin, v.end - v.begin); }

private:
    [[noreturn]] void fail(const QString& what) const
    {
        throw AnafError(QStringLiteral("(%1) Raspuns JSON invalid: %2 (pozitia %3). ").arg(m_op, what).arg(m_i)
                        + TfProcAnaf::AnswerQuote(m_s));
    }

    void skipWs()
    {
        while (m_i < m_s.size()) {
            const QChar c = m_s[m_i];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++m_i;
        }
    }

    bool take(QChar c)
    {
        if (m_i < m_s.size() && m_s[m_i] == c) {
            ++m_i;
            return true;
        }
        return false;
    }

    JVal value(int depth)
    {
        if (depth > 256) fail(QStringLiteral("imbricare prea adanca"));
        skipWs();
        if (m_i >= m_s.size()) fail(QStringLiteral("sfarsit neasteptat"));
        JVal v;
        v.begin = m_i;
        const QChar c = m_s[m_i];
        if (c == '{') {
            v.kind = JVal::Object;
            ++m_i;
            skipWs();
            if (!take('}')) {
                for (;;) {
                    skipWs();
                    if (m_i >= m_s.size() || m_s[m_i] != '"') fail(QStringLiteral("se astepta un nume"));
                    const QString name = string();
                    skipWs();
                    if (!take(':')) fail(QStringLiteral("se astepta ':'"));
                    v.members.append({name, value(depth + 1)});
                    skipWs();
                    if (take(',')) continue;
                    if (take('}')) break;
                    fail(QStringLiteral("se astepta ',' sau '}'"));
                }
            }
        } else if (c == '[') {
            v.kind = JVal::Array;
            ++m_i;
            skipWs();
            if (!take(']')) {
                for (;;) {
                    v.items.append(value(depth + 1));
                    skipWs();
                    if (take(',')) continue;
                    if (take(']')) break;
                    fail(QStringLiteral("se astepta ',' sau ']'"));
                }
            }
        } else if (c == '"') {
            v.kind = JVal::String;
            v.text = string();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = JVal::Number;
            v.text = number();
        } else if (literal(QStringLiteral("true"))) {
            v.kind = JVal::Bool;
            v.text = QStringLiteral("true");
        } else if (literal(QStringLiteral("false"))) {
            v.kind = JVal::Bool;
            v.text = QStringLiteral("false");
        } else if (literal(QStringLiteral("null"))) {
            v.kind = JVal::Null;
        } else {
            fail(QStringLiteral("valoare necunoscuta"));
        }
        v.end = m_i;
        return v;
    }

    bool literal(const QString& word)
    {
        if (QStringView(m_s).mid(m_i, word.size()) != word) return false;
        m_i += int(word.size());
        return true;
    }

    bool digits()
    {
        const int start = m_i;
        while (m_i < m_s.size() && m_s[m_i] >= '0' && m_s[m_i] <= '9') ++m_i;
        return m_i > start;
    }

    QString number()
    {
        const int start = m_i;
        take('-');
        if (take('0')) {
        } else if (!digits()) {
            fail(QStringLiteral("numar invalid"));
        }
        if (take('.') && !digits()) fail(QStringLiteral("numar invalid"));
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!digits()) fail(QStringLiteral("numar invalid"));
        }
        return m_s.mid(start, m_i - start);
    }

    int hex4()
    {
        if (m_i + 4 > m_s.size()) fail(QStringLiteral("secventa \\u incompleta"));
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            const char16_t c = m_s[m_i + k].unicode();
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) fail(QStringLiteral("secventa \\u invalida"));
            v = v * 16 + d;
        }
        m_i += 4;
        return v;
    }

    QString string()
    {
        ++m_i;  // opening quote
        QString out;
        for (;;) {
            if (m_i >= m_s.size()) fail(QStringLiteral("text neterminat"));
            const QChar c = m_s[m_i++];
            if (c == '"') return out;
            if (c.unicode() < 0x20) fail(QStringLiteral("caracter de control in text"));
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_i >= m_s.size()) fail(QStringLiteral("text neterminat"));
            const QChar e = m_s[m_i++];
            switch (e.unicode()) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': out += QChar(char16_t(hex4())); break;
            default: fail(QStringLiteral("secventa de escape invalida"));
            }
        }
    }

    const QString& m_s;
    QString m_op;
    int m_i = 0;
};

// A member's value as the table takes it: text as is, a number as written,
// true/false, null as empty text, an array or object as its JSON text.
QString textOf(const JReader& r, const JVal& v)
{
    switch (v.kind) {
    case JVal::Null: return QString();
    case JVal::Array:
    case JVal::Object: return r.source(v);
    default: return v.text;
    }
}

// ---------------------------------------------------------------- local time

// Seconds since the epoch of a wall-clock time of this machine's zone; the
// later instant when it occurs twice, nullopt when it does not occur.
std::optional<qint64> localToEpoch(const QDate& d, const QTime& t)
{
    tzset();  // the zone rules in force now (TZ may have changed)
    struct tm want {};
    want.tm_year = d.year() - 1900;
    want.tm_mon = d.month() - 1;
    want.tm_mday = d.day();
    want.tm_hour = t.hour();
    want.tm_min = t.minute();
    want.tm_sec = t.second();
    struct tm copy = want;
    const time_t asUtc = timegm(&copy);

    std::optional<qint64> best;
    // every offset in force within a day of the time is a candidate
    for (const time_t probe : {asUtc - 86400, asUtc, asUtc + 86400}) {
        struct tm lt {};
        if (!localtime_r(&probe, &lt)) continue;
        const time_t cand = asUtc - lt.tm_gmtoff;
        struct tm back {};
        if (!localtime_r(&cand, &back)) continue;
        if (back.tm_year == want.tm_year && back.tm_mon == want.tm_mon && back.tm_mday == want.tm_mday
            && back.tm_hour == want.tm_hour && back.tm_min == want.tm_min && back.tm_sec == want.tm_sec) {
            if (!best || qint64(cand) > *best) best = qint64(cand);
        }
    }
    return best;
}

// ---------------------------------------------------------------- time services

QDateTime readTimeService(TfProcAnaf& pa, const QString& url, const QString& member, const QString& op)
{
    // a fresh request: nothing of an earlier operation goes along
    pa.RESTClient1->baseUrl = url;
    TfProcAnaf::RestRequest req;
    req.method = "GET";
    req.resource.clear();
    const TfProcAnaf::Response r = TfProcAnaf::Execute(pa.RESTClient1, req, op);
    if (r.statusCode != 200) throw AnafError(QStringLiteral("(%1) StatusCode=%2").arg(op).arg(r.statusCode));
    const QJsonObject o = TfProcAnaf::ReadJsonObject(r.text(), op);
    const QJsonValue v = o.value(member);
    const QString text = v.isString() ? v.toString() : QString();
    QDateTime when;
    if (text.isEmpty() || !TfProcAnaf::ReadIso8601(text, when))
        throw AnafError(QStringLiteral("(%1) Raspunsul nu contine \"%2\" valid: %3")
                            .arg(op, member, v.isUndefined() ? QStringLiteral("lipsa") : QStringLiteral("\"%1\"").arg(text)));
    return when;
}

// ---------------------------------------------------------------- downloads

enum class Pair { Mesaj, Toate, Furn };

struct DownloadArgs {
    QString urlMod, idMesaj, indexIncarcare, mesajCif, mesajDetalii, mesajTip, mesajData, numeFisier;
    bool daNuScrieInNAX = false;
};

// What came instead of an archive: its start when it reads as text (an XML or
// HTML page, empty or cut short), else only its size.
QString bodyQuote(const QByteArray& body)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(body);
    const bool readable = !utf8.hasError() && std::none_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.unicode() < 0x20 && c != u'\n' && c != u'\r' && c != u'\t';
    });
    if (readable) return TfProcAnaf::AnswerQuote(text);
    return QStringLiteral("Raspuns ANAF de %1 octeti, nu este text.").arg(body.size());
}

void writeArchive(const QString& path, const QByteArray& bytes)
{
    // a failed write leaves no half file behind
    if (const QString why = nax::writeFileAtomically(path, bytes); !why.isEmpty())
        throw AnafError(QStringLiteral("Eroare la scrierea fisierului %1: %2").arg(path, why));
}

// An entry of the archive as text, from its entries read beforehand; none
// when the archive has no such entry.
std::optional<QString> entryText(const nax::ZipReader& zip, const QList<QByteArray>& entries, const QString& name)
{
    // root entries only, letter case of A-Z ignored
    const int i = zip.find(name, true);
    if (i < 0) return std::nullopt;
    return QString::fromUtf8(entries[i]);
}

void setMsgInsParams(const DownloadArgs& a, const QString& xml, const QString& semnatura, const QByteArray& zip)
{
    TfProcAnaf::Query* f = dmCon->o_anaf_e_fact_msg_ins;
    f->setParam("pidmesaj", a.idMesaj);
    f->setParam("pindexincarcare", a.indexIncarcare);
    f->setParam("pmesaj", xml);
    f->setParam("pmesajdetalii", a.mesajDetalii);
    f->setParam("pmesajtip", a.mesajTip);
    f->setParam("pmesajsemnatura", semnatura);
    f->setParam("pmesajdata", a.mesajData);
    f->setParam("pmesajzip", zip);
}

void download(TfProcAnaf& pa, Pair pair, bool api, const DownloadArgs& a, int& statusCode, QString& statusText,
              QString* errLaINS)
{
    const QString op = QStringLiteral("GetMesaj") + (pair == Pair::Toate ? QStringLiteral("Toate")
                                                     : pair == Pair::Furn ? QStringLiteral("Furn")
                                                                          : QString())
                       + (api ? QStringLiteral("Api") : QString());
    statusText.clear();
    if (errLaINS) errLaINS->clear();

    QString token;
    if (api) token = pa.GetUserAccessToken(dmCon->glUser, kEFact);
    if (a.idMesaj.isEmpty())
        throw AnafError(QStringLiteral("Id mesaj este null (trebuie sa aveti mesaje in tabela \"Lista Mesaje\")."));

    // both modes go through the REST client; the certificate host asks for the client certificate
    pa.RESTClientAnaf->baseUrl = api ? TfProcAnaf::HostToken() : TfProcAnaf::HostCert();
    TfProcAnaf::RestRequest req;
    req.method = "GET";
    req.resource = "/" + a.urlMod + "/FCTEL/rest/descarcare";
    req.clearParams();
    if (api) TfProcAnaf::AddBearer(req, token);
    req.addQuery("id", a.idMesaj);
    const TfProcAnaf::Response r = TfProcAnaf::Execute(pa.RESTClientAnaf, req, op);

    statusCode = r.statusCode;
    statusText = r.statusText;
    if (api) pa.TokenAnswered(statusCode);
    TfProcAnaf::Check403429(op, statusCode);  // a no-op for the certificate-mode Toate and Furn
    if (statusCode != 200) return;

    // the authority reports errors (unknown id, daily limit) as 200 with JSON,
    // labelled as such or as text
    if (r.mediaType == QLatin1String("application/json")) throw AnafError("(" + op + ") Content = " + r.text());
    if (r.mediaType.startsWith(QLatin1String("text/"), Qt::CaseInsensitive))
        throw AnafError("(" + op + ") Content = " + TfProcAnaf::AnswerStart(r.text()));
    if (r.mediaType != QLatin1String("application/zip"))
        throw AnafError("(" + op + ") ContentType necunoscut. ContentType= " + r.mediaType + ". " + bodyQuote(r.body));

    const QByteArray& archive = r.body;  // kept byte for byte wherever it goes
    // The archive is read whole before anything is done with it, in every
    // environment: an empty, truncated or damaged answer (any entry's checksum)
    // must neither replace the operator's file nor pass for a download.
    QString xml, semnatura;
    QString countError;  // "prod": the entry count is judged before the entries
    {
        std::optional<nax::ZipReader> zip;
        QList<QByteArray> entries;
        try {
            zip.emplace(archive);
            entries = zip->readAll();
        } catch (const nax::ZipError& e) {
            throw AnafError("(" + op + ") " + e.message());
        }
        if (pair != Pair::Mesaj && TfProcAnaf::IsProd(a.urlMod) && zip->entryCount() != 2)
            countError = "Eroare in procedura " + op + ", fisierul zip trebuie sa aiba 2 fisiere. Nr. Fisiere="
                         + QString::number(zip->entryCount());
        QStringList names{a.indexIncarcare + ".xml"};
        if (pair != Pair::Furn) names << "semnatura_" + a.indexIncarcare + ".xml";
        for (const QString& name : names) {
            const std::optional<QString> text = entryText(*zip, entries, name);
            if (!text) throw AnafError(countError.isEmpty() ? "(" + op + ") Fisierul " + name + " nu exista in arhiva."
                                                       : countError);
            (name == names.first() ? xml : semnatura) = *text;
        }
    }
    // an archive that holds its entries is the operator's file, whatever their count
    if (!a.numeFisier.isEmpty()) writeArchive(a.numeFisier, archive);
    if (!TfProcAnaf::IsProd(a.urlMod)) return;
    if (!countError.isEmpty()) throw AnafError(countError);

    if (pair == Pair::Mesaj) {
        setMsgInsParams(a, xml, semnatura, archive);
        // another operator's retrieval may be attaching the same answer, uncommitted
        const nax::db::Patience patience(dmCon->o_anaf_e_fact_msg_ins->connection());
        dmCon->o_anaf_e_fact_msg_ins->execute();  // its failure reaches the caller
        return;
    }

    if (pair == Pair::Toate) {
        if (TfProcAnaf::MsgToateBatch* batch = pa.msgToateBatch()) {
            batch->add({a.idMesaj, a.indexIncarcare, a.mesajCif, a.mesajDetalii, a.mesajTip, a.mesajData, xml,
                        semnatura, archive});
            return;
        }
        TfProcAnaf::Query* ds = dmCon->dsAnafEfactMsgToate;
        // the statement reads no rows, only the columns: read again only when the
        // connection was opened anew (another database, perhaps), or when a row
        // was left half-appended
        if (!ds->isOpen() || ds->isStale() || ds->state() != TfProcAnaf::Query::State::Browse) {
            ds->close();
            ds->open();
        }
        ds->append();
        ds->setValue("msg_data_creare", a.mesajData);
        ds->setValue("msg_id", a.idMesaj);
        ds->setValue("msg_cif", a.mesajCif);
        ds->setValue("msg_index_incarcare", a.indexIncarcare);
        ds->setValue("msg_detalii", a.mesajDetalii);
        ds->setValue("msg_tip", a.mesajTip);
        ds->setValue("msg_factura_xml", xml);
        ds->setValue("msg_semnatura_xml", semnatura);
        ds->setValue("msg_zip", archive);
        setMsgInsParams(a, xml, semnatura, archive);
        try {
            // another operator's retrieval may hold the same message, uncommitted
            const nax::db::Patience patience(ds->connection());
            ds->post();
        } catch (const nax::db::DbError& e) {
            // already stored, or refused otherwise: the caller reads errLaINS
            ds->cancel();
            *errLaINS = e.message();
            return;
        }
        ds->discardRows();  // the posted row, archive included, is not kept
        try {
            const nax::db::Patience patience(dmCon->o_anaf_e_fact_msg_ins->connection());
            dmCon->o_anaf_e_fact_msg_ins->execute();
        } catch (const nax::db::DbError&) {
            // the stored message stays; the retrieval goes on with the next one
        }
        return;
    }

    // Furn: the received invoice, without its signature
    if (!a.daNuScrieInNAX) return;
    TfProcAnaf::Query* ds = dmCon->dsAnafEFactFurnMsg;
    if (!ds->isOpen()) ds->open();
    ds->append();
    ds->setValue("msg_data_creare", a.mesajData);
    ds->setValue("msg_id", a.idMesaj);
    ds->setValue("msg_cif", a.mesajCif);
    ds->setValue("msg_index_incarcare", a.indexIncarcare);
    ds->setValue("msg_detalii", a.mesajDetalii);
    ds->setValue("msg_tip", a.mesajTip);
    ds->setValue("msg_xml", xml);
    ds->setValue("msg_zip", archive);
    try {
        const nax::db::Patience patience(ds->connection());
        ds->post();
    } catch (const nax::db::DbError& e) {
        ds->cancel();
        *errLaINS = e.message();
    }
}

const char* kSqlInsMsgToate =
    "insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_cif, msg_index_incarcare, msg_detalii, "
    "msg_tip, msg_factura_xml, msg_semnatura_xml, msg_zip) values (:msg_data_creare, :msg_id, :msg_cif, "
    ":msg_index_incarcare, :msg_detalii, :msg_tip, :msg_factura_xml, :msg_semnatura_xml, :msg_zip)";

// A message list of the e-invoice service: with the operator's token on the
// token host, or (token null) on the certificate host with the query written
// into the address as it stands; the answer's text is kept whole on 200 (with
// its reason phrase) and quoted by its start for any other status.
void getList(TfProcAnaf& pa, const QString* token, const QString& resource,
             const QList<std::pair<QString, QString>>& query, int& statusCode, QString& statusText,
             QString& content)
{
    TfProcAnaf::Response r;
    if (!token) {
        QStringList pairs;
        for (const auto& [name, value] : query)
            pairs << nax::http::encodeComponent(name) + "=" + nax::http::encodeComponent(value);
        pa.NetHTTPClient1->userAgent.clear();
        pa.NetHTTPClient1->contentType.clear();
        r = pa.NetHTTPClient1->get(TfProcAnaf::HostCert() + resource + "?" + pairs.join(u'&'));
    } else {
        pa.RESTClientAnaf->baseUrl = TfProcAnaf::HostToken();
        TfProcAnaf::RestRequest req;
        req.method = "GET";
        req.accept = QStringLiteral("application/json");
        req.resource = resource;
        req.clearParams();
        TfProcAnaf::AddBearer(req, *token);
        for (const auto& [name, value] : query) req.addQuery(name, value);
        r = TfProcAnaf::Execute(pa.RESTClientAnaf, req,
                                resource.endsWith(QLatin1String("/listaMesajePaginatieFactura")) ? QStringLiteral("GetListaMesajeCuPagApi")
                                                                               : QStringLiteral("GetListaMesajeApi"));
        pa.TokenAnswered(r.statusCode);
    }
    statusCode = r.statusCode;
    const QString text = token ? r.text() : r.utf8Text();
    if (statusCode == 200) {
        statusText = r.statusText;
        content = text;
        return;
    }
    // A refusal's text is the authority's reason (400 "eroare", a 5xx page):
    // its start, masked, as every answer is quoted in the log and the boxes.
    content = TfProcAnaf::AnswerStart(text);
}

}  // namespace

// ---------------------------------------------------------------- stored messages, together

namespace {

QVariantHash rowOf(const TfProcAnaf::MsgToateBatch::Message& m)
{
    return {{"msg_data_creare", m.mesajDataCreare}, {"msg_id", m.idMesaj}, {"msg_cif", m.mesajCif},
            {"msg_index_incarcare", m.indexIncarcare}, {"msg_detalii", m.mesajDetalii}, {"msg_tip", m.mesajTip},
            {"msg_factura_xml", m.xml}, {"msg_semnatura_xml", m.semnatura}, {"msg_zip", m.zip}};
}

QVariantHash callOf(const TfProcAnaf::MsgToateBatch::Message& m)
{
    return {{"pidmesaj", m.idMesaj}, {"pindexincarcare", m.indexIncarcare}, {"pmesaj", m.xml},
            {"pmesajdetalii", m.mesajDetalii}, {"pmesajtip", m.mesajTip}, {"pmesajsemnatura", m.semnatura},
            {"pmesajdata", m.mesajDataCreare}, {"pmesajzip", m.zip}};
}

}  // namespace

TfProcAnaf::MsgToateBatch::MsgToateBatch(TfProcAnaf& pa, nax::db::Stream* streamTo)
    : m_pa(pa),
      m_outer(pa.m_msgToateBatch),
      m_ins(dmCon->conNax, QString::fromLatin1(kSqlInsMsgToate)),
      m_stream(streamTo)
{
    m_pa.m_msgToateBatch = this;
}

TfProcAnaf::MsgToateBatch::~MsgToateBatch() { m_pa.m_msgToateBatch = m_outer; }

void TfProcAnaf::MsgToateBatch::add(Message m)
{
    m_bytes += m.zip.size() + 2 * (m.xml.size() + m.semnatura.size());
    // the insert and the call in the order the transaction of store() makes
    // them for each message; a message's call reads only the upload records
    if (m_stream) {
        m_stream->send(m_ins, rowOf(m));
        m_stream->send(*dmCon->o_anaf_e_fact_msg_ins, callOf(m));
        if (m_each)
            m_stream->send(*m_each, {{QStringLiteral("msg_data_creare"), m.mesajDataCreare},
                                     {QStringLiteral("msg_id"), m.idMesaj}});
    }
    m_messages.append(std::move(m));
}

namespace {

// Which of these messages (data_creare, id) the table holds now, committed,
// and whether one of this run's transactions (their ids, an array) wrote
// them: the database says whether it committed, and one that committed wrote
// every message it was given, all or nothing. Asked by the id, not read from
// the row's xmin, which another operator's follow-up statement changes when
// it fills the columns derived from the invoice.
const char* kSqlStored =
    "select t.msg_data_creare, t.msg_id, exists (select 1 from unnest(cast(:own as xid8[])) x "
    "where pg_xact_status(x) = 'committed') from anaf_e_fact_msg_toate t join json_to_recordset(:keys::json) "
    "as k(d text, i text) on t.msg_data_creare = k.d and t.msg_id = k.i";

QString keyOf(const QString& dataCreare, const QString& id) { return dataCreare + QChar(0x1f) + id; }

struct Found {
    QSet<QString> stored;  // keys found
    QSet<QString> own;     // ... of them, written by one of this run's transactions
};

// The messages[at] found stored; throws DbError as the read does.
Found storedOf(nax::db::Connection* con, const QList<TfProcAnaf::MsgToateBatch::Message>& messages,
               const QList<int>& at, const QStringList& transactions)
{
    Found out;
    if (at.isEmpty()) return out;
    QJsonArray keys;
    for (int i : at) keys.append(QJsonObject{{"d", messages[i].mesajDataCreare}, {"i", messages[i].idMesaj}});
    QStringList own;
    for (const QString& t : transactions)
        if (!t.isEmpty()) own << t;
    nax::db::Query q(con, QString::fromLatin1(kSqlStored));
    q.setParam(QStringLiteral("keys"), QString::fromUtf8(QJsonDocument(keys).toJson(QJsonDocument::Compact)));
    q.setParam(QStringLiteral("own"), "{" + own.join(u',') + "}");
    q.open();
    for (int r = 0; r < q.rowCount(); ++r) {
        const QString k = keyOf(q.value(r, 0).toString(), q.value(r, 1).toString());
        out.stored.insert(k);
        if (q.value(r, 2).toBool()) out.own.insert(k);
    }
    return out;
}

}  // namespace

QList<TfProcAnaf::MsgToateBatch::Outcome> TfProcAnaf::MsgToateBatch::store()
{
    const QList<Message> messages = std::exchange(m_messages, {});
    m_bytes = 0;
    QList<Outcome> out(messages.size());
    auto allTaken = [](const QStringList& errors) {
        return std::all_of(errors.cbegin(), errors.cend(), [](const QString& e) { return e.isEmpty(); });
    };
    // What went on the way is ended first: committed, or undone when refused.
    // Its end may wait on another session's uncommitted rows of the same
    // messages (the stream's session is patient).
    enum { Unsent, Committed, Undone, Unknown } streamed = Unsent;
    if (m_stream && m_stream->size() > 0) {
        try {
            streamed = allTaken(m_stream->finish()) ? Committed : Undone;
        } catch (const nax::db::DbError&) {
            // its session failed: before its commit, or after it before its answer was read
            streamed = Unknown;
        }
    }
    if (messages.isEmpty() || streamed == Committed) return out;

    nax::db::Connection* con = dmCon->conNax;
    // the writes below may wait on another session's rows of the same messages
    const nax::db::Patience patience(con);
    const auto key = [&](int i) { return keyOf(messages[i].mesajDataCreare, messages[i].idMesaj); };
    QList<int> all;
    for (int i = 0; i < messages.size(); ++i) all << i;

    // What is there already is not written again. Read here it is committed:
    // by the stream's own transaction when its session failed after its
    // commit (then every one of them), else by another session (another
    // operator), also when its session failed while it waited on those rows.
    const QString streamTransaction = streamed == Unsent ? QString() : m_stream->transactionId();
    Found found;
    if (streamed != Unsent) {
        try {
            found = storedOf(con, messages, all, {streamTransaction});
        } catch (const nax::db::DbError&) {
            // unknown: written as before, a message stored meanwhile refused as a duplicate
        }
    }
    QList<int> missing;
    for (int i : all) {
        if (found.own.contains(key(i))) continue;
        if (found.stored.contains(key(i)))
            out[i].kind = Outcome::StoredElsewhere;
        else
            missing << i;
    }
    if (missing.isEmpty()) return out;

    QList<QVariantHash> rows, calls;
    for (int i : missing) {
        rows.append(rowOf(messages[i]));
        calls.append(callOf(messages[i]));
    }
    Query* fn = dmCon->o_anaf_e_fact_msg_ins;

    // The usual page, where the database takes every row and every call: one
    // transaction. Anything refused undoes it, and the page is written again
    // with each row and each call committed by itself, which tells every
    // message's own outcome. A stream refused with nothing found stored has
    // a refusal of its own: straight to the latter.
    bool together = false;
    QString togetherTransaction;  // its commit may be lost with the session, as the stream's
    if (streamed != Undone || !found.stored.isEmpty()) {
        try {
            togetherTransaction = con->beginTransaction();
            together = allTaken(m_ins.executeEach(rows)) && allTaken(fn->executeEach(calls));
            con->execSimple(together ? QStringLiteral("commit") : QStringLiteral("rollback"));
        } catch (const nax::db::DbError&) {
            together = false;
            try {
                if (con->connected()) con->execSimple(QStringLiteral("rollback"));
            } catch (const nax::db::DbError&) {
            }
        }
    }
    if (together) return out;

    QStringList errors;
    try {
        errors = m_ins.executeEach(rows);
    } catch (const nax::db::DbError& e) {
        // the connection failed: every message counts as refused, and the next
        // retrieval offers again those that did not reach the table
        for (int i : missing) out[i] = {Outcome::Refused, e.message()};
        return out;
    }

    // A refused one that is there now was stored by another session
    // meanwhile (the write waited for it, then found it a duplicate), unless
    // this run's transaction of the page committed before its session was lost.
    QList<int> refused;
    for (int k = 0; k < missing.size(); ++k)
        if (!errors.value(k).isEmpty()) refused << missing[k];
    Found meanwhile;
    try {
        meanwhile = storedOf(con, messages, refused, {streamTransaction, togetherTransaction});
    } catch (const nax::db::DbError&) {
    }
    for (int k = 0; k < missing.size(); ++k) {
        const int i = missing[k];
        if (errors.value(k).isEmpty() || meanwhile.own.contains(key(i))) continue;
        out[i] = meanwhile.stored.contains(key(i)) ? Outcome{Outcome::StoredElsewhere, QString()}
                                                   : Outcome{Outcome::Refused, errors.value(k)};
    }

    // o_anaf_e_fact_msg_ins for the messages taken, in a second round trip;
    // its failures leave the stored messages as they are
    QList<QVariantHash> taken;
    for (int k = 0; k < missing.size(); ++k)
        if (errors.value(k).isEmpty()) taken.append(calls[k]);
    try {
        fn->executeEach(taken);
    } catch (const nax::db::DbError&) {
    }
    return out;
}

// ---------------------------------------------------------------- lists

void TfProcAnaf::GetListaMesaje(const QString& urlMod, const QString& nrZile, const QString& cif, int& statusCode,
                                QString& statusText, QString& content)
{
    statusText.clear();
    content.clear();
    getList(*this, nullptr, "/" + urlMod + "/FCTEL/rest/listaMesajeFactura", {{"zile", nrZile}, {"cif", cif}},
            statusCode, statusText, content);
}

void TfProcAnaf::GetListaMesajeApi(const QString& urlMod, const QString& nrZile, const QString& cif,
                                   int& statusCode, QString& statusText, QString& content)
{
    statusText.clear();
    content.clear();
    const QString token = GetUserAccessToken(dmCon->glUser, kEFact);
    getList(*this, &token, "/" + urlMod + "/FCTEL/rest/listaMesajeFactura", {{"zile", nrZile}, {"cif", cif}},
            statusCode, statusText, content);
}

void TfProcAnaf::GetListaMesajeCuPag(const QString& urlMod, const QDateTime& startTime, const QDateTime& endTime,
                                     const QString& cif, const QString& nrPag, int& statusCode,
                                     QString& statusText, QString& content)
{
    statusText.clear();
    content.clear();
    const QString op = QStringLiteral("GetListaMesajeCuPag");
    const QString start = AnafEpochMs(startTime, op);
    const QString end = AnafEpochMs(endTime, op);
    getList(*this, nullptr, "/" + urlMod + "/FCTEL/rest/listaMesajePaginatieFactura",
            {{"startTime", start}, {"endTime", end}, {"cif", cif}, {"pagina", nrPag}}, statusCode, statusText,
            content);
}

void TfProcAnaf::GetListaMesajeCuPagApi(const QString& urlMod, const QDateTime& startTime,
                                        const QDateTime& endTime, const QString& cif, const QString& nrPag,
                                        int& statusCode, QString& statusText, QString& content)
{
    statusText.clear();
    content.clear();
    const QString op = QStringLiteral("GetListaMesajeCuPagApi");
    const QString token = GetUserAccessToken(dmCon->glUser, kEFact);
    const QString start = AnafEpochMs(startTime, op);
    const QString end = AnafEpochMs(endTime, op);
    getList(*this, &token, "/" + urlMod + "/FCTEL/rest/listaMesajePaginatieFactura",
            {{"startTime", start}, {"endTime", end}, {"cif", cif}, {"pagina", nrPag}}, statusCode, statusText,
            content);
}

// ---------------------------------------------------------------- list answer -> table

void TfProcAnaf::ListaMesajeToDs(const QString& strListaMesaje, const QString& pClientFurn, MsgListTable& ds)
{
    const QString op = QStringLiteral("ListaMesajeToDs");
    JReader reader(strListaMesaje, op);
    const JVal doc = reader.document();
    if (doc.kind != JVal::Object) throw AnafError("(" + op + ") Raspunsul nu este un obiect JSON");

    if (const JVal* eroare = doc.member(QStringLiteral("eroare"))) throw AnafError(textOf(reader, *eroare));

    if (const JVal* errors = doc.member(QStringLiteral("Errors"))) {
        if (errors->kind != JVal::Array) throw AnafError("(" + op + ") \"Errors\" nu este o lista");
        if (!errors->items.isEmpty()) {
            const JVal& first = errors->items.first();
            const JVal* msg = first.kind == JVal::Object ? first.member(QStringLiteral("errorMessage")) : nullptr;
            if (!msg) throw AnafError("(" + op + ") Primul element din \"Errors\" nu are \"errorMessage\"");
            throw AnafError(textOf(reader, *msg));
        }
    }

    const JVal* mesaje = doc.member(QStringLiteral("mesaje"));
    if (!mesaje) throw AnafError("(" + op + ") Raspunsul nu contine \"mesaje\"");
    if (mesaje->kind != JVal::Array) throw AnafError("(" + op + ") \"mesaje\" nu este o lista");

    if (!ds.isOpen()) ds.open();

    static const QStringList kFields = {"data_creare", "cif", "id_solicitare", "detalii", "tip", "id"};
    const QString primita = QStringLiteral("FACTURA PRIMITA");
    const bool toate = pClientFurn == QLatin1String("Toate");
    const bool client = pClientFurn == QLatin1String("Client");
    const bool furn = pClientFurn == QLatin1String("Furn");
    if (!toate && !client && !furn) return;  // any other text adds nothing

    for (int n = 0; n < mesaje->items.size(); ++n) {
        const JVal& m = mesaje->items[n];
        const QString where = QStringLiteral("(%1) Mesajul %2 din \"mesaje\"").arg(op).arg(n + 1);
        if (m.kind != JVal::Object) throw AnafError(where + " nu este un obiect JSON");
        if (!toate) {
            const JVal* tip = m.member(QStringLiteral("tip"));
            if (!tip) throw AnafError(where + " nu contine \"tip\"");
            const bool isPrimita = textOf(reader, *tip) == primita;
            if (client == isPrimita) continue;
        }
        ds.append();
        try {
            for (const QString& f : kFields) {
                const JVal* v = m.member(f);
                if (!v) throw AnafError(where + " nu contine \"" + f + "\"");
                ds.setValue(f, textOf(reader, *v));
            }
            ds.post();
        } catch (...) {
            ds.cancel();  // the rows posted before stay
            throw;
        }
    }
}

// ---------------------------------------------------------------- time

QString TfProcAnaf::AnafEpochMs(const QDateTime& pTime, const QString& operation)
{
    qint64 ms = 0;
    if (pTime.timeSpec() == Qt::LocalTime) {
        // date() and time() keep the wall clock even for a time Qt finds invalid
        const QDate d = pTime.date();
        const QTime t = pTime.time();
        if (!d.isValid() || !t.isValid()) throw AnafError("(" + operation + ") Data si ora lipsesc sau sunt invalide");
        const std::optional<qint64> secs = localToEpoch(d, t);
        if (!secs)
            throw AnafError(QStringLiteral("(%1) Ora locala %2 %3 nu exista (trecerea la ora de vara)")
                                .arg(operation, d.toString(Qt::ISODate), t.toString(QStringLiteral("HH:mm:ss"))));
        ms = *secs * 1000 + t.msec();
    } else {
        if (!pTime.isValid()) throw AnafError("(" + operation + ") Data si ora lipsesc sau sunt invalide");
        ms = pTime.toMSecsSinceEpoch();
    }
    // whole seconds, the fraction dropped toward zero
    return QString::number(ms / 1000) + QStringLiteral("000");
}

bool TfProcAnaf::ReadIso8601(const QString& s, QDateTime& result)
{
    int i = 0;
    auto num = [&](int width, int& out) {
        if (i + width > s.size()) return false;
        int v = 0;
        for (int k = 0; k < width; ++k) {
            const QChar c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c.unicode() - '0');
        }
        i += width;
        out = v;
        return true;
    };
    auto lit = [&](QChar c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };

    int y, mo, d, h, mi, sec, ms = 0;
    if (!num(4, y) || !lit('-') || !num(2, mo) || !lit('-') || !num(2, d) || !lit('T') || !num(2, h)
        || !lit(':') || !num(2, mi) || !lit(':') || !num(2, sec))
        return false;
    if (lit('.') || lit(',')) {
        // any number of digits (the time service sends seven), cut to milliseconds
        int digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (digits < 3) ms = ms * 10 + (s[i].unicode() - '0');
            ++digits;
            ++i;
        }
        if (digits == 0) return false;
        for (int k = digits; k < 3; ++k) ms *= 10;
    }
    bool zoned = false;
    int offset = 0;  // seconds ahead of UTC
    if (lit('Z')) {
        zoned = true;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int oh = 0, om = 0;
        if (!num(2, oh)) return false;
        if (i < s.size()) {
            const bool colon = lit(':');
            if (!num(2, om)) return false;
            Q_UNUSED(colon);
        }
        if (oh > 23 || om > 59) return false;
        zoned = true;
        offset = sign * (oh * 3600 + om * 60);
    }
    if (i != s.size()) return false;
    if (!QDate::isValid(y, mo, d) || h > 23 || mi > 59 || sec > 59) return false;

    const QDate date(y, mo, d);
    const QTime time(h, mi, sec, ms);
    if (zoned)
        result = QDateTime(date, time, Qt::UTC).addSecs(-offset);
    else
        result = QDateTime(date, time, Qt::LocalTime);
    return true;
}

void TfProcAnaf::GetDateTime_Timeapi(QDateTime& pDateTime)
{
    pDateTime = readTimeService(*this, HostTime() + "/api/Time/current/zone?timeZone=Europe/Bucharest",
                                QStringLiteral("dateTime"), QStringLiteral("GetDateTime_Timeapi"));
}

void TfProcAnaf::GetDateTime_Worldtimeapi(QDateTime& pDateTime)
{
    pDateTime = readTimeService(*this, HostTime2() + "/api/timezone/Europe/Bucharest", QStringLiteral("datetime"),
                                QStringLiteral("GetDateTime_Worldtimeapi"));
    nax::ui::dialogs().message(this, "worldtimeapi = " + nax::shortDate(pDateTime.date()) + " "
                                         + pDateTime.time().toString(QStringLiteral("HH:mm:ss")));
}

// ---------------------------------------------------------------- downloads

void TfProcAnaf::GetMesaj(const QString& urlMod, const QString& idMesaj, const QString& indexIncarcare,
                          const QString& mesajDetalii, const QString& mesajTip, const QString& mesajData,
                          const QString& numeFisier, int& statusCode, QString& statusText)
{
    download(*this, Pair::Mesaj, false,
             {urlMod, idMesaj, indexIncarcare, QString(), mesajDetalii, mesajTip, mesajData, numeFisier},
             statusCode, statusText, nullptr);
}

void TfProcAnaf::GetMesajApi(const QString& urlMod, const QString& idMesaj, const QString& indexIncarcare,
                             const QString& mesajDetalii, const QString& mesajTip, const QString& mesajData,
                             const QString& numeFisier, int& statusCode, QString& statusText)
{
    download(*this, Pair::Mesaj, true,
             {urlMod, idMesaj, indexIncarcare, QString(), mesajDetalii, mesajTip, mesajData, numeFisier},
             statusCode, statusText, nullptr);
}

void TfProcAnaf::GetMesajToate(const QString& urlMod, const QString& idMesaj, const QString& indexIncarcare,
                               const QString& mesajCif, const QString& mesajDetalii, const QString& mesajTip,
                               const QString& mesajDataCreare, const QString& numeFisier, int& statusCode,
                               QString& statusText, QString& errLaINS)
{
    download(*this, Pair::Toate, false,
             {urlMod, idMesaj, indexIncarcare, mesajCif, mesajDetalii, mesajTip, mesajDataCreare, numeFisier},
             statusCode, statusText, &errLaINS);
}

void TfProcAnaf::GetMesajToateApi(const QString& urlMod, const QString& idMesaj, const QString& indexIncarcare,
                                  const QString& mesajCif, const QString& mesajDetalii, const QString& mesajTip,
                                  const QString& mesajDataCreare, const QString& numeFisier, int& statusCode,
                                  QString& statusText, QString& errLaINS)
{
    download(*this, Pair::Toate, true,
             {urlMod, idMesaj, indexIncarcare, mesajCif, mesajDetalii, mesajTip, mesajDataCreare, numeFisier},
             statusCode, statusText, &errLaINS);
}

void TfProcAnaf::GetMesajFurn(const QString& urlMod, const QString& idMesaj, const QString& indexIncarcare,
                              const QString& mesajCif, const QString& mesajDetalii, const QString& mesajTip,
                              const QString& mesajDataCreare, const QString& numeFisier, bool daNuScrieInNAX,
                              int& statusCode, QString& statusText, QString& errLaINS)
{
    download(*this, Pair::Furn, false,
             {urlMod, idMesaj, indexIncarcare, mesajCif, mesajDetalii, mesajTip, mesajDataCreare, numeFisier,
              daNuScrieInNAX},
             statusCode, statusText, &errLaINS);
}

void TfProcAnaf::GetMesajFurnApi(const QString& urlMod, const QString& idMesaj, const QString& indexIncarcare,
                                 const QString& mesajCif, const QString& mesajDetalii, const QString& mesajTip,
                                 const QString& mesajDataCreare, const QString& numeFisier, bool daNuScrieInNAX,
                                 int& statusCode, QString& statusText, QString& errLaINS)
{
    download(*this, Pair::Furn, true,
             {urlMod, idMesaj, indexIncarcare, mesajCif, mesajDetalii, mesajTip, mesajDataCreare, numeFisier,
              daNuScrieInNAX},
             statusCode, statusText, &errLaINS);
}
