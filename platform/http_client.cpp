#include "http_client.h"

#include "gui_wait.h"
#include "nax_settings.h"
#include "tls_trust.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QUrl>

#include <curl/curl.h>
#include <iconv.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace nax::http {
namespace {

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Context {
    Response response;
    // inactivity time-out
    QElapsedTimer idle;
    curl_off_t lastMoved = -1;
    int readTimeoutMs = kDefaultTimeoutMs;
    bool timedOut = false;
    // the request body, handed to libcurl by onRead and never rewound
    const QByteArray* body = nullptr;
    qsizetype bodyPos = 0;
    bool bodyStarted = false;  // some of it went out
    bool bodyHandedOver = false;  // all of it given to libcurl
    // the overall deadline, counted from the end of the body: once the
    // socket's send queue holds none of it
    CURL* handle = nullptr;
    const QElapsedTimer* clock = nullptr;
    qint64 bodyEndMs = -1;
    int deadlineMs = 0;
    int lastQueued = -1;
    // the trusted certificates, shared by every handshake of the process
    X509_STORE* trust = nullptr;
    // client certificate: chosen before the request (chosen), or asked of the
    // callback during the handshake (lazy)
    const CertificateCallback* certificateCallback = nullptr;
    std::shared_ptr<const QList<nax::certs::ClientCertificate>> offered;
    int chosen = -1;
    bool lazy = false;
    QByteArray presented;  // fingerprint of the certificate a handshake presented
    QString certificateError;
};

// The transfer under way on this thread. A kept connection's TLS context
// outlives the transfer that opened it, so its callbacks look the transfer
// up here instead of holding a pointer to it.
thread_local Context* tCurrent = nullptr;

struct CurrentTransfer {
    explicit CurrentTransfer(Context* c) : previous(tCurrent) { tCurrent = c; }
    ~CurrentTransfer() { tCurrent = previous; }
    Context* previous;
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

size_t onRead(char* buffer, size_t size, size_t n, void* user)
{
    auto* ctx = static_cast<Context*>(user);
    const qsizetype left = ctx->body->size() - ctx->bodyPos;
    const qsizetype take = qMin(left, qsizetype(size * n));
    if (take > 0) {
        std::memcpy(buffer, ctx->body->constData() + ctx->bodyPos, size_t(take));
        ctx->bodyPos += take;
        ctx->bodyStarted = true;
    }
    if (ctx->bodyPos >= ctx->body->size()) ctx->bodyHandedOver = true;
    return size_t(take);
}

// libcurl rewinds the body only to send it again on a new connection, after a
// kept one died before any answer: the server may have taken it already, so
// the request fails instead (an upload is never repeated unasked).
int onSeek(void* user, curl_off_t offset, int origin)
{
    const auto* ctx = static_cast<const Context*>(user);
    return offset == 0 && origin == SEEK_SET && ctx->bodyPos == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// Bytes of the connection still waiting in the kernel to reach the server, -1 when unknown.
int sendQueued(CURL* c)
{
    curl_socket_t sock = CURL_SOCKET_BAD;
    int queued = -1;
    if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) return -1;
    return ::ioctl(sock, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
    auto* ctx = static_cast<Context*>(user);
    // the body's last bytes leave the kernel's queue: still moving, not yet ended
    if (ctx->bodyHandedOver && ctx->bodyEndMs < 0) {
        const int queued = sendQueued(ctx->handle);
        if (queued <= 0) {
            ctx->bodyEndMs = ctx->clock->elapsed();
        } else if (queued != ctx->lastQueued) {
            ctx->lastQueued = queued;
            ctx->idle.restart();
        }
    }
    if (ctx->deadlineMs > 0 && ctx->bodyEndMs >= 0 && ctx->clock->elapsed() - ctx->bodyEndMs > ctx->deadlineMs) {
        ctx->timedOut = true;
        return 1;
    }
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

QByteArray fingerprint(const nax::certs::ClientCertificate& c)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!c.certificate || X509_digest(c.certificate.get(), EVP_sha256(), md, &n) != 1) return QByteArray("?");
    return QByteArray(reinterpret_cast<const char*>(md), int(n)).toHex();
}

// The configured certificate store, read again only when the folder, a file
// in it or the passphrase changed (PKCS#12 decoding costs milliseconds).
std::shared_ptr<const QList<nax::certs::ClientCertificate>> offeredCertificates()
{
    static std::mutex mutex;
    static QByteArray key;
    static std::shared_ptr<const QList<nax::certs::ClientCertificate>> cached;
    const auto& s = nax::settings();
    QByteArray stamp = QFile::encodeName(s.certDir) + '\0' + s.certPassword.toUtf8() + '\0';
    auto add = [&stamp](const QByteArray& path) {
        struct stat st {};
        if (::stat(path.constData(), &st) != 0) return;
        stamp += path + ':' + QByteArray::number(qulonglong(st.st_ino)) + ':' + QByteArray::number(qlonglong(st.st_size))
                 + ':' + QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.'
                 + QByteArray::number(qlonglong(st.st_mtim.tv_nsec)) + '\0';
    };
    add(QFile::encodeName(s.certDir));
    const QDir dir(s.certDir);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden, QDir::Name))
        add(QFile::encodeName(dir.filePath(name)));
    std::lock_guard<std::mutex> lock(mutex);
    if (!cached || stamp != key) {
        cached = std::make_shared<const QList<nax::certs::ClientCertificate>>(nax::certs::loadConfiguredStore());
        key = stamp;
    }
    return cached;
}

// Called by OpenSSL when the server asks for a client certificate. Nothing
// may be thrown through OpenSSL: a failure is kept and the handshake stopped.
int onCertificateRequest(SSL* ssl, void*)
{
    Context* ctx = tCurrent;
    if (!ctx) return 1;  // no transfer of ours under way: present nothing
    try {
        int index = ctx->chosen;
        if (ctx->lazy) {
            if (!ctx->offered) ctx->offered = offeredCertificates();
            if (ctx->offered->isEmpty()) return 1;
            // the choice reads the database, which belongs to the waiting thread
            nax::gui::onWaitingThread([&] { index = (*ctx->certificateCallback)(*ctx->offered); });
        }
        if (!ctx->offered || index < 0 || index >= ctx->offered->size()) return 1;
        const auto& c = ctx->offered->at(index);
        if (SSL_use_certificate(ssl, c.certificate.get()) != 1 || SSL_use_PrivateKey(ssl, c.privateKey.get()) != 1) {
            ctx->certificateError = QStringLiteral("Certificatul %1 nu poate fi folosit").arg(c.serialNumber);
            return 0;
        }
        for (const auto& extra : c.chain) SSL_add1_chain_cert(ssl, extra.get());
        ctx->presented = fingerprint(c);
        return 1;
    } catch (const std::exception& e) {
        ctx->certificateError = QString::fromUtf8(e.what());
    } catch (...) {
        ctx->certificateError = QStringLiteral("Eroare la alegerea certificatului");
    }
    if (ctx->certificateError.isEmpty()) ctx->certificateError = QStringLiteral("Eroare la alegerea certificatului");
    return 0;
}

CURLcode onSslContext(CURL*, void* sslctx, void*)
{
    Context* ctx = tCurrent;
    if (!ctx || !nax::tls::installStore(sslctx, ctx->trust)) return CURLE_SSL_CACERT_BADFILE;
    if (ctx->certificateCallback && *ctx->certificateCallback)
        SSL_CTX_set_cert_cb(static_cast<SSL_CTX*>(sslctx), onCertificateRequest, nullptr);
    return CURLE_OK;
}

// ---------------------------------------------------------------- kept connections

// One libcurl share (connections, TLS sessions, names) per client identity,
// so a connection or a resumed TLS session opened with one client
// certificate never carries a request of another identity. Every pool is
// dropped when the trusted certificates change: its connections were
// verified against the old ones.
class Pools {
public:
    static Pools& instance()
    {
        static Pools* p = new Pools;  // kept to the end: no TLS shutdown after OpenSSL's own clean-up
        return *p;
    }

    // A handle for one transfer of the identity: the pool's own when it is
    // free (kept from one request to the next, with libcurl's state behind
    // it), else one of its own. A transfer that keeps cookies always gets its
    // own: they must go with it.
    struct Lease {
        std::string identity;
        CURLSH* share = nullptr;
        CURL* handle = nullptr;
        bool pooled = false;
    };

    Lease lease(const std::string& identity, const std::shared_ptr<X509_STORE>& trust, bool ownHandle)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Lease l;
        l.identity = identity;
        if (trust != m_trust) {
            for (auto& [id, pool] : m_shares) close(pool);
            m_shares.clear();
            m_trust = trust;  // held, so a new store never reuses the old one's address
        }
        auto it = m_shares.find(identity);
        if (it == m_shares.end()) {
            if (m_shares.size() >= kMaxPools) {
                // an identity long unused (a replaced certificate, say) closes its connections
                auto oldest = m_shares.begin();
                for (auto i = m_shares.begin(); i != m_shares.end(); ++i)
                    if (i->second.used < oldest->second.used) oldest = i;
                close(oldest->second);
                m_shares.erase(oldest);
            }
            CURLSH* sh = curl_share_init();
            if (sh) {
                curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lockData);
                curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlockData);
                curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
                curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
                curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
                it = m_shares.emplace(identity, Pool{sh, 0, nullptr}).first;
            }
        }
        if (it != m_shares.end()) {
            it->second.used = ++m_clock;
            l.share = it->second.share;
            if (!ownHandle && it->second.idle) {
                l.handle = std::exchange(it->second.idle, nullptr);
                l.pooled = true;
            }
        }
        if (!l.handle) {
            l.handle = curl_easy_init();
            l.pooled = !ownHandle && l.share;
        }
        return l;
    }

    // The handle goes back to its pool, its options cleared, when the pool
    // still has that share and no other handle waiting; else it is closed.
    void giveBack(Lease& l)
    {
        if (!l.handle) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_shares.find(l.identity);
        if (l.pooled && it != m_shares.end() && it->second.share == l.share && !it->second.idle) {
            curl_easy_reset(l.handle);
            it->second.idle = l.handle;
        } else {
            curl_easy_cleanup(l.handle);
        }
        l.handle = nullptr;
    }

    // Closes the pool's connections (its handles must be gone).
    void drop(const std::string& identity)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_shares.find(identity);
        if (it == m_shares.end()) return;
        close(it->second);
        m_shares.erase(it);
    }

private:
    static std::mutex& dataMutex(curl_lock_data data)
    {
        static std::mutex m[CURL_LOCK_DATA_LAST];
        return m[int(data) < int(CURL_LOCK_DATA_LAST) ? int(data) : 0];
    }
    static void lockData(CURL*, curl_lock_data data, curl_lock_access, void*) { dataMutex(data).lock(); }
    static void unlockData(CURL*, curl_lock_data data, void*) { dataMutex(data).unlock(); }

    static constexpr size_t kMaxPools = 8;
    struct Pool {
        CURLSH* share;
        quint64 used;
        CURL* idle;  // the pool's handle, when no transfer has it
    };
    static void close(Pool& p)
    {
        if (p.idle) curl_easy_cleanup(p.idle);
        curl_share_cleanup(p.share);  // in use elsewhere: left to that handle, forgotten here
    }
    std::mutex m_mutex;
    std::shared_ptr<X509_STORE> m_trust;
    std::map<std::string, Pool> m_shares;
    quint64 m_clock = 0;
};

bool carriesBearer(const Transfer& t)
{
    for (const auto& h : t.headers)
        if (h.first.compare(QStringLiteral("Authorization"), Qt::CaseInsensitive) == 0
            && h.second.startsWith(QStringLiteral("Bearer "), Qt::CaseInsensitive))
            return true;
    return false;
}

// The identity a request's connection must have been opened with. A
// request with a certificate callback and no bearer token learns here which
// certificate it would present, so it only meets connections that presented
// that one; when the choice fails, the handshake asks the callback again and
// raises what it raises.
std::string identityOf(const Transfer& t, Context& ctx)
{
    if (!t.certificateCallback) return "anonymous";
    if (QUrl(t.url).scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0) {
        ctx.lazy = true;  // no handshake to begin with
        return "plain";
    }
    if (carriesBearer(t)) {
        ctx.lazy = true;
        return "token";
    }
    try {
        ctx.offered = offeredCertificates();
        if (ctx.offered->isEmpty()) return "certificate:none";
        const int index = t.certificateCallback(*ctx.offered);
        if (index < 0 || index >= ctx.offered->size()) return "certificate:none";
        ctx.chosen = index;
        return "certificate:" + fingerprint(ctx.offered->at(index)).toStdString();
    } catch (...) {
        ctx.lazy = true;
        return "certificate:unsettled";
    }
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

QString encodeComponent(const QString& value)
{
    refuseLineBreaks(value, QStringLiteral("valoarea unui parametru"));
    // characters without a meaning in a query stay readable: / : @ ! $ ' ( ) * ,
    return QString::fromLatin1(QUrl::toPercentEncoding(value, QByteArrayLiteral("/:@!$'()*,")));
}

void refuseLineBreaks(const QString& value, const QString& what)
{
    if (value.contains('\r') || value.contains('\n') || value.contains(QChar(0)))
        throw TransportError(QStringLiteral("Cererea nu a fost trimisa: %1 contine un caracter CR, LF sau NUL")
                                 .arg(what));
}

namespace {

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    const QString sa = a.scheme().toLower(), sb = b.scheme().toLower();
    return sa == sb && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
           && a.port(sa == QLatin1String("https") ? 443 : 80) == b.port(sb == QLatin1String("https") ? 443 : 80);
}

// Sets method and body of one hop; the handle may carry those of the previous
// one. A body goes through onRead (not CURLOPT_POSTFIELDS, which libcurl may
// send again by itself). Returns whether the hop sends a body.
bool setMethod(CURL* c, const QByteArray& method, bool hasBody, const QByteArray& body)
{
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    if (method == "GET" && !hasBody) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        return false;
    }
    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        return false;
    }
    const bool sendsBody = hasBody || method == "POST";
    if (sendsBody) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.constData());
    return sendsBody;
}

QString refusedRedirect(const QString& target, const QString& why)
{
    return QStringLiteral("Redirectionarea catre %1 a fost refuzata: %2").arg(target, why);
}

}  // namespace

Response perform(const Transfer& t)
{
    globalInit();
    refuseLineBreaks(t.url, QStringLiteral("adresa"));
    for (const auto& h : t.headers) {
        refuseLineBreaks(h.first, QStringLiteral("numele unui antet"));
        refuseLineBreaks(h.second, QStringLiteral("antetul \"%1\"").arg(h.first));
    }

    // server certificates are always verified, against the process's shared
    // store (system CAs + NAX_CA_FILE) given to the handshake in onSslContext
    std::shared_ptr<X509_STORE> trust;
    try {
        trust = nax::tls::trustStore();
    } catch (const nax::tls::TrustError& e) {
        throw TransportError(QString::fromStdString(e.what()));
    }

    Context ctx;
    ctx.readTimeoutMs = t.readTimeoutMs;
    ctx.certificateCallback = &t.certificateCallback;
    ctx.trust = trust.get();
    const std::string identity = identityOf(t, ctx);

    // A handshake that presented a certificate the pool's identity does not
    // name (the callback asked during the handshake chose one) leaves a
    // connection no other request of the pool may use: the pool goes.
    struct AfterTransfer {
        const Context& ctx;
        const std::string& identity;
        ~AfterTransfer()
        {
            if (!ctx.presented.isEmpty() && identity != "certificate:" + ctx.presented.toStdString())
                Pools::instance().drop(identity);
        }
    } after{ctx, identity};

    // given back before the pool may be dropped above
    struct Leased {
        Pools::Lease lease;
        ~Leased() { Pools::instance().giveBack(lease); }
    } leased{Pools::instance().lease(identity, trust, t.keepCookies)};
    CURL* c = leased.lease.handle;
    CURLSH* share = leased.lease.share;
    if (!c) throw TransportError(QStringLiteral("Clientul HTTP nu poate fi initializat"));
    const CurrentTransfer current(&ctx);
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, by our rules
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    if (share) curl_easy_setopt(c, CURLOPT_SHARE, share);
    if (t.keepCookies) curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // in memory, gone with the handle

    nax::tls::verifyWithoutCaFiles(c);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);

    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(t.connectTimeoutMs));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);

    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &ctx);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &ctx);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ctx);

    QElapsedTimer clock;
    clock.start();
    const int deadlineMs = overallDeadlineMs(t.readTimeoutMs);
    ctx.clock = &clock;
    ctx.handle = c;
    ctx.deadlineMs = deadlineMs;
    ctx.body = &t.body;
    const bool overHttps = QUrl(t.url).scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0;

    QString url = t.url;
    QByteArray method = t.method.toUpper();
    bool hasBody = t.hasBody;
    QList<QPair<QString, QString>> headers = t.headers;
    for (int hop = 0;; ++hop) {
        const QByteArray escaped = escapeUrl(url);
        curl_easy_setopt(c, CURLOPT_URL, escaped.constData());
        const bool sendsBody = setMethod(c, method, hasBody, t.body);
        ctx.bodyPos = 0;
        ctx.bodyStarted = false;
        ctx.bodyHandedOver = false;
        ctx.lastQueued = -1;
        // the deadline of a request without a body counts from its start
        if ((!sendsBody || t.body.isEmpty()) && ctx.bodyEndMs < 0) ctx.bodyEndMs = clock.elapsed();
        // libcurl sends a request again, unasked, when a kept connection dies
        // before the first byte of the answer. A body cannot be rewound
        // (onSeek), so such a request fails instead; one without a body (other
        // than GET and HEAD) opens its own connection. Other methods take only
        // a connection used within the last second or two, well inside any
        // server's idle time-out (consecutive uploads of a walk), so a kept one
        // seldom dies under them; else they open their own, resuming the TLS
        // session.
        const bool idempotent = method == "GET" || method == "HEAD";
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, !idempotent && t.body.isEmpty() ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, idempotent ? 118L : 1L);

        curl_slist* list = nullptr;
        QList<QByteArray> lines;
        bool contentTypeGiven = false;
        for (const auto& hd : headers) {
            if (hd.first.compare(QStringLiteral("Content-Type"), Qt::CaseInsensitive) == 0) contentTypeGiven = true;
            // "Name:" with nothing after it keeps curl from sending its own
            lines << (hd.first.toUtf8() + ":" + (hd.second.isEmpty() ? QByteArray() : " " + hd.second.toUtf8()));
        }
        if (!contentTypeGiven) lines << QByteArrayLiteral("Content-Type:");
        lines << QByteArrayLiteral("Expect:");
        for (const QByteArray& l : lines) list = curl_slist_append(list, l.constData());
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listGuard(list, curl_slist_free_all);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

        // built only for a request that timed out: reading the host out of the address is not free
        const auto timeOut = [&url](int ms) {
            return QStringLiteral("Time-out: %1 nu a raspuns in %2 ms").arg(hostOf(url)).arg(ms);
        };
        // the deadline is kept by onProgress, from the end of the body on
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
        if (deadlineMs > 0 && ctx.bodyEndMs >= 0 && clock.elapsed() - ctx.bodyEndMs >= deadlineMs)
            throw TransportError(timeOut(t.readTimeoutMs), ctx.bodyStarted);

        ctx.response = Response();
        ctx.lastMoved = -1;
        ctx.timedOut = false;
        ctx.idle.start();
        errbuf[0] = 0;
        CURLcode rc = CURLE_OK;
        nax::gui::runOffGuiThread([&] {
            const CurrentTransfer onThisThread(&ctx);
            rc = curl_easy_perform(c);
        });

        if (!ctx.certificateError.isEmpty()) throw TransportError(ctx.certificateError);
        if (ctx.timedOut) throw TransportError(timeOut(t.readTimeoutMs), ctx.bodyStarted);
        if (rc == CURLE_OPERATION_TIMEDOUT)
            throw TransportError(timeOut(t.connectTimeoutMs)
                                     + (errbuf[0] ? " (" + QString::fromUtf8(errbuf).trimmed() + ")" : QString()),
                                 ctx.bodyStarted);
        if (rc == CURLE_SEND_FAIL_REWIND)  // onSeek refused to send the body again
            throw TransportError(QStringLiteral("%1 a inchis conexiunea fara raspuns, dupa ce cererea a fost trimisa")
                                     .arg(hostOf(url)),
                                 true);
        if (rc != CURLE_OK) {
            const QString cause = errbuf[0] ? QString::fromUtf8(errbuf) : QString::fromUtf8(curl_easy_strerror(rc));
            throw TransportError(transportFailureText(rc, hostOf(url), cause), ctx.bodyStarted);
        }

        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        char* next = nullptr;
        if (!isRedirect(code) || curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) break;
        if (hop >= kMaxRedirects)
            throw TransportError(QStringLiteral("Prea multe redirectionari: %1 a redirectionat cererea de peste %2 ori")
                                     .arg(hostOf(t.url))
                                     .arg(kMaxRedirects));

        const QUrl from(url);
        const QUrl to(QString::fromUtf8(next));
        const QString scheme = to.scheme().toLower();
        if (scheme != QLatin1String("https") && (overHttps || scheme != QLatin1String("http")))
            throw TransportError(refusedRedirect(
                hostOf(to.toString()), overHttps ? QStringLiteral("o cerere trimisa prin HTTPS continua numai prin HTTPS")
                                                 : QStringLiteral("protocol nepermis")));
        // what browsers and curl do: 303 turns anything but HEAD into GET,
        // 301 and 302 turn POST into GET; 307 and 308 keep method and body
        if ((code == 303 && method != "HEAD") || ((code == 301 || code == 302) && method == "POST")) {
            method = "GET";
            hasBody = false;
            for (int i = headers.size() - 1; i >= 0; --i)
                if (headers.at(i).first.compare(QStringLiteral("Content-Type"), Qt::CaseInsensitive) == 0)
                    headers.removeAt(i);
        }
        const bool sameHost = sameOrigin(from, to);
        if ((hasBody || method == "POST") && !sameHost)
            throw TransportError(refusedRedirect(hostOf(to.toString()),
                                                 QStringLiteral("continutul cererii nu este trimis altui server")));
        if (!sameHost) {
            // credentials of one server are not handed to another
            for (int i = headers.size() - 1; i >= 0; --i)
                if (headers.at(i).first.compare(QStringLiteral("Authorization"), Qt::CaseInsensitive) == 0
                    || headers.at(i).first.compare(QStringLiteral("Cookie"), Qt::CaseInsensitive) == 0)
                    headers.removeAt(i);
        }
        url = QString::fromUtf8(next);
    }

    Response r = std::move(ctx.response);
    char* eff = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) r.effectiveUrl = QString::fromUtf8(eff);
    parseContentType(r);
    return r;
}

QString transportFailureText(int curlCode, const QString& server, const QString& curlText)
{
    QString sentence;
    switch (CURLcode(curlCode)) {
    case CURLE_OPERATION_TIMEDOUT:
        sentence = QStringLiteral("Time-out: %1 nu a raspuns la timp");
        break;
    case CURLE_COULDNT_CONNECT:
        // libcurl says the same of a refused port and of a network with no way there
        sentence = QStringLiteral("Nu se poate face conexiunea cu %1: fie serverul nu accepta conexiuni pe acest "
                                  "port, fie reteaua pana la el nu este accesibila");
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        sentence = QStringLiteral("Numele serverului %1 nu a fost gasit: verificati adresa si conexiunea la internet");
        break;
    case CURLE_COULDNT_RESOLVE_PROXY:
        sentence = QStringLiteral("Numele serverului proxy nu a fost gasit (pe drumul catre %1)");
        break;
    case CURLE_SSL_CONNECT_ERROR:
        sentence = QStringLiteral("Conexiunea securizata (TLS) cu %1 nu a putut fi stabilita");
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        sentence = QStringLiteral("Certificatul serverului %1 nu a putut fi verificat: conexiunea nu este sigura");
        break;
    case CURLE_SSL_CERTPROBLEM:
        sentence = QStringLiteral("Certificatul clientului nu a putut fi folosit pentru %1");
        break;
    default:  // a mail server's refusal (send errors) is its own answer: kept as it is
        return curlText.trimmed();
    }
    const QString own = curlText.trimmed();
    return sentence.arg(server) + (own.isEmpty() ? QString() : " (" + own + ")");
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
        query += encodeComponent(p.name) + '=' + encodeComponent(p.value);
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
        t.keepCookies = request.keepCookies;
        t.headers << qMakePair(QStringLiteral("User-Agent"), userAgent);
        if (!request.accept.isEmpty()) t.headers << qMakePair(QStringLiteral("Accept"), request.accept);

        QString form;
        for (const RestParam& p : request.params) {
            if (p.kind == ParamKind::Header) t.headers << qMakePair(p.name, p.value);
            if (p.kind == ParamKind::Form) {
                if (!form.isEmpty()) form += '&';
                form += encodeComponent(p.name) + '=' + encodeComponent(p.value);
            }
        }
        if (request.hasBody()) {
            t.hasBody = true;
            t.body = request.body();
            t.headers << qMakePair(QStringLiteral("Content-Type"), request.contentType());
        } else if (!form.isEmpty()) {
            t.hasBody = true;
            t.body = form.toLatin1();
            t.headers << qMakePair(QStringLiteral("Content-Type"), QStringLiteral("application/x-www-form-urlencoded"));
        }
        Response r = perform(t);
        if (r.statusCode >= 500) throw StatusError(r.statusLine, r.statusCode, r.body);
        return r;
    } catch (const TransportError& e) {
        throw TransportError(QString::fromUtf8(kRestFailed) + e.message(), e.requestSent());
    }
}

}  // namespace nax::http
