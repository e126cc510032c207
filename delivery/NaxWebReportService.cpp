/*
 * A SOAP client for a report service. Each print method describes its parameters as a writer
 * callback. call() wraps these in an envelope with buildRequest, posts it with libcurl and reads
 * the answer with parseResponse. callBytes then decodes the base64 result into document bytes. The
 * parameter classes write a field only when it is marked as specified, and text values are checked
 * for characters XML cannot carry before they are written. A call is bounded by a connect
 * time-out, an idle time-out kept by the progress callback and an overall deadline, and the error
 * names the limit that ended it. Server faults become Exception, while transport, format and
 * HTTP-status failures become TransportError.
 */
#include "NaxWebReportService.h"

#include "gui_wait.h"
#include "http_client.h"
#include "nax_settings.h"
#include "tls_trust.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <curl/curl.h>

#include <memory>

namespace NaxWebReportService {
namespace {

// Responses are matched against these URIs exactly, so an envelope in a different SOAP namespace
// is rejected as not SOAP.
const QString kSoapEnv = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");
const QString kXsi = QStringLiteral("http://www.w3.org/2001/XMLSchema-instance");

// XML 1.0 cannot carry most control characters, not even escaped; a value
// holding one is refused rather than sent as a malformed request.
void checkXmlText(const QString& v)
{
    // Checked one UTF-16 unit at a time: tab, LF and CR pass, while "\x01" throws. Surrogate
    // halves are not rejected here.
    for (const QChar c : v) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0xFFFE || u == 0xFFFF)
            throw TransportError(QStringLiteral("Valoare cu caractere nepermise pentru serviciul de rapoarte."));
    }
}

void text(QXmlStreamWriter& w, const QString& name, const QString& v)
{
    checkXmlText(v);
    w.writeTextElement(name, v);
}

void dateTime(QXmlStreamWriter& w, const QString& name, const QDateTime& v)
{
    // An invalid date throws instead of being written as an empty element.
    if (!v.isValid()) throw TransportError(QStringLiteral("Data invalida pentru serviciul de rapoarte."));
    w.writeTextElement(name, xmlDateTime(v));
}

void boolean(QXmlStreamWriter& w, const QString& name, bool v)
{
    w.writeTextElement(name, v ? QStringLiteral("true") : QStringLiteral("false"));
}

void number(QXmlStreamWriter& w, const QString& name, double v)
{
    QString t;
    if (qIsNaN(v)) t = QStringLiteral("NaN");
    else if (qIsInf(v)) t = v > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    else t = QString::number(v, 'g', 17);  // locale-independent
    w.writeTextElement(name, t);
}

// Curl handle owned for the length of one call.
struct Curl {
    // May be null if curl cannot initialise; call() checks this before using it. The destructor
    // frees the header list even when it is still null.
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Curl()
    {
        curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

size_t collect(char* data, size_t size, size_t n, void* user)
{
    // Returning the full byte count accepts the chunk; returning any other count would make curl
    // abort the transfer.
    static_cast<QByteArray*>(user)->append(data, qsizetype(size * n));
    return size * n;
}

// The idle time-out: once connected, a call ends when no byte has moved in
// either direction for this long. A trickle keeps it alive; the deadline of
// the whole call (CURLOPT_TIMEOUT_MS) ends that one.
struct Idle {
    CURL* h = nullptr;
    qint64 limitMs = 0;
    QElapsedTimer since;
    // Starts at -1 so the first callback always counts as movement and restarts the timer.
    curl_off_t moved = -1;
    bool tripped = false;
};

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto* idle = static_cast<Idle*>(user);
    curl_off_t ready = 0;  // connected (and TLS done): the transfer may begin
    curl_easy_getinfo(idle->h, CURLINFO_PRETRANSFER_TIME_T, &ready);
    // Until the connection is ready, the timer keeps restarting, so connect time never counts as
    // idle time. After that, any change in the total of bytes sent and received restarts it as
    // well.
    if (ready == 0 || dlnow + ulnow != idle->moved) {
        idle->moved = dlnow + ulnow;
        idle->since.restart();
        return 0;
    }
    // For example, with a limit of 30000 ms and the total stuck at 4096 bytes, the call trips once
    // more than 30 s pass with no change.
    if (idle->since.elapsed() <= idle->limitMs) return 0;
    idle->tripped = true;
    // A non-zero return makes curl abort the transfer, so call() checks tripped rather than
    // reading a time-out code.
    return 1;
}

// The process's shared trust store (system CAs + NAX_CA_FILE) for this handshake.
CURLcode useSharedTrust(CURL*, void* sslctx, void*)
{
    try {
        // The trust store is installed into the handshake's SSL context each time, rather than
        // read from CA files.
        return nax::tls::installStore(sslctx, nax::tls::trustStore().get()) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
    } catch (...) {
        return CURLE_SSL_CACERT_BADFILE;  // nothing may be thrown through libcurl
    }
}

}  // namespace

void setupCurlTls(void* curlHandle)
{
    CURL* h = static_cast<CURL*>(curlHandle);
    nax::tls::verifyWithoutCaFiles(h);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, useSharedTrust);
}

QString serviceNamespace() { return nax::settings().reportNamespace; }

QString xmlDateTime(const QDateTime& v)
{
    // The value is converted to UTC first, so 10:00 at UTC+2 is written as 08:00:00Z. Milliseconds
    // are dropped.
    return v.toUTC().toString(Qt::ISODate);  // ends in "Z"
}

Exception::Exception(const QString& message) : std::runtime_error(message.toStdString())
{
    set_message_(message);
}

// Each field is written only when it is marked as specified, always in this fixed order; a field
// left unspecified is simply absent.
void accessClass::write(QXmlStreamWriter& w, const QString& element) const
{
    w.writeStartElement(element);
    if (dataBase_Specified()) text(w, "dataBase", FdataBase);
    if (fileType_Specified()) text(w, "fileType", FfileType);
    if (password_Specified()) text(w, "password", Fpassword);
    if (reportName_Specified()) text(w, "reportName", FreportName);
    if (user_Specified()) text(w, "user", Fuser);
    w.writeEndElement();
}

void parametersClass::write(QXmlStreamWriter& w, const QString& element) const
{
    w.writeStartElement(element);
    if (dataDoc_Specified()) dateTime(w, "dataDoc", FdataDoc);
    if (marcheazaListare_Specified()) boolean(w, "marcheazaListare", FmarcheazaListare);
    if (nrDoc_Specified()) text(w, "nrDoc", FnrDoc);
    if (tipDoc_Specified()) text(w, "tipDoc", FtipDoc);
    w.writeEndElement();
}

void parametersClassListaDocCuData::write(QXmlStreamWriter& w, const QString& element) const
{
    w.writeStartElement(element);
    if (dataList_Specified()) dateTime(w, "dataList", FdataList);
    if (numeLista_Specified()) text(w, "numeLista", FnumeLista);
    if (partener_Specified()) text(w, "partener", Fpartener);
    w.writeEndElement();
}

void paramDataList::write(QXmlStreamWriter& w, const QString& element) const
{
    w.writeStartElement(element);
    if (cursRaportare_Specified()) number(w, "cursRaportare", FcursRaportare);
    if (dataIncep_Specified()) dateTime(w, "dataIncep", FdataIncep);
    if (dataIncepBal_Specified()) dateTime(w, "dataIncepBal", FdataIncepBal);
    if (dataIncepFin_Specified()) dateTime(w, "dataIncepFin", FdataIncepFin);
    if (dataSf_Specified()) dateTime(w, "dataSf", FdataSf);
    if (dataSfBal_Specified()) dateTime(w, "dataSfBal", FdataSfBal);
    if (dataSfFin_Specified()) dateTime(w, "dataSfFin", FdataSfFin);
    if (monedaRaportare_Specified()) text(w, "monedaRaportare", FmonedaRaportare);
    if (titluRaport_Specified()) text(w, "titluRaport", FtitluRaport);
    if (whereClause_Specified()) text(w, "whereClause", FwhereClause);
    w.writeEndElement();
}

void Exception2::write(QXmlStreamWriter& w, const QString& element) const
{
    w.writeStartElement(element);
    if (message__Specified()) text(w, "message", Fmessage_);
    w.writeEndElement();
}

// The result is Envelope, then Body, then the operation element in the service namespace, with the
// parameters inside. params may be empty, as in version(), which leaves the operation element
// empty.
QByteArray buildRequest(const QString& operation, const std::function<void(QXmlStreamWriter&)>& params)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument(QStringLiteral("1.0"));
    w.writeNamespace(kSoapEnv, QStringLiteral("SOAP-ENV"));
    w.writeStartElement(kSoapEnv, QStringLiteral("Envelope"));
    w.writeStartElement(kSoapEnv, QStringLiteral("Body"));
    // A prefix, not a default namespace: the parameter elements must stay unqualified.
    w.writeNamespace(serviceNamespace(), QStringLiteral("ns1"));
    w.writeStartElement(serviceNamespace(), operation);
    if (params) params(w);
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

std::optional<QString> parseResponse(const QString& operation, const QByteArray& body, int httpStatus)
{
    const QString httpText = QStringLiteral("HTTP %1").arg(httpStatus);
    // Checked first, so an empty answer gets its own message rather than the not-SOAP one.
    if (body.trimmed().isEmpty())
        throw TransportError(
            QStringLiteral("(%1) Serviciul de rapoarte a trimis un raspuns gol (%2).").arg(operation, httpText));

    QXmlStreamReader r(body);
    // The body is quoted in the error, collapsed to single spaces and cut to 300 characters plus
    // '...'. Any password element's text becomes ***.
    auto notSoap = [&]() -> TransportError {
        // what the server sent instead (an error page), its start; a request
        // echoed back must not show the report password
        static const QRegularExpression password(QStringLiteral("(<(?:\\w+:)?password>)[^<]*"));
        QString start = QString::fromUtf8(body).simplified();
        start.replace(password, QStringLiteral("\\1***"));
        if (start.size() > 300) start = start.left(300) + QStringLiteral("...");
        return TransportError(QStringLiteral("(%1) Raspunsul serviciului de rapoarte nu este un mesaj SOAP (%2): %3")
                                  .arg(operation, httpText, start));
    };
    // The first element must be an Envelope in the SOAP namespace. Header or other elements before
    // Body are skipped below.
    if (!r.readNextStartElement() || r.name() != QLatin1String("Envelope") || r.namespaceUri() != kSoapEnv)
        throw notSoap();

    bool inBody = false;
    while (r.readNextStartElement()) {
        if (r.name() == QLatin1String("Body") && r.namespaceUri() == kSoapEnv) {
            inBody = true;
            break;
        }
        r.skipCurrentElement();
    }
    if (!inBody) throw notSoap();
    // A Body with no child is reported as an empty answer, unless the reader hit a parse error.
    if (!r.readNextStartElement()) {
        if (r.hasError()) throw notSoap();
        throw TransportError(QStringLiteral("Serviciul de rapoarte a trimis un raspuns gol (%1).").arg(httpText));
    }

    // A fault throws whatever the HTTP status. faultstring is used first, then
    // detail/Exception/message, then a generic message with the status.
    if (r.name() == QLatin1String("Fault") && r.namespaceUri() == kSoapEnv) {
        QString faultString, detailMessage;
        while (r.readNextStartElement()) {
            if (r.name() == QLatin1String("faultstring")) {
                faultString = r.readElementText(QXmlStreamReader::IncludeChildElements);
            } else if (r.name() == QLatin1String("detail")) {
                while (r.readNextStartElement()) {
                    if (r.name() == QLatin1String("Exception")) {
                        while (r.readNextStartElement()) {
                            if (r.name() == QLatin1String("message"))
                                detailMessage = r.readElementText(QXmlStreamReader::IncludeChildElements);
                            else
                                r.skipCurrentElement();
                        }
                    } else {
                        r.skipCurrentElement();
                    }
                }
            } else {
                r.skipCurrentElement();
            }
        }
        QString msg = faultString.trimmed().isEmpty() ? detailMessage : faultString;
        if (msg.trimmed().isEmpty()) msg = QStringLiteral("Eroare la serviciul de rapoarte (%1).").arg(httpText);
        throw Exception(msg);
    }

    // Only the local name is compared: for "printDoc" the element must be printDocResponse.
    if (r.name() != QString(operation + QStringLiteral("Response"))) throw notSoap();
    std::optional<QString> result;
    while (r.readNextStartElement()) {
        // Only the first return element is used. If its xsi:nil is "true" or "1", the result stays
        // empty and the element is still read past. A child element inside return sets a reader
        // error, which the check below catches.
        if (r.name() == QLatin1String("return") && !result) {
            const QString nil = r.attributes().value(kXsi, QStringLiteral("nil")).toString().trimmed();
            const bool isNil = nil == QLatin1String("true") || nil == QLatin1String("1");
            const QString t = r.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
            if (!isNil) result = t;
        } else {
            r.skipCurrentElement();
        }
    }
    // Read to the end so a truncated or malformed answer is not taken as good.
    while (!r.atEnd()) r.readNext();
    if (r.hasError()) throw notSoap();
    // A non-200 status is reported only after a well-formed answer that is not a fault.
    if (httpStatus != 200)
        throw TransportError(QStringLiteral("Serviciul de rapoarte a raspuns cu %1.").arg(httpText));
    return result;
}

std::optional<QString> NaxWebReportClient::call(const QString& operation,
                                                const std::function<void(QXmlStreamWriter&)>& params)
{
    // Built before curl is set up, so a value with a forbidden character throws before any network
    // traffic.
    const QByteArray request = buildRequest(operation, params);
    Curl c;
    if (!c.h) throw TransportError(QStringLiteral("libcurl nu poate fi initializat."));
    char errbuf[CURL_ERROR_SIZE] = {0};
    QByteArray answer;
    const QByteArray u = url.toUtf8();
    curl_easy_setopt(c.h, CURLOPT_URL, u.constData());
    // Only http and https URLs are accepted, whatever the configured url holds.
    curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its time-outs, since the transfer runs on another thread.
    curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.h, CURLOPT_POST, 1L);
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, request.constData());
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.size()));
    c.headers = curl_slist_append(c.headers, "Content-Type: text/xml; charset=utf-8");
    c.headers = curl_slist_append(c.headers, "SOAPAction: \"\"");
    // An empty Expect header stops curl from waiting for a 100-continue reply before sending the
    // body.
    c.headers = curl_slist_append(c.headers, "Expect:");
    curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, long(connectTimeoutSec));
    Idle idle;
    idle.h = c.h;
    // transferTimeoutSec is the idle limit here, not the overall limit; the deadline below covers
    // the whole call.
    idle.limitMs = qint64(transferTimeoutSec) * 1000;
    idle.since.start();
    curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &idle);
    // a trickle never trips the idle time-out: the whole call has a deadline too
    const int deadlineMs = nax::http::overallDeadlineMs(transferTimeoutSec * 1000);
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, long(deadlineMs));
    setupCurlTls(c.h);

    CURLcode rc = CURLE_OK;
    QElapsedTimer took;
    took.start();
    // rc is captured by reference and read right after this returns.
    nax::gui::runOffGuiThread([&] { rc = curl_easy_perform(c.h); });
    // each message names the limit that ended the call
    const QString timeOut = QStringLiteral("(%1) Time-out: serviciul de rapoarte ").arg(operation);
    // Checked before rc, because an abort from the progress callback does not report as a
    // time-out.
    if (idle.tripped)
        throw TransportError(timeOut + QStringLiteral("nu a trimis nimic timp de %1 s").arg(transferTimeoutSec));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        // With a deadline of 60000 ms, a call ending at 59950 ms is reported as an incomplete
        // answer in 60 s. One ending at 5000 ms is reported as a refused connection instead.
        if (took.elapsed() >= deadlineMs - 100)  // curl counts from a moment later
            throw TransportError(timeOut + QStringLiteral("nu a trimis raspunsul intreg in %1 s")
                                               .arg(QLocale::c().toString(deadlineMs / 1000.0)));
        throw TransportError(timeOut + QStringLiteral("nu a acceptat conexiunea in %1 s").arg(connectTimeoutSec));
    }
    if (rc != CURLE_OK) {
        // The error buffer usually holds curl's more specific text; the generic text for the code
        // is used only when the buffer is empty.
        const QString msg = errbuf[0] ? QString::fromUtf8(errbuf) : QString::fromUtf8(curl_easy_strerror(rc));
        throw TransportError(nax::http::transportFailureText(rc, QStringLiteral("serviciul de rapoarte"), msg));
    }
    long status = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
    // The body is parsed even when the status is not 200, so a SOAP fault sent with an error
    // status still shows its own message.
    return parseResponse(operation, answer, int(status));
}

QByteArray NaxWebReportClient::callBytes(const QString& operation,
                                         const std::function<void(QXmlStreamWriter&)>& params)
{
    const std::optional<QString> text = call(operation, params);
    // An absent, nil or empty result is an error: it must never become an empty file.
    QByteArray b64;
    if (text) {
        // Whitespace is removed so line-wrapped base64 decodes. A non-ASCII character becomes '!',
        // which is not base64, so decoding fails instead of quietly dropping it.
        for (const QChar ch : *text)
            if (!ch.isSpace()) b64.append(char(ch.unicode() < 128 ? ch.unicode() : '!'));
    }
    if (b64.isEmpty())
        throw TransportError(QStringLiteral("(%1) Serviciul de rapoarte nu a trimis niciun document.").arg(operation));
    // Aborting on bad input makes a damaged document throw instead of being partly decoded.
    const auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        throw TransportError(QStringLiteral("(%1) Documentul primit de la serviciul de rapoarte nu poate fi citit.")
                                 .arg(operation));
    // Decoding can succeed yet yield no bytes; that is treated like a missing document.
    if (decoded.decoded.isEmpty())
        throw TransportError(QStringLiteral("(%1) Serviciul de rapoarte nu a trimis niciun document.").arg(operation));
    return decoded.decoded;
}

QByteArray NaxWebReportClient::printConfInstPlata(const accessClass& accessPoint,
                                                  const parametersClassListaDocCuData& paramsCall)
{
    // The names of the parameter elements differ between operations (paramsCall here,
    // parametersClass or paramDataList elsewhere) and must match what the service expects.
    return callBytes("printConfInstPlata", [&](QXmlStreamWriter& w) {
        accessPoint.write(w, "accessPoint");
        paramsCall.write(w, "paramsCall");
    });
}

QByteArray NaxWebReportClient::printDoc(const accessClass& accessPoint, const parametersClass& paramsCall)
{
    return callBytes("printDoc", [&](QXmlStreamWriter& w) {
        accessPoint.write(w, "accessPoint");
        paramsCall.write(w, "paramsCall");
    });
}

QByteArray NaxWebReportClient::printDocFaraTip(const accessClass& accessPoint, const parametersClass& p)
{
    return callBytes("printDocFaraTip", [&](QXmlStreamWriter& w) {
        accessPoint.write(w, "accessPoint");
        p.write(w, "parametersClass");
    });
}

QByteArray NaxWebReportClient::printFoaieParcurs(const accessClass& accessPoint, const parametersClass& p)
{
    return callBytes("printFoaieParcurs", [&](QXmlStreamWriter& w) {
        accessPoint.write(w, "accessPoint");
        p.write(w, "parametersClass");
    });
}

QByteArray NaxWebReportClient::printRaportUnParam(const accessClass& accessPoint, const parametersClass& p)
{
    return callBytes("printRaportUnParam", [&](QXmlStreamWriter& w) {
        accessPoint.write(w, "accessPoint");
        p.write(w, "parametersClass");
    });
}

QByteArray NaxWebReportClient::printRaportDoiParam(const accessClass& accessPoint, const QString& pTitluRaport,
                                                   const QString& pWhere)
{
    return callBytes("printRaportDoiParam", [&](QXmlStreamWriter& w) {
        accessPoint.write(w, "accessPoint");
        // Written as two plain text elements; they still pass the character check.
        text(w, "pTitluRaport", pTitluRaport);
        text(w, "pWhere", pWhere);
    });
}

QByteArray NaxWebReportClient::printRaportDataList(const accessClass& accessPoint, const paramDataList& p)
{
    return callBytes("printRaportDataList", [&](QXmlStreamWriter& w) {
        accessPoint.write(w, "accessPoint");
        p.write(w, "paramDataList");
    });
}

QByteArray NaxWebReportClient::printRaportDataListOLD(const accessClass& accessPoint, const paramDataList& p)
{
    return callBytes("printRaportDataListOLD", [&](QXmlStreamWriter& w) {
        accessPoint.write(w, "accessPoint");
        p.write(w, "paramDataList");
    });
}

QByteArray NaxWebReportClient::printSalRaportFaraParam(const accessClass& accessPoint)
{
    return callBytes("printSalRaportFaraParam", [&](QXmlStreamWriter& w) { accessPoint.write(w, "accessPoint"); });
}

QString NaxWebReportClient::version()
{
    // Uses call() rather than callBytes, so an absent or nil result gives an empty string instead
    // of an error.
    return call("version", {}).value_or(QString());
}

}  // namespace NaxWebReportService
