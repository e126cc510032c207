#pragma once
// The fake report server and the fake SMTP server of tests/fakes, started as
// child processes on loopback, with a throw-away test PKI made by the openssl
// command line. Each fake records what it receives in a JSON-lines file that
// the test reads back; destroying the object stops the process.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace naxtest {

// A CA and a server certificate for 127.0.0.1 and localhost signed by it.
struct Pki {
    QString dir, caFile, certFile, keyFile;
};
// Made once per test process. testPki() is the CA that tests trust (through
// NAX_CA_FILE); untrustedPki() is a second CA that nobody trusts.
const Pki& testPki();
const Pki& untrustedPki();

class FakeServer {
public:
    FakeServer() = default;
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    QJsonObject announce() const { return m_announce; }
    QString recordFile() const;
    // Every recorded line, or only those of one "event".
    QList<QJsonObject> records(const QString& event = QString()) const;
    void stop();

protected:
    // Runs /usr/bin/python3 tests/fakes/<script> with the arguments and a
    // --record file; throws std::runtime_error when it does not announce itself.
    void startScript(const QString& script, const QStringList& args);

private:
    std::unique_ptr<QProcess> m_proc;
    std::unique_ptr<QTemporaryDir> m_dir;
    QJsonObject m_announce;
};

class FakeReportServer : public FakeServer {
public:
    struct Options {
        QString mode = QStringLiteral("pdf");  // see report_server.py
        const Pki* pki = nullptr;              // https with this PKI's server certificate
        QByteArray pdf;                        // served document (a small PDF when empty)
        bool ownPdf = false;                   // the fake renders each document itself (pdf() stays empty)
        QString faultText;
        QString ns;                            // service namespace (the settings' default when empty)
        double delay = 5.0;                    // for mode "stall"
    };
    void start(const Options& o);
    void start() { start(Options()); }

    int port() const;
    QString scheme() const;
    QString hostPort() const;  // "127.0.0.1:<port>"
    QByteArray pdf() const { return m_pdf; }
    // Changes the answers from now on.
    void setMode(const QString& mode, const QString& faultText = QString());

    struct Request {
        QString path, query, soapAction;
        bool hasSoapAction = false;
        QList<QPair<QString, QString>> headers;
        QByteArray body;
    };
    QList<Request> requests() const;

private:
    QByteArray m_pdf;
};

class FakeSmtpServer : public FakeServer {
public:
    struct Options {
        bool plain = true, starttls = true, implicit = true;
        const Pki* pki = nullptr;  // testPki() when null
        QString authUser, authPassword;  // no AUTH offered when the user is empty
        QString refuseRcpt;              // regular expression of refused recipients
        bool rejectData = false;
        double stall = 0;                // seconds of silence after the first EHLO
    };
    void start(const Options& o);

    QString host() const;
    int plainPort() const;
    int starttlsPort() const;
    int implicitPort() const;

    // CURLOPT_CONNECT_TO entry sending host:logicalPort to one of our ports.
    QString connectTo(int logicalPort, int realPort) const;

    QList<QJsonObject> messages() const { return records(QStringLiteral("message")); }
    QList<QJsonObject> connections() const { return records(QStringLiteral("connection")); }
};

}  // namespace naxtest
