#include "http_client.h"

#include "nax_settings.h"
#include "tls_trust.h"

#include <QElapsedTimer>
#include <QUrl>

#include <curl/curl.h>
#include <iconv.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>

namespace nax::http {
namespace {

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Context {
    Response response;
    bool finalHeaders = false;
    // inactivity time-out
    QElapsedTimer idle;
    curl_off_t lastMoved = -1;
    int readTimeoutMs = kDefaultTimeoutMs;
    bool timedOut = false;
    // the trusted certificates, shared by every handshake of the process
    X509_STORE* trust = nullptr;
    // client certificate
    const CertificateCallback* certificateCallback = nullptr;
    QString certificateError;
};

size_t onBody(char* data, size_t size, size_t n, void* user)
{
    auto* ctx = static_cast<Context*>(user);
    ctx->response.body.append(data, qsizetype(size * n));
    return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user)
{
    auto* ctx = static_cast<Context*>(user);
    QByteArray line(data, qsizetype(size * n));
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    Response& r = ctx->response;
    if (line.startsWith("HTTP/")) {
        // a new answer (redirect hop, interim 1xx): start over
        r.headers.clear();
        r.statusLine = QString::fromLatin1(line);
        const int sp1 = line.indexOf(' ');
        r.httpVersion = QString::fromLatin1(sp1 < 0 ? line : line.left(sp1));
        if (sp1 >= 0) {
            const int sp2 = line.indexOf(' ', sp1 + 1);
            r.statusCode = line.mid(sp1 + 1, sp2 < 0 ? -1 : sp2 - sp1 - 1).toInt();
            r.statusText = sp2 < 0 ? QString() : QString::fromUtf8(line.mid(sp2 + 1));
        }
    } else {
        const int colon = line.indexOf(':');
        if (colon > 0)
            r.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return size * n;
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
    auto* ctx = static_cast<Context*>(user);
    const curl_off_t moved = dlnow + ulnow;
    if (moved != ctx->lastMoved) {
        ctx->lastMoved = moved;
        ctx->idle.restart();
        return 0;
    }
    if (ctx->readTimeoutMs > 0 && ctx->idle.elapsed() > ctx->readTimeoutMs) {
        ctx->timedOut = true;
        return 1;
    }
    return 0;
}

// Called by OpenSSL when the server asks for a client certificate. Nothing
// may be thrown through OpenSSL: a failure is kept and the handshake stopped.
int onCertificateRequest(SSL* ssl, void* user)
{
    auto* ctx = static_cast<Context*>(user);
    try {
        const QList<nax::certs::ClientCertificate> offered = nax::certs::loadConfiguredStore();
        if (offered.isEmpty()) return 1;
        const int index = (*ctx->certificateCallback)(offered);
        if (index < 0 || index >= offered.size()) return 1;
        const auto& c = offered.at(index);
        if (SSL_use_certificate(ssl, c.certificate.get()) != 1 || SSL_use_PrivateKey(ssl, c.privateKey.get()) != 1) {
            ctx->certificateError = QStringLiteral("Certificatul %1 nu poate fi folosit").arg(c.serialNumber);
            return 0;
        }
        for (const auto& extra : c.chain) SSL_add1_chain_cert(ssl, extra.get());
        return 1;
    } catch (const std::exception& e) {
        ctx->certificateError = QString::fromUtf8(e.what());
    } catch (...) {
        ctx->certificateError = QStringLiteral("Eroare la alegerea certificatului");
    }
    if (ctx->certificateError.isEmpty()) ctx->certificateError = QStringLiteral("Eroare la alegerea certificatului");
    return 0;
}

CURLcode onSslContext(CURL*, void* sslctx, void* user)
{
    auto* ctx = static_cast<Context*>(user);
    if (!nax::tls::installStore(sslctx, ctx->trust)) return CURLE_SSL_CACERT_BADFILE;
    if (ctx->certificateCallback && *ctx->certificateCallback)
        SSL_CTX_set_cert_cb(static_cast<SSL_CTX*>(sslctx), onCertificateRequest, ctx);
    return CURLE_OK;
}

QString hostOf(const QString& url)
{
    const QUrl u(url);
    return u.isValid() && !u.host().isEmpty()
               ? u.scheme() + "://" + u.host() + (u.port() > 0 ? ":" + QString::number(u.port()) : QString())
               : QStringLiteral("server");
}

QString decode(const QByteArray& bytes, const QString& charset)
{
    const QString cs = charset.trimmed().toLower();
    if (cs.isEmpty() || cs == "utf-8" || cs == "utf8") return QString::fromUtf8(bytes);
    if (cs == "iso-8859-1" || cs == "latin1" || cs == "us-ascii") return QString::fromLatin1(bytes);
    iconv_t cd = iconv_open("UTF-8", cs.toLatin1().constData());
    if (cd == iconv_t(-1)) return QString::fromUtf8(bytes);
    QByteArray in = bytes;
    QByteArray out(in.size() * 4 + 16, '\0');
    char* ip = in.data();
    size_t il = size_t(in.size());
    char* op = out.data();
    size_t ol = size_t(out.size());
    while (il > 0) {
        if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1)) {
            if (errno == E2BIG) break;
            // an invalid byte: keep going with a replacement character
            static const char repl[] = "\xEF\xBF\xBD";
            if (ol < 3) break;
            memcpy(op, repl, 3);
            op += 3;
            ol -= 3;
            ++ip;
            --il;
        }
    }
    iconv_close(cd);
    return QString::fromUtf8(out.constData(), qsizetype(op - out.data()));
}

void parseContentType(Response& r)
{
    r.contentType = QString::fromUtf8(r.header("Content-Type"));
    const QStringList parts = r.contentType.split(';');
    r.mediaType = parts.value(0).trimmed();
    r.charset.clear();
    for (int i = 1; i < parts.size(); ++i) {
        const QString p = parts.at(i).trimmed();
        if (p.startsWith(QStringLiteral("charset="), Qt::CaseInsensitive)) {
            QString v = p.mid(8).trimmed();
            if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
            r.charset = v;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- helpers

QByteArray Response::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return QByteArray();
}

QString Response::text() const { return decode(body, charset); }
QString Response::utf8Text() const { return QString::fromUtf8(body); }

QByteArray escapeUrl(const QString& url)
{
    static const QByteArray unsafe = QByteArrayLiteral("\"#<>\\^`{|}");
    const QByteArray in = url.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (char ch : in) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || unsafe.contains(ch)) {
            static const char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

void refuseLineBreaks(const QString& value, const QString& what)
{
    if (value.contains('\r') || value.contains('\n') || value.contains(QChar(0)))
        throw TransportError(QStringLiteral("Cererea nu a fost trimisa: %1 contine un caracter CR, LF sau NUL")
                                 .arg(what));
}

Response perform(const Transfer& t)
{
    globalInit();
    refuseLineBreaks(t.url, QStringLiteral("adresa"));
    for (const auto& h : t.headers) {
        refuseLineBreaks(h.first, QStringLiteral("numele unui antet"));
        refuseLineBreaks(h.second, QStringLiteral("antetul \"%1\"").arg(h.first));
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw TransportError(QStringLiteral("Clientul HTTP nu poate fi initializat"));
    CURL* c = h.get();

    Context ctx;
    ctx.readTimeoutMs = t.readTimeoutMs;
    ctx.certificateCallback = &t.certificateCallback;
    char errbuf[CURL_ERROR_SIZE] = {0};

    const QByteArray url = escapeUrl(t.url);
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, long(kMaxRedirects));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);

    // server certificates are always verified, against the process's shared
    // store (system CAs + NAX_CA_FILE) given to the handshake in onSslContext
    std::shared_ptr<X509_STORE> trust;
    try {
        trust = nax::tls::trustStore();
    } catch (const nax::tls::TrustError& e) {
        throw TransportError(QString::fromStdString(e.what()));
    }
    ctx.trust = trust.get();
    nax::tls::verifyWithoutCaFiles(c);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ctx);

    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(t.connectTimeoutMs));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ctx);

    const QByteArray method = t.method.toUpper();
    if (method == "GET" && !t.hasBody) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        if (method == "POST") curl_easy_setopt(c, CURLOPT_POST, 1L);
        else curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.constData());
        if (t.hasBody || method == "POST") {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t.body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.body.constData());
        }
    }

    curl_slist* list = nullptr;
    QList<QByteArray> lines;
    bool contentTypeGiven = false;
    for (const auto& hd : t.headers) {
        if (hd.first.compare(QStringLiteral("Content-Type"), Qt::CaseInsensitive) == 0) contentTypeGiven = true;
        // "Name:" with nothing after it keeps curl from sending its own
        lines << (hd.first.toUtf8() + ":" + (hd.second.isEmpty() ? QByteArray() : " " + hd.second.toUtf8()));
    }
    if (!contentTypeGiven) lines << QByteArrayLiteral("Content-Type:");
    lines << QByteArrayLiteral("Expect:");
    for (const QByteArray& l : lines) list = curl_slist_append(list, l.constData());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listGuard(list, curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    ctx.idle.start();
    const CURLcode rc = curl_easy_perform(c);

    if (!ctx.certificateError.isEmpty()) throw TransportError(ctx.certificateError);
    if (ctx.timedOut)
        throw TransportError(QStringLiteral("Time-out: %1 nu a raspuns in %2 ms").arg(hostOf(t.url)).arg(t.readTimeoutMs));
    if (rc == CURLE_OPERATION_TIMEDOUT)
        throw TransportError(QStringLiteral("Time-out: %1 nu a raspuns in %2 ms").arg(hostOf(t.url)).arg(t.connectTimeoutMs));
    if (rc != CURLE_OK) {
        const QString cause = errbuf[0] ? QString::fromUtf8(errbuf) : QString::fromUtf8(curl_easy_strerror(rc));
        throw TransportError(cause);
    }

    Response r = std::move(ctx.response);
    char* eff = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) r.effectiveUrl = QString::fromUtf8(eff);
    parseContentType(r);
    return r;
}

// ---------------------------------------------------------------- plain client

HttpClient::HttpClient() = default;

Response HttpClient::get(const QString& url, const QList<QPair<QString, QString>>& headers)
{
    return execute("GET", url, nullptr, headers);
}

Response HttpClient::post(const QString& url, const QByteArray& body, const QList<QPair<QString, QString>>& headers)
{
    return execute("POST", url, &body, headers);
}

Response HttpClient::execute(const QByteArray& method, const QString& url, const QByteArray* body,
                             const QList<QPair<QString, QString>>& headers)
{
    Transfer t;
    t.method = method;
    t.url = url;
    if (body) {
        t.hasBody = true;
        t.body = *body;
    }
    t.connectTimeoutMs = connectionTimeout;
    t.readTimeoutMs = qMax(sendTimeout, responseTimeout);
    t.certificateCallback = certificateCallback;
    t.headers << qMakePair(QStringLiteral("User-Agent"), userAgent);
    if (!accept.isEmpty()) t.headers << qMakePair(QStringLiteral("Accept"), accept);
    t.headers << qMakePair(QStringLiteral("Content-Type"), contentType);
    t.headers += headers;
    return perform(t);
}

// ---------------------------------------------------------------- REST layer

const QString RestRequest::kDefaultAccept = QStringLiteral("application/json, text/plain; q=0.9, text/html;q=0.8,");

void RestRequest::setBody(const QByteArray& body, const QString& contentType)
{
    m_hasBody = true;
    m_body = body;
    m_contentType = contentType;
}

void RestRequest::clearBody()
{
    m_hasBody = false;
    m_body.clear();
    m_contentType.clear();
}

namespace {
const QString kRestUserAgent = QStringLiteral("nax-rest-client/1.0");
}

RestClient::RestClient(const QString& base, int timeoutMs)
    : baseUrl(base), connectTimeout(timeoutMs), readTimeout(timeoutMs), userAgent(kRestUserAgent)
{
}

void RestClient::resetToDefaults()
{
    baseUrl.clear();
    connectTimeout = readTimeout = kLayerDefaultTimeoutMs;
    userAgent = kRestUserAgent;
}

QString RestClient::buildUrl(const RestRequest& request) const
{
    QString url = baseUrl;
    const QString& res = request.resource;
    if (!res.isEmpty()) {
        const bool baseSlash = url.endsWith('/');
        const bool resSlash = res.startsWith('/');
        if (baseSlash && resSlash) url += res.mid(1);
        else if (baseSlash || resSlash) url += res;
        else url += '/' + res;
    }
    QString query;
    for (const RestParam& p : request.params) {
        if (p.kind != ParamKind::Query) continue;
        if (!query.isEmpty()) query += '&';
        query += p.name + '=' + p.value;
    }
    if (!query.isEmpty()) url += (url.contains('?') ? '&' : '?') + query;
    return url;
}

Response RestClient::execute(const RestRequest& request)
{
    try {
        for (const RestParam& p : request.params) {
            refuseLineBreaks(p.name, QStringLiteral("numele parametrului \"%1\"").arg(p.name.simplified()));
            refuseLineBreaks(p.value, p.kind == ParamKind::Header ? QStringLiteral("antetul \"%1\"").arg(p.name)
                                                                  : QStringLiteral("parametrul \"%1\"").arg(p.name));
        }
        Transfer t;
        t.method = request.method;
        t.url = buildUrl(request);
        t.connectTimeoutMs = connectTimeout;
        t.readTimeoutMs = readTimeout;
        t.certificateCallback = certificateCallback;
        t.headers << qMakePair(QStringLiteral("User-Agent"), userAgent);
        if (!request.accept.isEmpty()) t.headers << qMakePair(QStringLiteral("Accept"), request.accept);

        QString form;
        for (const RestParam& p : request.params) {
            if (p.kind == ParamKind::Header) t.headers << qMakePair(p.name, p.value);
            if (p.kind == ParamKind::Form) {
                if (!form.isEmpty()) form += '&';
                form += p.name + '=' + p.value;
            }
        }
        if (request.hasBody()) {
            t.hasBody = true;
            t.body = request.body();
            t.headers << qMakePair(QStringLiteral("Content-Type"), request.contentType());
        } else if (!form.isEmpty()) {
            t.hasBody = true;
            t.body = escapeUrl(form);
            t.headers << qMakePair(QStringLiteral("Content-Type"), QStringLiteral("application/x-www-form-urlencoded"));
        }
        Response r = perform(t);
        if (r.statusCode >= 500) throw StatusError(r.statusLine, r.statusCode, r.body);
        return r;
    } catch (const TransportError& e) {
        throw TransportError(QStringLiteral("REST request failed: ") + e.message());
    }
}

}  // namespace nax::http
