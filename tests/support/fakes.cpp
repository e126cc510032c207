/*
 * Starts the Python fakes from tests/fakes as child processes on loopback, and makes throw-away
 * certificate authorities with an openssl shell script. Each start() turns its options into
 * command-line arguments and calls startScript(), which launches python3 and blocks until the
 * child prints one JSON line. That line becomes announce(), and the port, scheme and host
 * accessors read their values from it. While it runs, the child appends JSON lines to a record
 * file in a temporary folder that the object owns, and records() parses that file again on each
 * call. stop(), which the destructor calls, ends the child, but the record folder stays until the
 * next start.
 */
#include "fakes.h"

#include "nax_settings.h"
#include "testdb.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <curl/curl.h>

#include <stdexcept>

namespace naxtest {
namespace {

// Every setup failure in this file throws std::runtime_error instead of returning, so a broken
// fixture aborts the test with the message attached.
[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }

// Both authorities share one root folder and each gets its own subfolder, so "trusted" and
// "untrusted" keep separate files that sit side by side.
Pki makePki(const QString& name)
{
    // A function-local static is built on the first call, so the folder exists only once some test
    // asks for a PKI, and it is removed when the process exits.
    static QTemporaryDir root;  // lives as long as the test process
    if (!root.isValid()) fail("no temporary folder for the test PKI");
    Pki p;
    p.dir = root.path() + "/" + name;
    p.caFile = p.dir + "/ca.pem";
    p.certFile = p.dir + "/server.pem";
    p.keyFile = p.dir + "/server.key";
    const QString script = QStringLiteral(R"(set -e
mkdir -p "$1"; cd "$1"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 30 \
  -subj "/O=NAX Test/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
  -subj "/O=NAX Test/CN=127.0.0.1" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
  "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 0x$(openssl rand -hex 8) -days 30 \
  -sha256 -extfile server.ext -out server.pem 2>/dev/null
)");
    QProcess sh;
    // Under sh -c, the word after the script becomes $0, so p.dir arrives as $1 and the CA name as
    // $2; for "trusted" that name is "NAX trusted CA".
    sh.start("/bin/sh", {"-c", script, "sh", p.dir, "NAX " + name + " CA"});
    // A timeout of 60 s or a non-zero exit throws with whatever the shell wrote to stderr; the
    // openssl commands send their own stderr to /dev/null.
    if (!sh.waitForFinished(60000) || sh.exitCode() != 0)
        fail("openssl could not make the test PKI: " + QString::fromUtf8(sh.readAllStandardError()));
    return p;
}

}  // namespace

const Pki& testPki()
{
    // A static local is initialised once, even when called from several threads, so every test in
    // the process sees the same files.
    static const Pki p = makePki("trusted");
    return p;
}

const Pki& untrustedPki()
{
    static const Pki p = makePki("untrusted");
    return p;
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop()
{
    // Closing stdin gives the child an end of input and 2 s to exit by itself. Only then is it
    // killed, and the second wait reaps it.
    if (m_proc) {
        m_proc->closeWriteChannel();
        if (!m_proc->waitForFinished(2000)) {
            m_proc->kill();
            m_proc->waitForFinished(2000);
        }
        // Only the process is released; m_dir survives, so records() still reads what the fake
        // wrote after it has been stopped.
        m_proc.reset();
    }
}

// Empty before the first start; a QFile with an empty name fails to open, so records() then
// returns an empty list.
QString FakeServer::recordFile() const { return m_dir ? m_dir->path() + "/record.jsonl" : QString(); }

QList<QJsonObject> FakeServer::records(const QString& event) const
{
    QList<QJsonObject> out;
    QFile f(recordFile());
    if (!f.open(QIODevice::ReadOnly)) return out;
    // Each non-blank line is parsed as its own object. A line that is not a JSON object yields an
    // empty object, which is kept only when no event filter is given.
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.trimmed().isEmpty()) continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (event.isEmpty() || o.value("event").toString() == event) out << o;
    }
    return out;
}

void FakeServer::startScript(const QString& script, const QStringList& args)
{
    // Assigning a new QTemporaryDir destroys the previous one, so each start begins with an empty
    // record file.
    stop();
    m_dir = std::make_unique<QTemporaryDir>();
    m_proc = std::make_unique<QProcess>();
    m_proc->setProgram("/usr/bin/python3");
    // recordFile() reads m_dir, which is why the folder is created before the arguments are built;
    // --record always comes after the caller's arguments.
    m_proc->setArguments(QStringList{sourceDir() + "/tests/fakes/" + script} + args
                         + QStringList{"--record", recordFile()});
    m_proc->start();
    if (!m_proc->waitForStarted(10000)) fail("could not start " + script);
    QByteArray out;
    // Allows 15 s in total for the first complete line on stdout.
    QDeadlineTimer deadline(15000);
    while (!out.contains('\n')) {
        // After a timeout or an early exit, it waits 100 ms more so that stderr has a chance to
        // arrive before it goes into the exception text.
        if (deadline.hasExpired() || m_proc->state() != QProcess::Running) {
            m_proc->waitForReadyRead(100);
            fail(script + " did not start: " + QString::fromUtf8(m_proc->readAllStandardError()));
        }
        m_proc->waitForReadyRead(200);
        out += m_proc->readAllStandardOutput();
    }
    // Only the text before the first newline is parsed, and any further output read with it is
    // discarded. An empty or unparsable object counts as a failure.
    m_announce = QJsonDocument::fromJson(out.left(out.indexOf('\n'))).object();
    if (m_announce.isEmpty()) fail(script + " announced nothing usable: " + QString::fromUtf8(out));
}

// ---------------------------------------------------------------- report server

void FakeReportServer::start(const Options& o)
{
    // A non-empty o.pdf is served as given. If it is empty and ownPdf is false, a small built-in
    // PDF is used. If ownPdf is true, m_pdf stays empty and no --pdf argument is passed.
    m_pdf = o.pdf;
    if (m_pdf.isEmpty() && !o.ownPdf) {
        m_pdf = QByteArray("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj << /Type /Catalog >> endobj\n");
        // Appends the values 3, 10, 17 and so on in steps of 7 for 64 bytes, so the document also
        // holds bytes outside printable text.
        for (int i = 0; i < 64; ++i) m_pdf.append(char(i * 7 + 3));  // binary bytes too
        m_pdf.append("\ntrailer << /Root 1 0 R >>\n%%EOF\n");
    }
    // An empty o.ns falls back to the namespace in the program's settings.
    QStringList args{"--mode", o.mode, "--delay", QString::number(o.delay),
                     "--ns", o.ns.isEmpty() ? nax::settings().reportNamespace : o.ns};
    if (!o.faultText.isEmpty()) args << "--fault-text" << o.faultText;
    if (o.pki) args << "--cert" << o.pki->certFile << "--key" << o.pki->keyFile;
    // the fake reads the PDF before it announces itself
    QTemporaryDir pdfDir;
    if (!o.ownPdf) {
        const QString pdfFile = pdfDir.path() + "/served.pdf";
        QFile f(pdfFile);
        // A short write counts as a failure just like an open error.
        if (!f.open(QIODevice::WriteOnly) || f.write(m_pdf) != m_pdf.size()) fail("cannot write the served PDF");
        f.close();
        args << "--pdf" << pdfFile;
    }
    // pdfDir is deleted when start() returns. That is safe only because startScript() waits for
    // the announce line, and the fake reads the PDF before printing it.
    startScript("report_server.py", args);
}

// These read the announce object, so they give 0 or an empty string before start().
int FakeReportServer::port() const { return announce().value("port").toInt(); }
QString FakeReportServer::scheme() const { return announce().value("scheme").toString(); }
QString FakeReportServer::hostPort() const { return "127.0.0.1:" + QString::number(port()); }

void FakeReportServer::setMode(const QString& mode, const QString& faultText)
{
    // The body is compact JSON, for example {"mode":"pdf"}; fault_text is added only when
    // non-empty.
    QJsonObject cfg{{"mode", mode}};
    if (!faultText.isEmpty()) cfg["fault_text"] = faultText;
    const QByteArray body = QJsonDocument(cfg).toJson(QJsonDocument::Compact);
    const QByteArray url = (scheme() + "://" + hostPort() + "/_mode").toUtf8();
    // Sends a blocking POST to /_mode on the running fake. CURLOPT_POSTFIELDS makes the request a
    // POST, and the test PKI's CA file is the trust anchor when the scheme is https.
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.constData());
    const QByteArray ca = testPki().caFile.toUtf8();
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.constData());
    // Returning s * n tells curl the whole chunk was taken, so the reply is discarded. The unary +
    // turns the captureless lambda into the plain function pointer that the variadic setopt needs.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) fail(QString("cannot switch the report fake: ") + curl_easy_strerror(rc));
}

// Turns each "request" record into a Request, keeping the headers as ordered [name, value] pairs,
// so repeated headers survive.
QList<FakeReportServer::Request> FakeReportServer::requests() const
{
    QList<Request> out;
    for (const QJsonObject& o : records("request")) {
        Request r;
        r.path = o.value("path").toString();
        r.query = o.value("query").toString();
        // A null or missing soapaction gives hasSoapAction false. An empty string gives true with
        // an empty soapAction, so a test can tell the two apart.
        r.hasSoapAction = !o.value("soapaction").isNull();
        r.soapAction = o.value("soapaction").toString();
        for (const QJsonValue& h : o.value("headers").toArray())
            r.headers << qMakePair(h.toArray().at(0).toString(), h.toArray().at(1).toString());
        r.body = QByteArray::fromBase64(o.value("body_b64").toString().toLatin1());
        out << r;
    }
    return out;
}

// ---------------------------------------------------------------- SMTP server

void FakeSmtpServer::start(const Options& o)
{
    // With no pki given, the trusted test certificate is used; the certificate and key are always
    // passed, even for the plain listener.
    const Pki& pki = o.pki ? *o.pki : testPki();
    QStringList args{"--host", "127.0.0.1", "--cert", pki.certFile, "--key", pki.keyFile};
    // Each wanted listener gets port 0 as its argument; the ports actually used are read back from
    // the announce through plainPort(), starttlsPort() and implicitPort().
    if (o.plain) args << "--plain" << "0";
    if (o.starttls) args << "--starttls" << "0";
    if (o.implicit) args << "--implicit" << "0";
    // The credentials travel as one "user:password" argument, and only when a user is set.
    if (!o.authUser.isEmpty()) args << "--auth" << o.authUser + ":" + o.authPassword;
    if (!o.refuseRcpt.isEmpty()) args << "--refuse-rcpt" << o.refuseRcpt;
    if (o.rejectData) args << "--reject-data";
    // A zero or negative stall passes no --stall at all.
    if (o.stall > 0) args << "--stall" << QString::number(o.stall);
    startScript("smtp_server.py", args);
}

QString FakeSmtpServer::host() const { return announce().value("host").toString(); }
int FakeSmtpServer::plainPort() const { return announce().value("plain").toInt(); }
int FakeSmtpServer::starttlsPort() const { return announce().value("starttls").toInt(); }
int FakeSmtpServer::implicitPort() const { return announce().value("implicit").toInt(); }

QString FakeSmtpServer::connectTo(int logicalPort, int realPort) const
{
    return QStringLiteral("%1:%2:%1:%3").arg(host()).arg(logicalPort).arg(realPort);
}

}  // namespace naxtest
