#pragma once
// Blocking HTTP over libcurl for the tax-authority client.
//
// Every request runs on a fresh curl handle, so nothing of one call (cookies,
// headers) reaches the next. Connections and TLS sessions are kept alive and
// reused, but only between requests of the same client identity: bearer
// token, anonymous, or the very client certificate that would be presented
// (chosen before the request). A request body is never sent twice by the
// transport: when a kept connection dies before any answer, libcurl would send
// the request again by itself; for a body it cannot rewind, so the request ends
// with an error instead (GET and HEAD, without body, are still repeated).
// HTTP/1.1 is forced so answers carry reason phrases. Server certificates are always verified; the CA file of the
// settings (NAX_CA_FILE) is trusted besides the system's.
//
// Redirects (at most kMaxRedirects) are followed by this layer: a request
// made over HTTPS only to HTTPS, and a request body only on the same
// scheme, host and port; a refused redirect is a TransportError naming the
// target's scheme, host and port. Besides the idle time-out every request
// has an overall deadline (overallDeadlineMs), counted from the moment the
// last byte of its body was handed to the network (from its start when it has
// none): it stops an answer that does not come or trickles, not a body on its way.
//
// Two clients sit on the one transport:
//   HttpClient  the plain HTTPS client: returns every HTTP status, raises only
//               for failures below HTTP (TransportError, its own message);
//   RestClient  the REST request layer: base URL + resource, query and form
//               parameters percent-encoded in order, raises "REST request
//               failed: <cause>" below HTTP and the status line (StatusError)
//               for a status >= 500.
// A client certificate is presented only when the server asks for one: the
// client's certificate callback gets the certificates of the store and
// returns the position of the one to present; an exception it throws aborts
// the handshake and is raised again once the call has returned. For an
// HTTPS request without a bearer token the callback is asked before the
// request (its answer names the connections the request may use); a failure
// there is only raised if a handshake then asks for the certificate.

#include "cert_store.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <stdexcept>

namespace nax::http {

class HttpError : public std::runtime_error {
public:
    explicit HttpError(const QString& message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

// No answer arrived: name resolution, connection, time-out, TLS, refused
// certificate choice, a request refused before sending.
class TransportError : public HttpError {
public:
    explicit TransportError(const QString& message, bool requestSent = false)
        : HttpError(message), m_requestSent(requestSent) {}
    // Some of the request's body had gone out: the server may have taken the
    // request without its answer arriving.
    bool requestSent() const { return m_requestSent; }

private:
    bool m_requestSent;
};

// REST layer only: the answer's status was 500 or above; the message is the
// status line ("HTTP/1.1 503 Service Unavailable").
class StatusError : public HttpError {
public:
    StatusError(const QString& statusLine, int status, const QByteArray& body = QByteArray())
        : HttpError(statusLine), m_status(status), m_body(body) {}
    int status() const { return m_status; }
    QByteArray body() const { return m_body; }  // for the caller's own message

private:
    int m_status;
    QByteArray m_body;
};

struct Response {
    int statusCode = 0;
    QString httpVersion;   // "HTTP/1.1"
    QString statusText;    // reason phrase
    QString statusLine;    // "HTTP/1.1 200 OK"
    QList<QPair<QByteArray, QByteArray>> headers;  // of the final answer, in order
    QString contentType;   // whole header value, "" when none
    QString mediaType;     // without parameters, letter case kept
    QString charset;       // the charset parameter, "" when none
    QByteArray body;       // bytes as received (no content coding is negotiated)
    QString effectiveUrl;

    QByteArray header(const QByteArray& name) const;  // first value, case-insensitive name
    QString text() const;      // decoded by the named charset, UTF-8 when none
    QString utf8Text() const;  // always UTF-8 (invalid bytes become U+FFFD)
};

// Receives the offered certificates (in store order) and returns the
// position to present, or -1 for none.
using CertificateCallback = std::function<int(const QList<nax::certs::ClientCertificate>&)>;

constexpr int kDefaultTimeoutMs = 60000;
constexpr int kMaxRedirects = 5;

// Longest a request may wait for its whole answer once its body is out,
// redirects included: its time-out plus half of it, at least one second more.
// A time-out of 0 or less sets none.
constexpr int overallDeadlineMs(int timeoutMs)
{
    return timeoutMs <= 0 ? 0 : timeoutMs + (timeoutMs / 2 > 1000 ? timeoutMs / 2 : 1000);
}

// What the operator reads for a libcurl failure (its code and its own text)
// on the way to `server`: the common ones (time-out, no connection, name not
// resolved, TLS handshake or certificate) as a Romanian sentence with
// libcurl's text after it in parentheses; any other as libcurl's text.
QString transportFailureText(int curlCode, const QString& server, const QString& curlText);

// The prefix of a REST client's failure below HTTP.
inline const char kRestFailed[] = "Cererea catre server a esuat: ";

// One HTTP exchange, the common ground of both clients.
struct Transfer {
    QByteArray method = "GET";
    QString url;                                // escaped by escapeUrl() before sending
    QList<QPair<QString, QString>> headers;     // sent as given; "" value = not sent
    bool hasBody = false;
    QByteArray body;
    int connectTimeoutMs = kDefaultTimeoutMs;
    int readTimeoutMs = kDefaultTimeoutMs;      // longest time without any byte moving
    CertificateCallback certificateCallback;
    bool keepCookies = false;                   // cookies kept in memory across this request's redirects
};

// Runs one exchange; throws TransportError with the cause when no answer arrived.
Response perform(const Transfer& t);

// Percent-escapes only what cannot stand in a URL (controls, blank, non-ASCII,
// and " # < > \ ^ ` { | }); everything else, reserved characters included,
// goes out as written.
QByteArray escapeUrl(const QString& url);

// Percent-encodes a query or form name or value (UTF-8 bytes): everything
// but letters, digits and - . _ ~ / : @ ! $ ' ( ) * , so & = + # % ; ?
// blanks and non-ASCII text never change the request's structure. Throws TransportError for CR, LF or NUL,
// which no server would read as written.
QString encodeComponent(const QString& value);

// Throws TransportError when a value carries CR, LF or NUL (what names the
// header or parameter; the value itself never reaches the message).
void refuseLineBreaks(const QString& value, const QString& what);

// ---------------------------------------------------------------- plain client

class HttpClient {
public:
    HttpClient();

    int connectionTimeout = kDefaultTimeoutMs;
    int sendTimeout = kDefaultTimeoutMs;
    int responseTimeout = kDefaultTimeoutMs;
    QString userAgent;     // "" sends none
    QString contentType;   // request content type; "" sends none
    QString accept;        // "" sends curl's default
    CertificateCallback certificateCallback;

    // Every status is returned; failures below HTTP raise TransportError.
    Response get(const QString& url, const QList<QPair<QString, QString>>& headers = {});
    Response post(const QString& url, const QByteArray& body,
                  const QList<QPair<QString, QString>>& headers = {});
    Response execute(const QByteArray& method, const QString& url, const QByteArray* body,
                     const QList<QPair<QString, QString>>& headers = {});
};

// ---------------------------------------------------------------- REST layer

enum class ParamKind { Query, Form, Header };

struct RestParam {
    ParamKind kind;
    QString name;
    QString value;
};

// One request: built afresh by each operation, so nothing of an earlier call
// stays on it.
class RestRequest {
public:
    static const QString kDefaultAccept;  // "application/json, text/plain; q=0.9, text/html;q=0.8,"

    QByteArray method = "GET";
    QString resource;               // appended to the client's base URL
    QString accept = kDefaultAccept;
    QList<RestParam> params;        // in the order added; query and form ones go out percent-encoded
    bool keepCookies = false;       // accept cookies while following this request's redirects

    void addQuery(const QString& name, const QString& value) { params.append({ParamKind::Query, name, value}); }
    void addForm(const QString& name, const QString& value) { params.append({ParamKind::Form, name, value}); }
    void addHeader(const QString& name, const QString& value) { params.append({ParamKind::Header, name, value}); }
    void clearParams() { params.clear(); }

    // Raw body with its content type (none is sent without a body).
    void setBody(const QByteArray& body, const QString& contentType);
    void clearBody();
    bool hasBody() const { return m_hasBody; }
    QByteArray body() const { return m_body; }
    QString contentType() const { return m_contentType; }

private:
    bool m_hasBody = false;
    QByteArray m_body;
    QString m_contentType;
};

class RestClient {
public:
    static constexpr int kLayerDefaultTimeoutMs = 30000;  // the REST layer's own default

    explicit RestClient(const QString& baseUrl = QString(), int timeoutMs = kDefaultTimeoutMs);

    QString baseUrl;
    int connectTimeout;
    int readTimeout;
    QString userAgent;
    CertificateCallback certificateCallback;

    void setTimeouts(int ms) { connectTimeout = readTimeout = ms; }
    // Back to the layer's defaults: no base URL, 30000 ms time-outs, default user agent.
    void resetToDefaults();

    // Base URL and resource joined with exactly one "/" (an empty resource
    // leaves the base unchanged), then the query parameters.
    QString buildUrl(const RestRequest& request) const;

    // Statuses below 500 come back as answers; 500 and above raise StatusError;
    // failures below HTTP raise TransportError kRestFailed + cause.
    Response execute(const RestRequest& request);
};

}  // namespace nax::http
