#pragma once
// The tax-authority service object: every call to ANAF (e-Factura, SPV,
// e-Transport, OAuth2), the time services and the taxpayer lookup. Never
// shown; created once at start-up (fProcAnaf) and called synchronously.
//
// Operations come in two transport modes: without suffix (client certificate
// on the certificate host; validation and PDF conversion on the public host)
// and with the suffix Api (the operator's bearer token on the token host).
// Results go out through reference parameters, the text ones cleared on entry;
// statusCode is written only once an answer has arrived. Records are written
// only when the environment segment is exactly "prod".
//
// The operations live in separate files, one per area:
//   u_fProcAnaf.cpp         frame: clients, certificate choice, token lookup, helpers
//   u_fProcAnaf_eFact.cpp   upload, state, validation, reply messages
//   u_fProcAnaf_Mesaje.cpp  SPV message lists and downloads, time sources
//   u_fProcAnaf_OAuth.cpp   OAuth2 tokens
//   u_fProcAnaf_Pdf.cpp     PDF conversion, taxpayer lookup
//   u_fProcAnaf_eTransp.cpp e-Transport

#include "http_client.h"
#include "msg_list_table.h"
#include "pg_dataset.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QXmlStreamAttributes>

#include <functional>
#include <stdexcept>

namespace nax::anaf {

// An operation stopped with one of the client's own messages.
class AnafError : public std::runtime_error {
public:
    explicit AnafError(const QString& message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

// The authority accepted an upload, but its upload record could not be
// written: the index travels with the error, so that no caller records the
// sending as failed and the operator can keep it.
class UploadNotRecorded : public AnafError {
public:
    // kept: the index is in the journal of kept indexes (else why it is not)
    UploadNotRecorded(const QString& nrDoc, const QString& index, const QString& dbError, const QString& notKept)
        : AnafError(QStringLiteral("Factura ") + nrDoc + QStringLiteral(" a fost acceptata de ANAF cu indexIncarcare=")
                    + index + QStringLiteral(", dar indexul nu a putut fi salvat in baza de date: ") + dbError
                    + (notKept.isEmpty()
                           ? QStringLiteral(". Indexul este pastrat si va fi inregistrat la urmatoarea actiune.")
                           : QStringLiteral(". Indexul nu a putut fi pastrat nici in fisier (") + notKept
                                 + QStringLiteral("): notati-l."))),
          m_index(index) {}
    QString index() const { return m_index; }

private:
    QString m_index;
};

// The upload went out and no answer tells what became of it (none came, a
// status of 500 or above, a 200 that is not an upload answer): the authority
// may have taken the invoice. Its mark stays, so nobody sends it again unasked.
class UploadOutcomeUnknown : public AnafError {
public:
    explicit UploadOutcomeUnknown(const QString& cause)
        : AnafError(cause + QStringLiteral(" Nu se stie daca ANAF a preluat factura: verificati in SPV inainte de a "
                                           "o transmite din nou.")) {}
};

// An XML answer as the operations read it: the root element and its direct
// children, with their attributes. Absent names read as empty text.
struct XmlElement {
    QString name;  // local name
    QXmlStreamAttributes attributes;
    QString attr(const QString& name) const;
};

struct XmlAnswer {
    XmlElement root;
    QList<XmlElement> children;  // depth 1, in document order
    QString rootAttr(const QString& name) const { return root.attr(name); }
    bool hasChild(const QString& localName) const;
    // attribute of the first direct child with this local name
    QString childAttr(const QString& childLocalName, const QString& attrName) const;
};

// Whether an invoice XML's root is CreditNote (any prefix): the authority
// takes a credit note under its own standard names.
bool isCreditNote(const QString& xml);

}  // namespace nax::anaf

class TfProcAnaf : public QWidget {
    Q_OBJECT
public:
    explicit TfProcAnaf(QWidget* parent = nullptr);
    ~TfProcAnaf() override;

    using Query = nax::db::Query;
    using Response = nax::http::Response;
    using RestRequest = nax::http::RestRequest;
    using AnafError = nax::anaf::AnafError;

    // ------------------------------------------------------------ components
    nax::http::HttpClient* NetHTTPClient1;  // plain HTTPS client: every status returned
    nax::http::RestClient* RESTClient1;     // general-purpose REST client (no base URL at start)
    nax::http::RestClient* RESTClientAnaf;  // REST client of the token host
    Query* dsDigitalCertif;                 // accepted certificate serials (certificate choice)
    Query* PgSQLUpd_oauth2_client;          // token pair update (token renewal)

    // ------------------------------------------------------------ endpoints (host kinds)
    // Base addresses without a trailing slash, read from the settings at each call.
    static QString HostCert();    // C: certificate service host
    static QString HostToken();   // T: token service host
    static QString HostPublic();  // P: public service host
    static QString HostOAuth();   // authorization server
    static QString HostTime();    // time service (HTTPS)
    static QString HostTime2();   // second time service (plain HTTP)

    // ------------------------------------------------------------ frame
    // The operator's access token for a service ("eFact", "eTransp"), read
    // afresh through dmCon->dsOauth2Emitent (within a TokenRun only once);
    // raises the no-grant error.
    QString GetUserAccessToken(const QString& pUser, const QString& pServiciu);
    // The status of an answer to a request that carried the stored token: a
    // 401 makes the next operation read the token again.
    void TokenAnswered(int statusCode);
    // The named columns of the operator's grant for a service (dsOauth2Emitent),
    // the query closed again; with no grant raises missing, or when that is
    // empty the no-grant error naming user and service.
    static QStringList ReadGrant(const QString& pUser, const QString& pServiciu, const QStringList& columns,
                                 const QString& missing = QString());
    // "Bearer <token>" as the "Authorization" header parameter of a request.
    static void AddBearer(RestRequest& request, const QString& token);

    // Client-certificate callbacks of the three clients (identical): the
    // position of the first offered certificate whose serial number is listed
    // exactly once in digital_certif and that is valid at today 00:00; raises
    // "Nu exista nici un certificat valid" when none qualifies.
    void NetHTTPClient1NeedClientCertificate(QObject* Sender,
                                             const QList<nax::certs::ClientCertificate>& ACertificateList,
                                             int& AnIndex);
    void RESTClient1NeedClientCertificate(QObject* Sender,
                                          const QList<nax::certs::ClientCertificate>& ACertificateList,
                                          int& AnIndex);
    void RESTClientAnafNeedClientCertificate(QObject* Sender,
                                             const QList<nax::certs::ClientCertificate>& ACertificateList,
                                             int& AnIndex);

    // ------------------------------------------------------------ shared helpers
    // True only for the exact text "prod".
    static bool IsProd(const QString& urlMod) { return urlMod == QLatin1String("prod"); }
    // A final state in which the authority did not take the upload: "nok", or
    // "XML cu erori nepreluat de sistem"; the document may be sent again.
    static bool IsRefusedState(const QString& stare)
    {
        return stare == QLatin1String("nok") || stare == QLatin1String("XML cu erori nepreluat de sistem");
    }
    // A state that is the invoice's outcome: "ok", or a refused one.
    static bool IsFinalState(const QString& stare) { return stare == QLatin1String("ok") || IsRefusedState(stare); }
    // statusCode, statusText and the answer's text into the out-parameters
    // (REST clients decode by the answer's charset, the plain client as UTF-8).
    static void SetResult(const Response& r, int& statusCode, QString& statusText, QString& content,
                          bool utf8 = false);
    // Raises the operation's own message for status 403 or 429 (403 first);
    // only for Upload_eFactApi, GetStare_eFactApi, GetMesaj, GetMesajApi,
    // GetMesajToateApi and GetMesajFurnApi, a no-op for any other name.
    static void Check403429(const QString& operation, int statusCode);
    // Reads an XML answer to its end; not well-formed text raises the reader's
    // error behind the operation's name, with the start of the answer.
    static nax::anaf::XmlAnswer ReadXmlAnswer(const QString& text, const QString& operation = QString());
    // The start of an answer as messages quote it: blanks folded, at most 300
    // characters, whatever looks like a token or secret masked.
    static QString AnswerStart(const QString& text);
    // The answer as an error message quotes it: "Raspuns ANAF: " and its
    // start, or "Raspunsul ANAF este gol." when it has no text.
    static QString AnswerQuote(const QString& text);
    // client->execute(request); a status of 500 or above raises its status
    // line behind the operation's name, with the start of the answer. A 401
    // within a TokenRun reads the stored token again and, when another
    // operator renewed it meanwhile, repeats the request once with it (a 401
    // means the authority took nothing).
    static Response Execute(nax::http::RestClient* client, const RestRequest& request, const QString& operation);
    // A JSON object answer; anything else raises "(operation) ..." with the reader's error.
    static QJsonObject ReadJsonObject(const QString& text, const QString& operation);
    // A member as text: a string as is, a number in decimal; a missing member raises.
    static QString JsonText(const QJsonObject& o, const QString& member, const QString& operation);
    // The errorMessage of an answer's first "Errors" element, empty when none:
    // an answer of errors alone (a daily limit, an unknown index) carries the
    // authority's reason there instead of the members asked for.
    static QString FirstErrorsText(const QJsonObject& o);
    // The invoice XML of a document (o_gen_xml_efactura, output pxmlef); a
    // database error reaches the caller unchanged.
    QString Gen_xml_eFactura(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc);

    // An invoice's XML as one statement made it, with the partner's kind (the
    // upload path: companies or persons) read in that same statement, so both
    // are of one moment; or the database's reason why it cannot be made.
    struct MadeXml {
        QString xml;
        bool persJuridica = false;
        QString refusal;
    };
    // The partner's kind of document :pdatadoc, :ptipdoc, :pnrdoc as a scalar
    // SQL expression, as view_efact_doc_de_trimis gives it (false without one).
    static QString PartnerKindSql();
    // The statement making both (columns pxmlef and da_nu_persoana_juridica)
    // with the document's key set, to run together with others (opened, not
    // executed); MadeXmlOf reads it.
    nax::db::Query* Gen_xml_eFacturaStatement(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc);
    static MadeXml MadeXmlOf(nax::db::Query& statement);
    // That statement run by itself; a refusal lands in the result.
    MadeXml Gen_xml_eFacturaWithKind(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc);

    // ------------------------------------------------------------ e-Factura upload, state, validation, reply
    // `made`, when given, is what goes: its XML, on the path its kind chooses
    // (pPersJuridica is then not read), or its refusal, raised as the
    // generator's error would be.
    void Upload_eFact(const QString& urlMod, const QString& cif, const QDate& pDataDoc, const QString& pTipDoc,
                      const QString& pNrDoc, bool pExtern, bool pPersJuridica, int& statusCode,
                      QString& statusText, QString& content, const MadeXml* made = nullptr);
    void Upload_eFactApi(const QString& urlMod, const QString& cif, const QDate& pDataDoc, const QString& pTipDoc,
                         const QString& pNrDoc, bool pExtern, bool pPersJuridica, int& statusCode,
                         QString& statusText, QString& content, const MadeXml* made = nullptr);
    void GetStare_eFact(const QString& urlMod, const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                        int& statusCode, QString& statusText, QString& content);
    void GetStare_eFactApi(const QString& urlMod, const QDate& pDataDoc, const QString& pTipDoc,
                           const QString& pNrDoc, int& statusCode, QString& statusText, QString& content);
    void Validare_xml_eFact(const QString& urlMod, const QDate& pDataDoc, const QString& pTipDoc,
                            const QString& pNrDoc, bool& validat, QString& err);
    void Validare_xml_eFactApi(const QString& urlMod, const QDate& pDataDoc, const QString& pTipDoc,
                               const QString& pNrDoc, bool& validat, QString& err);
    void Upload_eFactTrimiteMesaj(const QString& urlMod, const QString& cif, const QString& pIndexIncarcare,
                                  const QString& pMesaj, int& statusCode, QString& statusText, QString& content);
    void Upload_eFactTrimiteMesajApi(const QString& urlMod, const QString& cif, const QString& pIndexIncarcare,
                                     const QString& pMesaj, int& statusCode, QString& statusText, QString& content);
    void Anaf_eFact_upsert(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                           const QString& pDataIncarcare, const QString& pIndexIncarcare,
                           const QString& pErrIncarcare);
    // The mark (anaf_e_fact_in_curs) the caller committed for the next upload
    // of this document in this environment, by its start. The upload deletes
    // it once the answer says what became of the invoice (with the upload
    // record's write after a 200; on a status from 400 to 499; when the
    // request never went out) and leaves it when that is unknown.
    void SetUploadMark(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc, const QString& urlMod,
                       const QString& start);
    // Deletes a mark by its start; a failure leaves it (the document then
    // waits for an operator's word, the safe side) and returns why.
    QString DropUploadMark(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                           const QString& urlMod, const QString& start);
    // What an error adds when the mark of an upload that the authority did
    // not take could not be deleted (`why`).
    static QString UploadMarkKeptText(const QString& nrDoc, const QString& why);
    // Writes the upload indexes kept in the journal for this company database
    // (index_journal.h) and deletes their marks; returns how many. Entries the
    // database refuses stay for the next time; `setAside` names the lines of
    // the journal a crash cut short, put aside now (else empty).
    int RecordKeptIndexes(QString* setAside = nullptr);
    // Why the latest state query, answered 200, left the stored state as it
    // was: the authority's refusal quoted, or an environment other than
    // "prod"; empty when it stored the state.
    QString LastStareNotStored() const { return m_stareNotStored; }
    // Whether the latest state query stored the authority's refusal as the
    // state (token mode, no outcome stored yet): then the state it replaced
    // ("" when none) and the refusal.
    bool LastStareRefusalStored(QString& replaced, QString& refusal) const
    {
        replaced = m_stareRefusalReplaced;
        refusal = m_stareRefusalStored;
        return !m_stareRefusalStored.isEmpty();
    }
    // The Retry-After header of the latest upload or state answer ("" when none).
    QByteArray LastRetryAfter() const { return m_retryAfter; }
    // The wait it asks for, in seconds or as an HTTP date: a minute when it
    // says nothing usable, within 1 to 600 (a wrong header holds nothing for hours).
    int RetryAfterSecs() const;
    // The line of a document refused by the authority's call limit (429), which
    // takes nothing: a walk waits (waitSecs), a single action only says so.
    static QString CallLimitLine(const QString& nrDoc, int secs, bool walkWaits);
    // The upload index that the latest upload stored in this document's upload
    // record ("prod", status 200), as the database took it; false when that
    // upload stored none for it (another environment, another status, failure).
    bool UploadedIndex(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc, QString& index) const;

    // ------------------------------------------------------------ SPV message lists and downloads
    // Lists: statusCode always; content for every status below 500 (a refusal's
    // text says why); statusText only for status 200.
    // The certificate-mode lists return every status (500 and above too); the
    // Api lists raise the REST layer's error for 500 and above. A 200 answer
    // may still carry "eroare": ListaMesajeToDs raises it.
    void GetListaMesaje(const QString& urlMod, const QString& nrZile, const QString& cif, int& statusCode,
                        QString& statusText, QString& content);
    void GetListaMesajeApi(const QString& urlMod, const QString& nrZile, const QString& cif, int& statusCode,
                           QString& statusText, QString& content);
    // startTime and endTime are local date-times (see AnafEpochMs); nrPag counts from "1".
    void GetListaMesajeCuPag(const QString& urlMod, const QDateTime& startTime, const QDateTime& endTime,
                             const QString& cif, const QString& nrPag, int& statusCode, QString& statusText,
                             QString& content);
    void GetListaMesajeCuPagApi(const QString& urlMod, const QDateTime& startTime, const QDateTime& endTime,
                                const QString& cif, const QString& nrPag, int& statusCode, QString& statusText,
                                QString& content);
    // Appends the messages of a list answer to ds (opened when closed, never
    // emptied): pClientFurn "Toate" all, "Client" all but "FACTURA PRIMITA",
    // "Furn" only "FACTURA PRIMITA", any other text none (exact comparison).
    // Raises the answer's "eroare" text, or the first "Errors" errorMessage.
    void ListaMesajeToDs(const QString& strListaMesaje, const QString& pClientFurn,
                         nax::anaf::MsgListTable& ds);
    // Current Bucharest time from the time service; pDateTime is written only
    // on success. Without a zone designator the value is a local date-time
    // (Qt::LocalTime) as written; with one, the UTC instant (Qt::UTC).
    void GetDateTime_Timeapi(QDateTime& pDateTime);
    // The same from the second time service; shows the value in a message box.
    void GetDateTime_Worldtimeapi(QDateTime& pDateTime);
    // A window boundary as the authority wants it: whole seconds since
    // 1970-01-01T00:00:00Z followed by "000". A Qt::LocalTime value is a
    // wall-clock time of this machine's zone (TZ / /etc/localtime): a time
    // repeated when summer time ends counts as standard time, one in the hour
    // skipped when it begins raises an error naming `operation`. Values with
    // another Qt::TimeSpec stand for their instant.
    static QString AnafEpochMs(const QDateTime& pTime, const QString& operation);
    // Strict ISO 8601 date-time (YYYY-MM-DDThh:mm:ss[.fraction][Z|+hh:mm|+hhmm|+hh]);
    // the fraction is cut to milliseconds. False (result untouched) for
    // anything else. See GetDateTime_Timeapi for the Qt::TimeSpec of the result.
    static bool ReadIso8601(const QString& text, QDateTime& result);

    // Downloads: statusCode and statusText for every status that arrives;
    // archives are kept byte for byte (numeFisier, when given, in every
    // environment) and recorded only for urlMod "prod". GetMesaj/GetMesajApi
    // hand the message to o_anaf_e_fact_msg_ins and raise its failure.
    void GetMesaj(const QString& urlMod, const QString& idMesaj, const QString& indexIncarcare,
                  const QString& mesajDetalii, const QString& mesajTip, const QString& mesajData,
                  const QString& numeFisier, int& statusCode, QString& statusText);
    void GetMesajApi(const QString& urlMod, const QString& idMesaj, const QString& indexIncarcare,
                     const QString& mesajDetalii, const QString& mesajTip, const QString& mesajData,
                     const QString& numeFisier, int& statusCode, QString& statusText);
    // A stored message in anaf_e_fact_msg_toate, then o_anaf_e_fact_msg_ins
    // (whose failure is ignored). A refused insert returns 200 with the
    // database's message in errLaINS and calls no function.
    void GetMesajToate(const QString& urlMod, const QString& idMesaj, const QString& indexIncarcare,
                       const QString& mesajCif, const QString& mesajDetalii, const QString& mesajTip,
                       const QString& mesajDataCreare, const QString& numeFisier, int& statusCode,
                       QString& statusText, QString& errLaINS);
    void GetMesajToateApi(const QString& urlMod, const QString& idMesaj, const QString& indexIncarcare,
                          const QString& mesajCif, const QString& mesajDetalii, const QString& mesajTip,
                          const QString& mesajDataCreare, const QString& numeFisier, int& statusCode,
                          QString& statusText, QString& errLaINS);
    // A received invoice in anaf_e_fact_furn_msg when daNuScrieInNAX (no signature kept).
    void GetMesajFurn(const QString& urlMod, const QString& idMesaj, const QString& indexIncarcare,
                      const QString& mesajCif, const QString& mesajDetalii, const QString& mesajTip,
                      const QString& mesajDataCreare, const QString& numeFisier, bool daNuScrieInNAX,
                      int& statusCode, QString& statusText, QString& errLaINS);
    void GetMesajFurnApi(const QString& urlMod, const QString& idMesaj, const QString& indexIncarcare,
                         const QString& mesajCif, const QString& mesajDetalii, const QString& mesajTip,
                         const QString& mesajDataCreare, const QString& numeFisier, bool daNuScrieInNAX,
                         int& statusCode, QString& statusText, QString& errLaINS);

    // ------------------------------------------------------------ runs over many documents or messages
    // While one lives, the operations read the operator's access token of a
    // service once and reuse it, until an answer 401 or a token stored by
    // this object makes the next operation read it again. Nested runs share it.
    class TokenRun {
    public:
        explicit TokenRun(TfProcAnaf& pa) : m_pa(pa) { ++m_pa.m_tokenRuns; }
        ~TokenRun()
        {
            if (--m_pa.m_tokenRuns == 0) m_pa.m_tokens.clear();
        }
        TokenRun(const TokenRun&) = delete;
        TokenRun& operator=(const TokenRun&) = delete;

    private:
        TfProcAnaf& m_pa;
    };

    // While one lives, GetMesajToate and GetMesajToateApi for "prod" queue the
    // message they would store and return status 200 with an empty errLaINS.
    // store() writes the queued messages and their o_anaf_e_fact_msg_ins
    // calls in a few round trips, in one transaction when the database takes
    // them all; else again as one call at a time would: each insert committed
    // by itself and followed by the call only when it was taken (the call's
    // failure ignored). It returns each one's outcome, in order. What is
    // still queued at the end is not stored.
    // Given a stream to a session of its own (the same database), each
    // message and its call go there as soon as it is queued, in the
    // transaction that store() ends: the database stores while the next
    // messages download.
    // Before anything is written again (the stream refused, or its session
    // failed, perhaps after its commit), the messages already in the table
    // are read: only the missing ones are written. A message found there
    // was stored by the stream's own transaction when the database says that
    // transaction committed (its session failed after the commit), else by
    // another session (another operator retrieving the same inbox). A write
    // refused while another session stored the same message meanwhile counts
    // as stored by that session, and as stored when it was this run's own
    // transaction of the page, whose commit was lost with its session.
    // The writes that can wait on another session's rows are waited for as a
    // request is (nax::db::Patience).
    class MsgToateBatch {
    public:
        explicit MsgToateBatch(TfProcAnaf& pa, nax::db::Stream* streamTo = nullptr);
        ~MsgToateBatch();
        MsgToateBatch(const MsgToateBatch&) = delete;
        MsgToateBatch& operator=(const MsgToateBatch&) = delete;

        struct Message {
            QString idMesaj, indexIncarcare, mesajCif, mesajDetalii, mesajTip, mesajDataCreare, xml, semnatura;
            QByteArray zip;
        };
        void add(Message m);
        // A statement sent on the stream after each message's own, in the
        // same transaction, with the message's key (:msg_data_creare, :msg_id).
        void alsoForEach(const Query* statement) { m_each = statement; }
        int size() const { return int(m_messages.size()); }
        qint64 bytes() const { return m_bytes; }
        struct Outcome {
            enum Kind { Stored, StoredElsewhere, Refused };
            Kind kind = Stored;
            QString error;  // Refused: the database's message
        };
        QList<Outcome> store();

    private:
        TfProcAnaf& m_pa;
        MsgToateBatch* m_outer;
        QList<Message> m_messages;
        qint64 m_bytes = 0;
        Query m_ins;
        nax::db::Stream* m_stream;
        const Query* m_each = nullptr;
    };
    // the batch that takes the messages now, if any
    MsgToateBatch* msgToateBatch() const { return m_msgToateBatch; }

    // ------------------------------------------------------------ OAuth2 tokens
    // The authorization-code grant: checks the callback service (cbu of the
    // application record), follows the authorize redirect to it with the
    // client certificate, reads the code from its answer and exchanges it.
    // Stores nothing; an empty code returns two empty tokens without error.
    // From its first run on, RESTClient1 works with 30000 ms time-outs.
    void GenerareTokenAnaf(const QString& pClientId, const QString& pClientSecret, QString& pAccessToken,
                           QString& pRefreshToken);
    // A new pair through GenerareTokenAnaf with the operator's grant; stored
    // (PgSQLUpd_oauth2_client) only when both tokens are non-empty.
    void ReinnoireTokenAnaf(const QString& pUser, const QString& pServiciu, QString& pAccessToken,
                            QString& pRefreshToken);
    // The refresh-token grant on RESTClientAnaf, without a certificate; on 200
    // both new tokens are stored, any other status below 500 only returned.
    void RefreshTokenAnaf(const QString& pUser, const QString& pServiciu, int& pStatusCode, QString& pStatusText,
                          QString& pContent);
    // Raises unless the token test endpoint accepts glUser's stored token.
    void TestOAuthAnaf(const QString& pServiciu);
    // The token test request with a given access token (RESTClient1).
    Response TestOAuthRequest(const QString& pAccessToken);
    // A named value of an answer: "name=" up to "&" in text/html and
    // text/plain, a member of a JSON object in application/json; false when
    // there is none (an empty value counts as found).
    static bool ValoareDinRaspuns(const Response& r, const QString& name, QString& value);

    // ------------------------------------------------------------ PDF conversion and taxpayer lookup
    // The authority renders an invoice ("Invoice" -> FACT1) or credit note
    // ("CreditNote" -> FCN; any other text an empty standard) as PDF: the
    // certificate form on the public host without authentication (".../DA"),
    // the Api form on the token host with glUser's bearer token. pXml is sent
    // unchanged. The PDF bytes are written unchanged and atomically to
    // settings().commonDataDir as safeFileName(pIndexIncarcare + ".pdf"),
    // replacing an earlier one; pFisier gets the full path only once the file
    // is in place (a failed write keeps the earlier file and leaves it empty).
    void Transformare_xml_eFact_pdf(const QString& pXml, const QString& pIndexIncarcare,
                                    const QString& pTipDocXml, QString& pFisier);
    void Transformare_xml_eFact_pdfApi(const QString& pXml, const QString& pIndexIncarcare,
                                       const QString& pTipDocXml, QString& pFisier);
    // The taxpayer lookup at dmCon->glUrlAnafContribuabili; every status is
    // returned. Only 1 to 10 ASCII digits are sent: a longer code raises
    // "cod fiscal mai mare de 10 cifre <pCui>", an empty or non-digit one its
    // own message, both before anything is sent.
    void GetInfAnaf(const QString& pCui, const QDate& pDataDoc, int& statusCode, QString& statusText,
                    QString& content);
    // Does nothing: empties statusText and content, leaves statusCode as it was.
    void GetInfDocAnaf(const QString& pCui, const QDate& pDataDoc, int& statusCode, QString& statusText,
                       QString& content);

    // ------------------------------------------------------------ e-Transport
    // No screen calls these. Each service operation has a certificate form and
    // an Api form; the Api form uses the token when dmCon->glUseAnafAPI is set
    // at the time of the call, else the client certificate. Upload-type
    // operations and the state query record the outcome of a status 200 answer
    // in anaf_e_transp_actiuni (dmProcAnaf) whatever urlMod is.

    // In-memory table of the e-Transport message list: named text columns,
    // rows in the order posted; closing empties it.
    class EtMemTable {
    public:
        explicit EtMemTable(const QStringList& columns = {QStringLiteral("mesaje")}) : m_columns(columns) {}
        QStringList columns() const { return m_columns; }
        bool hasColumn(const QString& column) const { return m_columns.contains(column); }
        bool isOpen() const { return m_open; }
        void open() { m_open = true; }
        void close() { m_open = false; m_rows.clear(); m_pending.clear(); m_appending = false; }
        int rowCount() const { return int(m_rows.size()); }
        QString value(int row, const QString& column) const;
        void append();                                           // opens when closed
        void setValue(const QString& column, const QString& v);  // unknown column raises
        void post();

    private:
        QStringList m_columns;
        QList<QStringList> m_rows;
        QStringList m_pending;
        bool m_open = false;
        bool m_appending = false;
    };

    void Upload_eTransp(const QString& urlMod, const QString& cif, const QDate& pDataDoc, const QString& pTipDoc,
                        const QString& pNrDoc, int pScv, const QString& pUIT, int& statusCode, QString& statusText,
                        QString& content);
    void Upload_eTranspApi(const QString& urlMod, const QString& cif, const QDate& pDataDoc, const QString& pTipDoc,
                           const QString& pNrDoc, int pScv, const QString& pUIT, int& statusCode,
                           QString& statusText, QString& content);
    // pCand is accepted and not used.
    void StergeNotif_eTransp(const QString& urlMod, const QString& cif, const QDate& pDataDoc, const QString& pTipDoc,
                             const QString& pNrDoc, int pScv, const QDateTime& pCand, const QString& pUIT,
                             int& statusCode, QString& statusText, QString& content);
    void StergeNotif_eTranspApi(const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                                const QString& pTipDoc, const QString& pNrDoc, int pScv, const QDateTime& pCand,
                                const QString& pUIT, int& statusCode, QString& statusText, QString& content);
    void Confirmare_eTransp(const QString& urlMod, const QString& cif, const QDate& pDataDoc, const QString& pTipDoc,
                            const QString& pNrDoc, int pScv, const QString& pUIT, int& statusCode,
                            QString& statusText, QString& content);
    void Confirmare_eTranspApi(const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                               const QString& pTipDoc, const QString& pNrDoc, int pScv, const QString& pUIT,
                               int& statusCode, QString& statusText, QString& content);
    void ModifVehicul_eTransp(const QString& urlMod, const QString& cif, const QDate& pDataDoc, const QString& pTipDoc,
                              const QString& pNrDoc, int pScv, const QString& pUIT, const QDateTime& pDataModificare,
                              const QString& pNrVehicul, const QString& pNrRemorca1, const QString& pNrRemorca2,
                              const QString& pObservatii, const QString& pDeclPostAvarie, int& statusCode,
                              QString& statusText, QString& content);
    void ModifVehicul_eTranspApi(const QString& urlMod, const QString& cif, const QDate& pDataDoc,
                                 const QString& pTipDoc, const QString& pNrDoc, int pScv, const QString& pUIT,
                                 const QDateTime& pDataModificare, const QString& pNrVehicul,
                                 const QString& pNrRemorca1, const QString& pNrRemorca2, const QString& pObservatii,
                                 const QString& pDeclPostAvarie, int& statusCode, QString& statusText,
                                 QString& content);
    // Updates the state of the action rows with the document key, scv and cand.
    void GetStare_eTransp(const QString& urlMod, const QString& pIndexIncarcare, const QDate& pDataDoc,
                          const QString& pTipDoc, const QString& pNrDoc, int pScv, const QDateTime& pCand,
                          int& statusCode, QString& statusText, QString& content);
    void GetStare_eTranspApi(const QString& urlMod, const QString& pIndexIncarcare, const QDate& pDataDoc,
                             const QString& pTipDoc, const QString& pNrDoc, int pScv, const QDateTime& pCand,
                             int& statusCode, QString& statusText, QString& content);
    // Returns the list as received; records nothing.
    void GetListaMesaje_eTransp(const QString& urlMod, const QString& nrZile, const QString& cif, int& statusCode,
                                QString& statusText, QString& content);
    void GetListaMesaje_eTranspApi(const QString& urlMod, const QString& nrZile, const QString& cif,
                                   int& statusCode, QString& statusText, QString& content);
    // One row per message of a list answer (its JSON text in column "mesaje");
    // an empty list leaves ds as it was, an "Errors" element raises its errorMessage.
    void ListaMesajeToDs_eTransp(const QString& strListaMesaje, EtMemTable& ds);
    // "YYYYMMDDhhmm..." (characters after the twelfth ignored) as a local date-time.
    static QDateTime DateResposeToDate(const QString& pDateRespose);

private:
    int m_tokenRuns = 0;
    QHash<QString, QString> m_tokens;  // user and service -> access token, within a TokenRun
    MsgToateBatch* m_msgToateBatch = nullptr;
    struct Uploaded {
        bool valid = false;
        QDate dataDoc;
        QString tipDoc, nrDoc, index;
    };
    Uploaded m_uploaded;  // what the latest upload stored
    struct Mark {
        QDate dataDoc;
        QString tipDoc, nrDoc, mediu, start;
    };
    Mark m_mark;  // set by SetUploadMark for the next upload
    QByteArray m_retryAfter;
    QString m_stareNotStored;
    QString m_stareRefusalStored, m_stareRefusalReplaced;
    // the mark set for this upload, taken (empty start when none)
    Mark takeMark(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc, const QString& urlMod);
    // the upload record after a 200, its mark deleted in the same statement;
    // once more on a fresh connection, then kept in the journal
    void recordAccepted(const Mark& mark, const QDate& pDataDoc, const QString& pTipDoc,
                        const QString& pNrDoc, const QString& dataIncarcare, const QString& index,
                        const QString& errors);
    // after a 401 within a TokenRun: the same request with the token stored
    // now, when it is another one
    bool renewedBearer(const RestRequest& request, RestRequest& again);
    Query* m_upsertUpload = nullptr;  // kept: a walk records one upload after another
    Query* m_genXml = nullptr;        // the XML with the partner's kind

    QVariant upsertUpload(const QDate& pDataDoc, const QString& pTipDoc, const QString& pNrDoc,
                          const QString& pDataIncarcare, const QString& pIndexIncarcare,
                          const QString& pErrIncarcare, const Mark& mark = Mark());

    int chooseCertificate(const QList<nax::certs::ClientCertificate>& offered);
    // State answer handling shared by both modes.
    void getStare(bool api, const QString& urlMod, const QDate& pDataDoc, const QString& pTipDoc,
                  const QString& pNrDoc, int& statusCode, QString& statusText, QString& content);
    void upload(bool api, const QString& urlMod, const QString& cif, const QDate& pDataDoc, const QString& pTipDoc,
                const QString& pNrDoc, bool pExtern, bool pPersJuridica, int& statusCode, QString& statusText,
                QString& content, const MadeXml* made);
    void validare(bool api, const QString& urlMod, const QDate& pDataDoc, const QString& pTipDoc,
                  const QString& pNrDoc, bool& validat, QString& err);
    void trimiteMesaj(bool api, const QString& urlMod, const QString& cif, const QString& pIndexIncarcare,
                      const QString& pMesaj, int& statusCode, QString& statusText, QString& content);

    // Renewed token pairs the database did not take, by client id. The authority
    // has already retired the old refresh token, so they are kept for this run
    // (never in a log or a file) and stored at the next token operation.
    QHash<QString, QPair<QString, QString>> m_unsavedTokens;
    // Runs write(); after a database failure once more on a fresh connection;
    // then keeps the pair and raises a message that names neither token.
    void storeTokenPair(const QString& operation, const QString& cid, const QString& at, const QString& rt,
                        const std::function<void()>& write);
    void storeUnsavedTokens();
};

extern TfProcAnaf* fProcAnaf;
