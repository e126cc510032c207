#pragma once
// The local tax-authority sandbox (tests/sandbox/anaf_sandbox.py) as a test
// fixture: started on free loopback ports, stopped in the destructor.
//
//   naxtest::Sandbox sb;
//   settings.certHost = sb.baseUrl(naxtest::Sandbox::Cert);
//   settings.caFile   = sb.caFile();
//   sb.script(naxtest::Sandbox::Token, "/prod/FCTEL/rest/stareMesaj", 503);
//   ... run the code under test ...
//   QJsonArray seen = sb.requests(naxtest::Sandbox::Token);
//
// Control calls block (libcurl, no event loop), and failures throw
// std::runtime_error.

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>

class QProcess;

namespace naxtest {

class Sandbox {
public:
    // Host kinds, the keys of baseUrl().
    static constexpr const char* Cert = "cert";          // client certificate
    static constexpr const char* Token = "token";        // bearer token
    static constexpr const char* Public = "public";      // no authentication
    static constexpr const char* Auth = "auth";          // OAuth2 authorize/token
    static constexpr const char* Callback = "callback";  // token callback service
    static constexpr const char* Time = "time";          // HTTPS time service
    static constexpr const char* Time2 = "time2";        // plain-HTTP time service
    static constexpr const char* Lookup = "lookup";      // taxpayer lookup
    static constexpr const char* Control = "control";    // control API (plain HTTP)

    // stateDir empty: a private temporary folder, removed afterwards.
    // extraArgs go to the script (e.g. "--demo"); a sandbox started again on
    // the same stateDir is a restart.
    explicit Sandbox(const QString& stateDir = {}, const QStringList& extraArgs = {});
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    QString baseUrl(const QString& hostKind) const;  // "https://127.0.0.1:PORT"
    QString caFile() const;
    QString stateDir() const { return m_stateDir; }
    QString callbackUrl() const;                     // registered callback page
    QString lookupUrl() const;                       // full taxpayer-lookup address
    // The program's addresses of every service this sandbox imitates, and its
    // CA, set in the environment (loopback past any proxy); settings not reloaded.
    void pointProgramHere() const;

    // Recorded requests, oldest first; hostKind empty = all listeners.
    QJsonArray requests(const QString& hostKind = {}) const;
    QJsonArray tlsErrors() const;
    // Forgets requests and scripts and puts the default state back.
    void reset();

    // Queues scripted answers (object or array, format of POST /script).
    void script(const QJsonValue& answers);
    // Shorthand: the next `count` requests to hostKind + path answer status and body.
    void script(const QString& hostKind, const QString& path, int status,
                const QByteArray& body = {}, const QString& contentType = {}, int count = 1);

    void setState(const QJsonObject& state);  // merged into the fake's state
    QJsonObject state() const;

    // Client certificate signed by the sandbox CA; serialHex as written
    // (top bit set allowed). Returns the PKCS#12 file (empty password), put
    // alone in dir (empty: <stateDir>/clients) so a certificate folder offers
    // it once; the PEM forms are at clientPemFile(name) and beside it
    // (.crt, .key).
    QString makeClientCert(const QString& name, const QString& serialHex, const QDateTime& notBefore,
                           const QDateTime& notAfter, const QString& dir = {},
                           const QString& keyType = QStringLiteral("rsa"));
    QString clientPemFile(const QString& name) const;  // certificate + key

    // Raw control call; returns the body, throws on a status other than 200.
    QByteArray control(const QByteArray& method, const QString& path, const QByteArray& body = {}) const;

    static QString scriptPath();  // tests/sandbox/anaf_sandbox.py

private:
    std::unique_ptr<QProcess> m_proc;
    QJsonObject m_ready;
    QString m_stateDir;
    bool m_ownDir = false;
};

// Body of a recorded request (decodes body_b64).
QByteArray requestBody(const QJsonObject& request);
// Value of a header of a recorded request (case-insensitive name), null when absent.
QString requestHeader(const QJsonObject& request, const QString& name);

}  // namespace naxtest
