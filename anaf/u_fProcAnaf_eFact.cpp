// e-Factura: invoice upload, upload state, validation, reply messages and the
// upload record.

#include "u_fProcAnaf.h"

#include "index_journal.h"
#include "u_dmCon.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QXmlStreamReader>

namespace {

// The service name every token-mode call in this file passes to GetUserAccessToken, so all of them
// use the e-invoicing grant.
const QString kEFact = QStringLiteral("eFact");

// Empty text becomes a null QVariant, so the column or parameter gets SQL null instead of an empty
// string: textOrNull("") is null and textOrNull("x") is "x".
QVariant textOrNull(const QString& s) { return s.isEmpty() ? QVariant() : QVariant(s); }

}  // namespace

// The prolog is skipped by hand: a parser costs more to set up than the rest
// of an upload's own work. A document type goes to the parser.
bool nax::anaf::isCreditNote(const QString& xml)
{
    // A view over the text, so the scan that follows takes no copies.
    const QStringView v(xml);
    const qsizetype n = v.size();
    qsizetype i = 0;
    // A leading byte order mark is skipped before the prolog.
    if (i < n && v.at(i) == QChar(0xFEFF)) ++i;
    for (;;) {
        while (i < n && v.at(i).isSpace()) ++i;
        // Anything but '<' after the whitespace means no element can start here, so the text is
        // not taken as a credit note.
        if (i >= n || v.at(i) != u'<') return false;
        if (v.mid(i, 2) == u"<?") {
            // An unterminated processing instruction (indexOf gives -1) ends the scan with false.
            i = v.indexOf(u"?>", i + 2);
            if (i < 0) return false;
            i += 2;
        } else if (v.mid(i, 4) == u"<!--") {
            i = v.indexOf(u"-->", i + 4);
            if (i < 0) return false;
            i += 3;
        } else if (v.mid(i, 2) == u"<!") {
            // A document type declaration is left to the parser; readNextStartElement stops at the
            // root, and name() compares its local name without any prefix.
            QXmlStreamReader r(xml);
            return r.readNextStartElement() && r.name() == QLatin1String("CreditNote");
        } else {
            break;
        }
    }
    // The pre-increment steps over '<'; the name then runs up to whitespace, '>' or '/'.
    qsizetype end = ++i;
    while (end < n && !v.at(end).isSpace() && v.at(end) != u'>' && v.at(end) != u'/') ++end;
    QStringView name = v.mid(i, end - i);
    const qsizetype colon = name.lastIndexOf(u':');
    // Only the local name counts: for "<ubl:CreditNote xmlns:ubl=...>" the name is
    // "ubl:CreditNote", the colon is at 3, and "CreditNote" gives true. The namespace itself is
    // not checked.
    if (colon >= 0) name = name.mid(colon + 1);
    return name == QLatin1String("CreditNote");
}

// ---------------------------------------------------------------- upload

void TfProcAnaf::Upload_eFact(const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                              const QString& pTipDoc, const QString& pNrDoc, bool pExtern, bool pPersJuridica,
                              int& statusCode, QString& statusText, QString& content, const MadeXml* made)
{
    // Certificate mode: RESTClient1 on HostCert, no bearer token.
    upload(false, urlMod, cif, pDataDoc, pTipDoc, pNrDoc, pExtern, pPersJuridica, statusCode, statusText, content,
           made);
}

void TfProcAnaf::Upload_eFactApi(const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                                 const QString& pTipDoc, const QString& pNrDoc, bool pExtern, bool pPersJuridica,
                                 int& statusCode, QString& statusText, QString& content, const MadeXml* made)
{
    // Token mode: RESTClientAnaf on HostToken, with the user's e-invoicing token.
    upload(true, urlMod, cif, pDataDoc, pTipDoc, pNrDoc, pExtern, pPersJuridica, statusCode, statusText, content,
           made);
}

// Builds the request inside one try so any failure before sending drops the upload mark, sends
// once, then sorts the outcome: failures after sending become UploadOutcomeUnknown with the mark
// kept, 4xx answers drop it, and in prod a 200 answer is recorded with its index or refusal.
void TfProcAnaf::upload(bool api, const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                        const QString& pTipDoc, const QString& pNrDoc, bool pExtern, bool pPersJuridica,
                        int& statusCode, QString& statusText, QString& content, const MadeXml* made)
{
    statusText.clear();
    content.clear();
    // Cleared first so UploadedIndex never reports an earlier upload after this one fails.
    m_uploaded = Uploaded{};
    // Cleared so RetryAfterSecs reads only this call's header.
    m_retryAfter.clear();
    const QString op = api ? QStringLiteral("Upload_eFactApi") : QStringLiteral("Upload_eFact");
    // The mark is consumed here whatever happens next; it holds a start only when SetUploadMark
    // named this same document and environment.
    const Mark mark = takeMark(pDataDoc, pTipDoc, pNrDoc, urlMod);
    // Without a start there is no in-progress row to delete. DropUploadMark's error text is not
    // used here.
    const auto dropMark = [&] {
        if (!mark.start.isEmpty()) DropUploadMark(pDataDoc, pTipDoc, pNrDoc, urlMod, mark.start);
    };

    nax::http::RestClient* client = nullptr;
    RestRequest req;
    try {
        QString token;
        // Read inside the try, so a token failure also drops the mark.
        if (api) token = GetUserAccessToken(dmCon->glUser, kEFact);

        // A refusal carried with a made XML is raised as a DbError and reaches the catch below
        // like any other failure before sending.
        if (made && !made->refusal.isEmpty()) throw nax::db::DbError(made->refusal);
        const QString xml = made ? made->xml : Gen_xml_eFactura(pDataDoc, pTipDoc, pNrDoc);
        // the path of the partner's kind the XML was made with
        if (made) pPersJuridica = made->persJuridica;

        // Both modes reach the same address: with urlMod "prod" and a legal person the path ends
        // "/prod/FCTEL/rest/upload", and with a private person it ends in uploadb2c. The
        // certificate client carries the environment in its base URL, and the token client carries
        // it in the resource.
        if (api) {
            client = RESTClientAnaf;
            client->baseUrl = HostToken();
            req.resource = "/" + urlMod + (pPersJuridica ? "/FCTEL/rest/upload" : "/FCTEL/rest/uploadb2c");
        } else {
            client = RESTClient1;
            client->baseUrl = HostCert() + "/" + urlMod + "/FCTEL/rest";
            req.resource = pPersJuridica ? QStringLiteral("upload") : QStringLiteral("uploadb2c");
        }
        req.method = "POST";
        req.accept = QStringLiteral("application/xml");
        req.clearParams();
        if (api) AddBearer(req, token);
        // The standard follows the XML's root element, not pTipDoc.
        req.addQuery("standard", nax::anaf::isCreditNote(xml) ? QStringLiteral("CN") : QStringLiteral("UBL"));
        req.addQuery("cif", cif);
        // extern=DA is sent only for pExtern; otherwise the parameter is absent.
        if (pExtern) req.addQuery("extern", "DA");
        req.clearBody();
        req.setBody(xml.toUtf8(), QStringLiteral("application/xml"));
    } catch (...) {
        dropMark();  // nothing went out
        throw;
    }

    Response r;
    try {
        r = Execute(client, req, op);
    } catch (const nax::http::TransportError& e) {
        // The request never left, so the authority holds nothing: the mark goes and the transport
        // error passes on unchanged.
        if (!e.requestSent()) {
            dropMark();
            throw;
        }
        // The request may have arrived, so the mark stays and the caller learns that the outcome
        // is unknown.
        throw nax::anaf::UploadOutcomeUnknown(e.message());
    } catch (const AnafError& e) {  // a status of 500 or above
        // As with a sent request, the mark is kept.
        throw nax::anaf::UploadOutcomeUnknown(e.message());
    } catch (const nax::db::DbError& e) {
        // the token read again after a 401: the authority took nothing
        if (mark.start.isEmpty()) throw;
        // An empty result means the mark was removed. Otherwise the error carries the notice that
        // the mark remains, so the next sending asks the operator.
        const QString kept = DropUploadMark(pDataDoc, pTipDoc, pNrDoc, urlMod, mark.start);
        if (kept.isEmpty()) throw;
        throw nax::db::DbError(e.message() + UploadMarkKeptText(pNrDoc, kept));
    }
    SetResult(r, statusCode, statusText, content);
    // Kept for RetryAfterSecs, for a 429 in either mode.
    m_retryAfter = r.header("Retry-After");
    if (api) TokenAnswered(statusCode);
    // the authority took nothing
    if (statusCode >= 400 && statusCode < 500) dropMark();

    // Runs only after a 4xx mark has already been dropped, so nothing it does can leave a mark
    // behind for a refused call.
    if (api) Check403429(QStringLiteral("Upload_eFactApi"), statusCode);
    // Outside prod nothing is recorded. A 200 drops the mark because no record will replace it.
    if (!IsProd(urlMod)) {
        if (statusCode == 200) dropMark();
        return;
    }

    if (statusCode == 200) {
        nax::anaf::XmlAnswer a;
        try {
            // The invoice may already be with the authority, so an unreadable answer counts as an
            // unknown outcome, not a plain error.
            a = ReadXmlAnswer(content, op);
        } catch (const AnafError& e) {
            throw nax::anaf::UploadOutcomeUnknown(e.message());
        }
        const QString index = a.rootAttr("index_incarcare");
        // a maintenance page, or any answer that neither gives an index nor refuses
        if (index.isEmpty() && !a.hasChild(QStringLiteral("Errors")))
            throw nax::anaf::UploadOutcomeUnknown(
                "(" + op + ") Raspunsul ANAF nu este un raspuns la incarcare (nici index_incarcare, nici Errors): "
                + AnswerStart(content) + ".");
        // The same call records both an accepted upload (with an index) and a refusal (Errors
        // only, an empty index stored as null).
        recordAccepted(mark, pDataDoc, pTipDoc, pNrDoc, a.rootAttr("dateResponse"), index,
                       a.childAttr("Errors", "errorMessage"));
    } else if (statusCode != 429) {  // the call limit: nothing was done, nothing to record
        // No mark is passed, so the statement's delete matches no row and the mark stays. The HTTP
        // status and text are stored as the upload error.
        Anaf_eFact_upsert(pDataDoc, pTipDoc, pNrDoc, QString(), QString(),
                          "errHttpAnaf: StatusCode=" + QString::number(statusCode) + ", StatusText=" + statusText
                              + ", content=" + content);
    }
}

// Writes the accepted answer and the mark's removal together. On a database error it reconnects
// and tries once more. If that also fails and there is an index, the index is kept on disk for
// RecordKeptIndexes, and UploadNotRecorded is thrown.
void TfProcAnaf::recordAccepted(const Mark& mark, const QDate& pDataDoc, const QString& pTipDoc,
                                const QString& pNrDoc, const QString& dataIncarcare, const QString& index,
                                const QString& errors)
{
    const auto record = [&] {
        const QVariant stored = upsertUpload(pDataDoc, pTipDoc, pNrDoc, dataIncarcare, index, errors, mark);
        // The index stored is the one the statement returned, so UploadedIndex reports what the
        // row holds.
        m_uploaded = Uploaded{true, pDataDoc, pTipDoc, pNrDoc, stored.toString()};
    };
    try {
        record();
        return;
    } catch (const nax::db::DbError&) {
        // The authority holds the invoice now; without its index in the record
        // it would be sent again. The session may have dropped during the
        // upload: once more on a fresh connection.
    }
    try {
        dmCon->conNax->disconnect();
        dmCon->conNax->connect();
        record();
    } catch (const nax::db::DbError& e) {
        // A refusal has no index to lose, so its database error passes on as it is.
        if (index.isEmpty()) throw;
        // kept on disk until a later action writes it
        nax::anaf::KeptIndex k;
        // Server, port and database tie the kept entry to this database; RecordKeptIndexes passes
        // the same three to writeKeptIndexes.
        k.server = dmCon->conNax->server;
        k.port = dmCon->conNax->port;
        k.database = dmCon->conNax->database;
        k.dataDoc = pDataDoc;
        k.tipDoc = pTipDoc;
        k.nrDoc = pNrDoc;
        k.dataIncarcare = dataIncarcare;
        k.index = index;
        // The start lets the later write delete the same in-progress row.
        k.markStart = mark.start;
        // keepIndex's text goes into the exception next to the database error.
        const QString notKept = nax::anaf::keepIndex(k);
        throw nax::anaf::UploadNotRecorded(pNrDoc, index, e.message(), notKept);
    }
}

TfProcAnaf::Mark TfProcAnaf::takeMark(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                                      const QString& urlMod)
{
    // m_mark is cleared on every call, so one SetUploadMark serves one upload at most.
    Mark m = m_mark;
    m_mark = Mark();
    // Every part must match: a mark for document "F1" on "prod" is dropped and yields an empty
    // mark for an upload of "F1" on "test".
    if (m.dataDoc != pDataDoc || m.tipDoc != pTipDoc || m.nrDoc != pNrDoc || m.mediu != urlMod) return Mark();
    return m;
}

void TfProcAnaf::SetUploadMark(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                               const QString& urlMod, const QString& start)
{
    // The mark is stored for the next upload; start is the data_start of its in-progress row.
    m_mark = Mark{pDataDoc, pTipDoc, pNrDoc, urlMod, start};
}

QString TfProcAnaf::DropUploadMark(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                                   const QString& urlMod, const QString& start)
{
    // The row is removed only when all five values match, so another sending's mark for the same
    // document stays.
    try {
        Query q(dmCon->conNax,
                QStringLiteral("delete from anaf_e_fact_in_curs where data_doc = :d and tip_doc = :t and "
                               "nr_doc = :n and mediu = :m and data_start = :s"));
        q.setParam("d", pDataDoc);
        q.setParam("t", pTipDoc);
        q.setParam("n", pNrDoc);
        q.setParam("m", urlMod);
        q.setParam("s", start);
        q.execute();
    } catch (const std::exception& e) {
        // the mark stays: the document waits for an operator's word
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Appended to the error of a sending the authority did not take, when its mark could not be
// removed.
QString TfProcAnaf::UploadMarkKeptText(const QString& nrDoc, const QString& why)
{
    return QStringLiteral(" Marcajul transmiterii facturii %1 ramane, desi ANAF nu a preluat factura: nu a putut fi "
                          "sters (%2). La urmatoarea transmitere veti fi intrebat daca o transmiteti.")
        .arg(nrDoc, why);
}

// Writes indexes kept on disk for this database. Each entry deletes its prod mark and upserts the
// record. An existing row is changed only if that mark was just deleted, the row has no index yet,
// or it already holds the same index.
int TfProcAnaf::RecordKeptIndexes(QString* setAside)
{
    nax::db::Connection* c = dmCon->conNax;
    // The environment is fixed to 'prod' because recordAccepted, the only place entries are kept,
    // runs only for prod.
    Query q(c,
            QStringLiteral(
                "with gata as (delete from anaf_e_fact_in_curs where data_doc = :d and tip_doc = :t and nr_doc = :n "
                "and mediu = 'prod' and data_start = :s returning 1) "
                "insert into anaf_e_fact (data_doc, tip_doc, nr_doc, data_incarcare, index_incarcare, err_incarcare) "
                "values (:d, :t, :n, :di, :idx, null) on conflict (data_doc, tip_doc, nr_doc) do update set "
                "data_incarcare = excluded.data_incarcare, index_incarcare = excluded.index_incarcare, "
                "err_incarcare = null "
                // a later upload the operator chose to make, already recorded, stands
                "where exists (select 1 from gata) or anaf_e_fact.index_incarcare is null "
                "or anaf_e_fact.index_incarcare = excluded.index_incarcare"));
    return nax::anaf::writeKeptIndexes(c->server, c->port, c->database, [&](const nax::anaf::KeptIndex& e) {
        try {
            q.setParam("d", e.dataDoc);
            q.setParam("t", e.tipDoc);
            q.setParam("n", e.nrDoc);
            // An entry with no start binds null, and data_start = null matches no row, so gata is
            // empty and only the other two conditions can allow an update.
            q.setParam("s", e.markStart.isEmpty() ? QVariant() : QVariant(e.markStart));
            q.setParam("di", textOrNull(e.dataIncarcare));
            q.setParam("idx", e.index);
            q.execute();
            return true;
        } catch (const nax::db::DbError&) {
            // A false tells writeKeptIndexes that this entry was not written.
            return false;  // kept for the next time
        }
    }, setAside);
}

int TfProcAnaf::RetryAfterSecs() const
{
    // The header holds either a delay in seconds or an HTTP date.
    const QByteArray header = m_retryAfter.trimmed();
    bool isNumber = false;
    qint64 secs = header.toLongLong(&isNumber);
    if (!isNumber) {
        const QDateTime at = QDateTime::fromString(QString::fromLatin1(header), Qt::RFC2822Date);
        // If the header parses as neither, the delay is 60. A date gives the seconds from now, so
        // a past date goes negative.
        secs = at.isValid() ? QDateTime::currentDateTimeUtc().secsTo(at) : 60;
    }
    // The result is bounded to 1..600: "120" gives 120, "0" gives 1, "3600" gives 600, and an
    // empty or unreadable header gives 60.
    return int(qBound(qint64(1), secs, qint64(600)));
}

QString TfProcAnaf::CallLimitLine(const QString& nrDoc, int secs, bool walkWaits)
{
    // walkWaits picks between the text that promises a wait and retry and the one that only tells
    // the operator when to retry.
    return QStringLiteral("nrFact=") + nrDoc
           + QStringLiteral(", ANAF a refuzat apelul: limita de apeluri pe minut a fost atinsa (429). ")
           + (walkWaits ? QStringLiteral("Se asteapta %1 secunde, apoi se reia factura.").arg(secs)
                        : QStringLiteral("Nu s-a facut nimic; reluati peste %1 secunde.").arg(secs));
}

// ---------------------------------------------------------------- upload record

void TfProcAnaf::Anaf_eFact_upsert(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                                   const QString& pDataIncarcare, const QString& pIndexIncarcare,
                                   const QString& pErrIncarcare)
{
    // The mark defaults to empty, so pMediu and pStart are null and no in-progress row is deleted.
    upsertUpload(pDataDoc, pTipDoc, pNrDoc, pDataIncarcare, pIndexIncarcare, pErrIncarcare);
}

bool TfProcAnaf::UploadedIndex(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                               QString& index) const
{
    // True only for the document the last upload on this object recorded. The index may be empty
    // when that answer was a refusal.
    if (!m_uploaded.valid || m_uploaded.dataDoc != pDataDoc || m_uploaded.tipDoc != pTipDoc
        || m_uploaded.nrDoc != pNrDoc)
        return false;
    index = m_uploaded.index;
    return true;
}

QVariant TfProcAnaf::upsertUpload(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                                  const QString& pDataIncarcare, const QString& pIndexIncarcare,
                                  const QString& pErrIncarcare, const Mark& mark)
{
    dmCon->dsAnaf_eFact->close();
    // One statement by the document key, touching only the three upload
    // columns: no duplicate row when two sendings meet, and stare/data_stare
    // keep whatever they hold.
    if (!m_upsertUpload || m_upsertUpload->connection() != dmCon->conNax) {
        delete m_upsertUpload;
        // the upload's mark goes in the same statement (none when pStart is null)
        m_upsertUpload = new Query(
            dmCon->conNax,
            "with gata as (delete from anaf_e_fact_in_curs where data_doc = :pDataDoc and tip_doc = :pTipDoc "
            "and nr_doc = :pNrDoc and mediu = :pMediu and data_start = :pStart) "
            "insert into anaf_e_fact (data_doc, tip_doc, nr_doc, data_incarcare, index_incarcare, err_incarcare) "
            "values (:pDataDoc, :pTipDoc, :pNrDoc, :pDataIncarcare, :pIndexIncarcare, :pErrIncarcare) "
            "on conflict (data_doc, tip_doc, nr_doc) do update set "
            "data_incarcare = excluded.data_incarcare, index_incarcare = excluded.index_incarcare, "
            "err_incarcare = excluded.err_incarcare returning index_incarcare",
            this);
    }
    Query& q = *m_upsertUpload;
    q.setParam("pDataDoc", pDataDoc);
    q.setParam("pTipDoc", pTipDoc);
    q.setParam("pNrDoc", pNrDoc);
    q.setParam("pDataIncarcare", textOrNull(pDataIncarcare));
    q.setParam("pIndexIncarcare", textOrNull(pIndexIncarcare));
    q.setParam("pErrIncarcare", textOrNull(pErrIncarcare));
    // With an empty mark both values are null, so the delete in gata matches no row.
    q.setParam("pMediu", textOrNull(mark.mediu));
    q.setParam("pStart", textOrNull(mark.start));
    q.execute();
    // The index_incarcare returned by the insert or update, null for a refusal.
    return q.outValue();
}

// ---------------------------------------------------------------- state

void TfProcAnaf::GetStare_eFact(const QString& urlMod, const QDate& pDataDoc, const QString& pTipDoc,
                                const QString& pNrDoc, int& statusCode, QString& statusText, QString& content)
{
    getStare(false, urlMod, pDataDoc, pTipDoc, pNrDoc, statusCode, statusText, content);
}

void TfProcAnaf::GetStare_eFactApi(const QString& urlMod, const QDate& pDataDoc, const QString& pTipDoc,
                                   const QString& pNrDoc, int& statusCode, QString& statusText, QString& content)
{
    getStare(true, urlMod, pDataDoc, pTipDoc, pNrDoc, statusCode, statusText, content);
}

void TfProcAnaf::getStare(bool api, const QString& urlMod, const QDate& pDataDoc, const QString& pTipDoc,
                          const QString& pNrDoc, int& statusCode, QString& statusText, QString& content)
{
    statusText.clear();
    content.clear();
    m_retryAfter.clear();
    // These three notes are cleared so the caller reads only what this call left.
    m_stareNotStored.clear();
    m_stareRefusalStored.clear();
    m_stareRefusalReplaced.clear();
    const QString op = api ? QStringLiteral("GetStare_eFactApi") : QStringLiteral("GetStare_eFact");
    QString token;
    if (api) token = GetUserAccessToken(dmCon->glUser, kEFact);

    // The record is opened by the document key and kept open: its index feeds the query, and the
    // same row is edited at the end.
    Query* ds = dmCon->dsAnaf_eFact;
    ds->close();
    ds->setParam("pDataDoc", pDataDoc);
    ds->setParam("pTipDoc", pTipDoc);
    ds->setParam("pNrDoc", pNrDoc);
    ds->open();
    if (ds->isEmpty()) throw AnafError("(" + op + ") Factura netransmisa la ANAF. ");
    if (ds->isNull("index_incarcare")) throw AnafError("(" + op + ") IndexIncarcare este necompletat.");
    const QString index = ds->asString("index_incarcare");

    if (api) {
        RESTClientAnaf->baseUrl = HostToken();
        // One request object per call.
        RestRequest req;  // fresh: no body, no content type of an earlier call
        req.resource = "/" + urlMod + "/FCTEL/rest/stareMesaj";
        req.method = "GET";
        req.accept = QStringLiteral("application/xml");
        req.clearParams();
        AddBearer(req, token);
        req.addQuery("id_incarcare", index);
        const Response r = Execute(RESTClientAnaf, req, op);
        SetResult(r, statusCode, statusText, content);
        m_retryAfter = r.header("Retry-After");
        TokenAnswered(statusCode);
        Check403429(op, statusCode);
    } else {
        // NetHTTPClient1 is shared, and other calls set a content type on it (GetInfAnaf sets
        // JSON, validation sets text/plain), so a GET must not carry one.
        NetHTTPClient1->userAgent.clear();
        NetHTTPClient1->contentType.clear();
        const Response r =
            NetHTTPClient1->get(HostCert() + "/" + urlMod + "/FCTEL/rest/stareMesaj?id_incarcare="
                                + nax::http::encodeComponent(index));
        SetResult(r, statusCode, statusText, content, true);
        m_retryAfter = r.header("Retry-After");
    }

    // A non-200 answer is only handed back; nothing is stored.
    if (statusCode != 200) return;
    if (!IsProd(urlMod)) {
        m_stareNotStored = QStringLiteral("starea se memoreaza doar in mediul prod (mediul ales: %1)").arg(urlMod);
        return;
    }
    const nax::anaf::XmlAnswer a = ReadXmlAnswer(content, op);
    QString stare = a.rootAttr("stare");
    QString refusal;
    // an answer without a state says nothing of the invoice: what is stored stays
    if (stare.isEmpty()) {
        if (!a.hasChild(QStringLiteral("Errors")))
            throw AnafError("(" + op + ") Raspunsul ANAF nu contine starea facturii, starea memorata ramane "
                            "neschimbata: " + AnswerStart(content));
        // The authority refused the question (a daily limit, no right on the
        // CIF, an unknown index). Token mode keeps its words as the state,
        // but never over the invoice's outcome.
        refusal = a.childAttr(QStringLiteral("Errors"), QStringLiteral("errorMessage"));
        // Certificate mode, an empty error message or a final stored state keep the stored state.
        // The refusal then goes to m_stareNotStored, quoted from the message or, if empty, from
        // the whole answer.
        if (!api || refusal.isEmpty() || IsFinalState(ds->asString("stare"))) {
            m_stareNotStored = QStringLiteral("ANAF a refuzat cererea: ")
                               + (refusal.isEmpty() ? AnswerQuote(content) : AnswerStart(refusal));
            return;
        }
        stare = refusal;
    }
    // Read before the edit so the caller can name the state a refusal replaced.
    const QString replaced = ds->asString("stare");
    // the update names only stare, by the record's key
    ds->edit();
    ds->setValue("stare", textOrNull(stare));
    ds->post();
    // the caller says what was stored over what
    if (!refusal.isEmpty()) {
        // Set only when a refusal, not a real state, was written.
        m_stareRefusalStored = refusal;
        m_stareRefusalReplaced = replaced;
    }
}

// ---------------------------------------------------------------- validation

void TfProcAnaf::Validare_xml_eFact(const QString& urlMod, const QDate& pDataDoc, const QString& pTipDoc,
                                    const QString& pNrDoc, bool& validat, QString& err)
{
    validare(false, urlMod, pDataDoc, pTipDoc, pNrDoc, validat, err);
}

void TfProcAnaf::Validare_xml_eFactApi(const QString& urlMod, const QDate& pDataDoc, const QString& pTipDoc,
                                       const QString& pNrDoc, bool& validat, QString& err)
{
    validare(true, urlMod, pDataDoc, pTipDoc, pNrDoc, validat, err);
}

void TfProcAnaf::validare(bool api, const QString& urlMod, const QDate& pDataDoc, const QString& pTipDoc,
                          const QString& pNrDoc, bool& validat, QString& err)
{
    // set before anything can fail, so a caller never reads an undefined flag
    validat = false;
    err.clear();
    // validare takes no bearer token in certificate mode; it posts to the public host instead.
    const QString op = api ? QStringLiteral("Validare_xml_eFactApi") : QStringLiteral("Validare_xml_eFact");
    QString token;
    if (api) token = GetUserAccessToken(dmCon->glUser, kEFact);

    const QString xml = Gen_xml_eFactura(pDataDoc, pTipDoc, pNrDoc);
    const QByteArray body = xml.toUtf8();
    // The credit-note check on the generated XML picks the validation standard, FCN or FACT1.
    const QString validare = nax::anaf::isCreditNote(xml) ? QStringLiteral("/FCTEL/rest/validare/FCN")
                                               : QStringLiteral("/FCTEL/rest/validare/FACT1");

    Response r;
    QString text;
    if (api) {
        RESTClientAnaf->baseUrl = HostToken();
        RestRequest req;
        req.method = "POST";
        req.accept = QStringLiteral("application/json");
        // No leading slash here: with urlMod "prod" the resource is
        // "prod/FCTEL/rest/validare/FACT1".
        req.resource = urlMod + validare;
        req.clearParams();
        AddBearer(req, token);
        req.clearBody();
        req.setBody(body, QStringLiteral("text/plain"));
        r = Execute(RESTClientAnaf, req, op);
        text = r.text();
    } else {
        NetHTTPClient1->userAgent.clear();
        // The shared client's content type is set for this post; a later GET in getStare clears it
        // again.
        NetHTTPClient1->contentType = QStringLiteral("text/plain");
        r = NetHTTPClient1->post(HostPublic() + "/" + urlMod + validare, body);
        text = r.utf8Text();
    }

    if (r.statusCode == 200) {
        // the member "stare" of the JSON object, however spaced or ordered
        QJsonParseError pe{};
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &pe);
        if (pe.error == QJsonParseError::NoError && doc.isObject()) {
            const QJsonValue stare = doc.object().value(QStringLiteral("stare"));
            // validat is set only when the answer is a JSON object whose "stare" is the string
            // "ok"; a "stare" of anything else puts the whole text into err.
            if (stare.isString() && stare.toString() == QLatin1String("ok"))
                validat = true;
            else  // the authority's reasons, whole
                err = "(" + op + ") EROARE la validare: " + text;
        } else {  // no answer of the validation (nothing, a maintenance page, a cut answer): its start
            err = "(" + op + ") EROARE la validare: " + AnswerQuote(text);
        }
    } else {
        // A non-200 status does not throw: validat stays false and err carries the status and the
        // whole content.
        err = "(" + op + ") EROARE HttpAnaf la validare: StatusCode=" + QString::number(r.statusCode)
              + ", statusText=" + r.statusText + ", content=" + text;
    }
}

// ---------------------------------------------------------------- reply messages

void TfProcAnaf::Upload_eFactTrimiteMesaj(const QString& urlMod, const QString& cif, const QString& pIndexIncarcare,
                                          const QString& pMesaj, int& statusCode, QString& statusText,
                                          QString& content)
{
    trimiteMesaj(false, urlMod, cif, pIndexIncarcare, pMesaj, statusCode, statusText, content);
}

void TfProcAnaf::Upload_eFactTrimiteMesajApi(const QString& urlMod, const QString& cif,
                                             const QString& pIndexIncarcare, const QString& pMesaj,
                                             int& statusCode, QString& statusText, QString& content)
{
    trimiteMesaj(true, urlMod, cif, pIndexIncarcare, pMesaj, statusCode, statusText, content);
}

// The reply XML is made by a database function from the upload index and the message, then posted
// to the upload endpoint with standard RASP. Nothing is recorded; the answer only fills the
// outputs.
void TfProcAnaf::trimiteMesaj(bool api, const QString& urlMod, const QString& cif, const QString& pIndexIncarcare,
                              const QString& pMesaj, int& statusCode, QString& statusText, QString& content)
{
    statusText.clear();
    content.clear();
    QString token;
    if (api) token = GetUserAccessToken(dmCon->glUser, kEFact);

    Query* f = dmCon->o_gen_xml_efact_trimite_mesaj;
    f->setParam("pindexincarcare", pIndexIncarcare);
    f->setParam("pmesaj", pMesaj);
    f->execute();
    // The function's output value is the whole XML body sent below.
    const QString xml = f->outValue().toString();

    nax::http::RestClient* client = api ? RESTClientAnaf : RESTClient1;
    // Only the host and the bearer token differ between modes; the resource is the same.
    client->baseUrl = api ? HostToken() : HostCert();
    RestRequest req;
    req.accept = QStringLiteral("application/xml");
    req.method = "POST";
    // The environment goes in the resource for both clients, since neither base URL carries it
    // here.
    req.resource = "/" + urlMod + "/FCTEL/rest/upload";
    req.clearParams();
    if (api) AddBearer(req, token);
    req.addQuery("standard", "RASP");
    req.addQuery("cif", cif);
    req.clearBody();
    req.setBody(xml.toUtf8(), QStringLiteral("application/xml"));

    const Response r = Execute(client, req,
                               api ? QStringLiteral("Upload_eFactTrimiteMesajApi") : QStringLiteral("Upload_eFactTrimiteMesaj"));
    SetResult(r, statusCode, statusText, content);
}
