/*
 * Runs the Python tax-authority sandbox as a child process and reads one JSON ready line from its
 * stdout. That line gives the listener URL of each host kind, the CA file and the callback URL.
 * The address getters read from this stored object, while the request, state, script and
 * certificate calls go to the control listener through control(), a blocking libcurl call. Every
 * failure throws std::runtime_error prefixed with "sandbox: ". The destructor stops the child by
 * closing its stdin and escalating from there, and it deletes the state folder only when the
 * constructor created it.
 */
#include "sandbox.h"

#include "testdb.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <curl/curl.h>

#include <stdexcept>

namespace naxtest {

namespace {

[[noreturn]] void fail(const QString& what)
{
    throw std::runtime_error(("sandbox: " + what).toStdString());
}

// A curl write callback that appends each chunk to the QByteArray passed through
// CURLOPT_WRITEDATA; returning size * n tells curl that nothing was refused.
size_t collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<QByteArray*>(user)->append(data, static_cast<qsizetype>(size * n));
    return size * n;
}

// A QJsonDocument holds only an array or an object, so any other value, such as a string or a
// number, goes through toObject() and is sent as "{}".
QByteArray toJson(const QJsonValue& v)
{
    if (v.isArray())
        return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
    return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
}

}  // namespace

QString Sandbox::scriptPath()
{
    return QDir(sourceDir()).filePath(QStringLiteral("tests/sandbox/anaf_sandbox.py"));
}

Sandbox::Sandbox(const QString& stateDir, const QStringList& extraArgs)
{
    // Auto-removal is switched off so the folder outlives the local QTemporaryDir. m_ownDir then
    // tells the destructor to delete it.
    if (stateDir.isEmpty()) {
        QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/nax-sandbox-XXXXXX"));
        if (!tmp.isValid())
            fail(QStringLiteral("cannot create a temporary folder"));
        tmp.setAutoRemove(false);
        m_stateDir = tmp.path();
        m_ownDir = true;
    } else {
        m_stateDir = stateDir;
    }

    m_proc = std::make_unique<QProcess>();
    // stderr goes straight to the test's stderr, which leaves stdout free for the ready line
    // alone.
    m_proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);  // stdout: the ready line
    // --exit-on-stdin-eof pairs with the destructor, which closes the write channel as its first
    // and gentlest way to stop the child.
    QStringList args{scriptPath(), QStringLiteral("--state-dir"), m_stateDir, QStringLiteral("--exit-on-stdin-eof")};
    const QString samples = QDir(dataDir()).filePath(QStringLiteral("anaf-samples"));
    // Samples are passed only when tests/data/anaf-samples exists as a folder.
    if (QFileInfo(samples).isDir())
        args << QStringLiteral("--samples-dir") << samples;
    args << extraArgs;
    m_proc->start(QStringLiteral("/usr/bin/python3"), args);
    if (!m_proc->waitForStarted(10000))
        fail(QStringLiteral("python3 did not start: ") + m_proc->errorString());

    // The first line on stdout says where everything listens.
    QByteArray line;
    QElapsedTimer clock;
    clock.start();
    // Polls in 200 ms steps for one complete line. An exited child fails at once with its exit
    // code, and waiting longer than 30 s fails too.
    while (!m_proc->canReadLine()) {
        if (m_proc->state() == QProcess::NotRunning)
            fail(QStringLiteral("ended before it was ready (exit code %1)").arg(m_proc->exitCode()));
        if (clock.elapsed() > 30000)
            fail(QStringLiteral("not ready after 30 s"));
        m_proc->waitForReadyRead(200);
    }
    // The line still ends in its newline; the JSON parser accepts the trailing whitespace, but
    // anything other than an object throws.
    line = m_proc->readLine();
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
    if (!doc.isObject())
        fail(QStringLiteral("bad ready line: ") + QString::fromUtf8(line));
    m_ready = doc.object();
}

Sandbox::~Sandbox()
{
    // The shutdown escalates in three steps: 5 s after closing stdin, then 3 s after SIGTERM, then
    // a kill followed by a 3 s reap.
    if (m_proc && m_proc->state() != QProcess::NotRunning) {
        m_proc->closeWriteChannel();  // EOF on stdin stops it
        if (!m_proc->waitForFinished(5000)) {
            m_proc->terminate();
            if (!m_proc->waitForFinished(3000)) {
                m_proc->kill();
                m_proc->waitForFinished(3000);
            }
        }
    }
    // A folder given by the caller is left in place, so a later Sandbox on the same folder
    // restarts with the earlier state.
    if (m_ownDir && !m_stateDir.isEmpty())
        QDir(m_stateDir).removeRecursively();
}

QString Sandbox::baseUrl(const QString& hostKind) const
{
    // The "urls" object is keyed by host kind; a missing kind throws rather than returning an
    // empty address.
    const QString url = m_ready.value(QStringLiteral("urls")).toObject().value(hostKind).toString();
    if (url.isEmpty())
        fail(QStringLiteral("no listener of kind ") + hostKind);
    return url;
}

QString Sandbox::caFile() const
{
    return m_ready.value(QStringLiteral("ca_file")).toString();
}

void Sandbox::pointProgramHere() const
{
    // Both spellings are set because curl and other tools differ in which one they read.
    qputenv("NO_PROXY", "127.0.0.1,localhost");
    qputenv("no_proxy", "127.0.0.1,localhost");
    // Each variable takes the URL of one listener. Since baseUrl() throws on a missing kind, the
    // variables set before that point stay set.
    qputenv("NAX_ANAF_CERT_HOST", baseUrl(Cert).toUtf8());
    qputenv("NAX_ANAF_TOKEN_HOST", baseUrl(Token).toUtf8());
    qputenv("NAX_ANAF_PUBLIC_HOST", baseUrl(Public).toUtf8());
    qputenv("NAX_ANAF_OAUTH_HOST", baseUrl(Auth).toUtf8());
    qputenv("NAX_TIME_HOST", baseUrl(Time).toUtf8());
    qputenv("NAX_TIME2_HOST", baseUrl(Time2).toUtf8());
    qputenv("NAX_CA_FILE", caFile().toUtf8());
}

QString Sandbox::callbackUrl() const
{
    return m_ready.value(QStringLiteral("callback_url")).toString();
}

QString Sandbox::lookupUrl() const
{
    // Lookup is a const char*, so it is converted before use; the service path is appended to the
    // listener's base address.
    return baseUrl(QString::fromLatin1(Lookup)) + QStringLiteral("/api/PlatitorTvaRest/v9/tva");
}

QByteArray Sandbox::control(const QByteArray& method, const QString& path, const QByteArray& body) const
{
    // The control listener is plain HTTP, so no CA is configured for this call.
    const QByteArray url = (baseUrl(QString::fromLatin1(Control)) + path).toUtf8();
    CURL* curl = curl_easy_init();
    if (!curl)
        fail(QStringLiteral("curl_easy_init failed"));
    QByteArray answer;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty "Expect:" header stops curl from waiting for a 100-continue reply before it sends
    // the body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.constData());
    // "*" skips every proxy for this call, whatever the environment says.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 120000L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (method != "GET") {
        // The explicit size sends exactly body.size() bytes, so a body with NUL bytes is sent
        // whole; GET sends no body.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The status is read before the handle is cleaned up. A transport error reports the text curl
    // wrote into errbuf, and any status other than 200 reports the reply body.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK)
        fail(QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(method), path, QString::fromUtf8(errbuf)));
    if (status != 200)
        fail(QStringLiteral("%1 %2 answered %3: %4")
                 .arg(QString::fromLatin1(method), path).arg(status).arg(QString::fromUtf8(answer)));
    return answer;
}

QJsonArray Sandbox::requests(const QString& hostKind) const
{
    QString path = QStringLiteral("/requests");
    // The host filter is percent-encoded into the query string; an empty hostKind asks for every
    // listener.
    if (!hostKind.isEmpty())
        path += QStringLiteral("?host=") + QString::fromLatin1(QUrl::toPercentEncoding(hostKind));
    // A reply that is not a JSON array becomes an empty array.
    return QJsonDocument::fromJson(control("GET", path)).array();
}

QJsonArray Sandbox::tlsErrors() const
{
    return QJsonDocument::fromJson(control("GET", QStringLiteral("/tls-errors"))).array();
}

void Sandbox::reset()
{
    control("POST", QStringLiteral("/reset"));
}

void Sandbox::script(const QJsonValue& answers)
{
    control("POST", QStringLiteral("/script"), toJson(answers));
}

void Sandbox::script(const QString& hostKind, const QString& path, int status, const QByteArray& body,
                     const QString& contentType, int count)
{
    // Builds a single answer object. The body travels base64-encoded, so binary content survives
    // the JSON.
    QJsonObject a{{QStringLiteral("host"), hostKind},
                  {QStringLiteral("path"), path},
                  {QStringLiteral("status"), status},
                  {QStringLiteral("body_b64"), QString::fromLatin1(body.toBase64())},
                  {QStringLiteral("count"), count}};
    // content_type is sent only when given, which leaves the choice to the sandbox otherwise.
    if (!contentType.isEmpty())
        a.insert(QStringLiteral("content_type"), contentType);
    script(QJsonValue(a));
}

void Sandbox::setState(const QJsonObject& state)
{
    control("POST", QStringLiteral("/state"), toJson(state));
}

QJsonObject Sandbox::state() const
{
    return QJsonDocument::fromJson(control("GET", QStringLiteral("/state"))).object();
}

QString Sandbox::makeClientCert(const QString& name, const QString& serialHex, const QDateTime& notBefore,
                                const QDateTime& notAfter, const QString& dir, const QString& keyType)
{
    // Formats the time in UTC as 14 digits followed by Z, the GeneralizedTime form.
    const auto stamp = [](const QDateTime& t) {
        return t.toUTC().toString(QStringLiteral("yyyyMMddHHmmss")) + QLatin1Char('Z');
    };
    QJsonObject req{{QStringLiteral("name"), name},
                    {QStringLiteral("serial"), serialHex},
                    {QStringLiteral("not_before"), stamp(notBefore)},
                    {QStringLiteral("not_after"), stamp(notAfter)},
                    {QStringLiteral("key"), keyType}};
    if (!dir.isEmpty())
        req.insert(QStringLiteral("dir"), QDir(dir).absolutePath());
    const QJsonObject files = QJsonDocument::fromJson(control("POST", QStringLiteral("/client-cert"), toJson(req))).object();
    // Returns the "p12" path from the reply, or an empty string when the reply has none.
    return files.value(QStringLiteral("p12")).toString();
}

QString Sandbox::clientPemFile(const QString& name) const
{
    // Built locally from the state folder, without asking the sandbox.
    return QDir(m_stateDir).filePath(QStringLiteral("client-pem/") + name + QStringLiteral(".pem"));
}

QByteArray requestBody(const QJsonObject& request)
{
    return QByteArray::fromBase64(request.value(QStringLiteral("body_b64")).toString().toLatin1());
}

QString requestHeader(const QJsonObject& request, const QString& name)
{
    // The name is lowercased before the lookup in header_map, and a missing or non-string value
    // gives a null QString.
    const QJsonValue v = request.value(QStringLiteral("header_map")).toObject().value(name.toLower());
    return v.isString() ? v.toString() : QString();
}

}  // namespace naxtest
