/*
 * Loads client certificates with their private keys from a folder through OpenSSL, and picks one
 * for use. loadStore reads PKCS#12, PEM and CRT/CER files that have a .key beside them, in byte
 * order of the names. It keeps only pairs whose key matches, drops duplicates by SHA-256
 * fingerprint, and fills a ClientCertificate with serial, validity and subject. OpenSSL objects
 * are held in shared_ptr with their free functions, so the results own them. chooseCertificate
 * returns the first offered certificate whose serial is counted exactly once and that is valid at
 * the start of the given day.
 */
#include "cert_store.h"

#include "nax_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>

namespace nax::certs {
namespace {

std::shared_ptr<X509> holdCert(X509* c) { return std::shared_ptr<X509>(c, X509_free); }
std::shared_ptr<EVP_PKEY> holdKey(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// Takes only the oldest queued error and clears the rest, so a later call does not report a stale
// one; an empty queue gives a generic text.
QString opensslError()
{
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return QStringLiteral("format necunoscut");
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return QString::fromUtf8(buf);
}

QDateTime toLocal(const ASN1_TIME* t)
{
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return QDateTime();
    // timegm reads the broken-down time as UTC, so the result is the exact instant; a missing or
    // unparsable time gives an invalid QDateTime.
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(timegm(&tm)));
}

QString subjectText(X509* c)
{
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
    return QString::fromUtf8(buf);
}

QByteArray fingerprint(X509* c)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // 32 bytes, used only to recognise the same certificate found in two files.
    X509_digest(c, EVP_sha256(), md, &n);
    return QByteArray(reinterpret_cast<const char*>(md), int(n));
}

QByteArray readFile(const QString& path, QString* err)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *err = f.errorString();
        return QByteArray();
    }
    return f.readAll();
}

struct Loaded {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
    QList<std::shared_ptr<X509>> chain;
};

bool loadPkcs12(const QByteArray& data, const QString& password, Loaded& out, QString* err)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.constData(), int(data.size())), BIO_free);
    PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
    if (!p12) {
        *err = opensslError();
        return false;
    }
    const QByteArray pass = password.toUtf8();
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    int ok = PKCS12_parse(p12, pass.constData(), &key, &cert, &ca);
    // With an empty password an empty string is tried first, then no password at all, since a
    // PKCS#12 file may be protected either way.
    if (!ok && pass.isEmpty()) {
        ERR_clear_error();
        ok = PKCS12_parse(p12, nullptr, &key, &cert, &ca);
    }
    PKCS12_free(p12);
    if (!ok) {
        *err = opensslError();
        return false;
    }
    out.cert = holdCert(cert);
    out.key = holdKey(key);
    if (ca) {
        for (int i = 0; i < sk_X509_num(ca); ++i) {
            X509* c = sk_X509_value(ca, i);
            // Each chain certificate takes its own reference before the stack frees its copies, so
            // the shared_ptr keeps it alive.
            X509_up_ref(c);
            out.chain << holdCert(c);
        }
        sk_X509_pop_free(ca, X509_free);
    }
    return true;
}

// Certificates and the first private key of PEM text; the leaf is the one
// that matches the key.
bool loadPem(const QByteArray& certData, const QByteArray& keyData, Loaded& out, QString* err)
{
    QList<std::shared_ptr<X509>> certs;
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(certData.constData(), int(certData.size())), BIO_free);
        while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
            certs << holdCert(c);
        // Reading stops at the first block that is not a certificate, which leaves an error
        // queued; it is cleared here.
        ERR_clear_error();
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> kbio(BIO_new_mem_buf(keyData.constData(), int(keyData.size())), BIO_free);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
    if (certs.isEmpty() || !key) {
        if (key) EVP_PKEY_free(key);
        *err = certs.isEmpty() ? QStringLiteral("niciun certificat PEM") : QStringLiteral("fara cheie privata");
        return false;
    }
    out.key = holdKey(key);
    for (const auto& c : certs) {
        // The first certificate that matches the key becomes the leaf, every other one goes to the
        // chain in file order.
        if (!out.cert && X509_check_private_key(c.get(), key) == 1)
            out.cert = c;
        else
            out.chain << c;
    }
    ERR_clear_error();
    if (!out.cert) {
        *err = QStringLiteral("cheia privata nu corespunde certificatului");
        return false;
    }
    return true;
}

}  // namespace

QString serialText(const X509* cert)
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (!serial) return QString();
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (!bn) return QString();
    char* hex = BN_bn2hex(bn);
    QString s = QString::fromLatin1(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    if (s.startsWith('-')) s.remove(0, 1);
    // The sign is dropped and an odd length padded with a leading 0, so the text is whole bytes.
    if (s.size() % 2) s.prepend('0');
    // DER keeps a 00 sign byte in front of a positive serial whose top bit is set
    if (!s.isEmpty() && QString("89ABCDEF").contains(s.at(0))) s.prepend(QStringLiteral("00"));
    // Example: serial 0x80FF yields "0080FF", 0x7F yields "7F".
    return s.toUpper();
}

QList<ClientCertificate> loadStore(const QString& dir, const QString& password, QStringList* errors)
{
    QList<ClientCertificate> result;
    // An empty or missing folder gives an empty list and no errors.
    if (dir.isEmpty()) return result;
    QDir d(dir);
    if (!d.exists()) return result;
    QStringList names = d.entryList(QDir::Files | QDir::Readable);
    // Sorting by UTF-8 bytes fixes the order regardless of locale, so which duplicate is kept and
    // which certificate is chosen first do not depend on the system.
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });

    QSet<QByteArray> seen;
    for (const QString& name : names) {
        const QString path = d.filePath(name);
        const QString suffix = QFileInfo(name).suffix().toLower();
        Loaded loaded;
        QString err;
        bool ok = false;
        if (suffix == "p12" || suffix == "pfx") {
            const QByteArray data = readFile(path, &err);
            ok = err.isEmpty() && loadPkcs12(data, password, loaded, &err);
        } else if (suffix == "pem") {
            const QByteArray data = readFile(path, &err);
            // A .pem file serves as both certificate and key source.
            ok = err.isEmpty() && loadPem(data, data, loaded, &err);
        } else if (suffix == "crt" || suffix == "cer") {
            const QString keyPath = d.filePath(QFileInfo(name).completeBaseName() + ".key");
            if (!QFileInfo::exists(keyPath)) continue;  // a certificate without its key is not offered
            const QByteArray data = readFile(path, &err);
            // The key file is read only when the certificate was read.
            const QByteArray key = err.isEmpty() ? readFile(keyPath, &err) : QByteArray();
            ok = err.isEmpty() && loadPem(data, key, loaded, &err);
        } else {
            // Other suffixes are skipped without an error.
            continue;
        }
        if (!ok || !loaded.cert || !loaded.key) {
            if (errors) *errors << name + ": " + (err.isEmpty() ? QStringLiteral("nu poate fi citit") : err);
            continue;
        }
        // Checked for every format, including PKCS#12, where nothing above compared key and
        // certificate.
        if (X509_check_private_key(loaded.cert.get(), loaded.key.get()) != 1) {
            ERR_clear_error();
            if (errors) *errors << name + ": cheia privata nu corespunde certificatului";
            continue;
        }
        const QByteArray fp = fingerprint(loaded.cert.get());
        // A duplicate is skipped silently; the file first in sort order wins.
        if (seen.contains(fp)) continue;
        seen.insert(fp);

        ClientCertificate c;
        c.serialNumber = serialText(loaded.cert.get());
        c.notBefore = toLocal(X509_get0_notBefore(loaded.cert.get()));
        c.notAfter = toLocal(X509_get0_notAfter(loaded.cert.get()));
        c.subject = subjectText(loaded.cert.get());
        c.fileName = name;
        c.certificate = loaded.cert;
        c.privateKey = loaded.key;
        c.chain = loaded.chain;
        result << c;
    }
    return result;
}

QList<ClientCertificate> loadConfiguredStore(QStringList* errors)
{
    const auto& s = nax::settings();
    return loadStore(s.certDir, s.certPassword, errors);
}

int chooseCertificate(const QList<ClientCertificate>& offered,
                      const std::function<int(const QString& serial)>& listedCount, const QDate& today)
{
    // Validity is tested at local midnight starting today: a certificate expiring later today
    // still counts, one that begins later today does not.
    const QDateTime dayStart(today, QTime(0, 0));
    for (int i = 0; i < offered.size(); ++i) {
        const ClientCertificate& c = offered.at(i);
        // The serial must be counted exactly once; zero or several matches skip the certificate,
        // and -1 means none qualified.
        if (listedCount(c.serialNumber) == 1 && c.notBefore <= dayStart && c.notAfter >= dayStart)
            return i;
    }
    return -1;
}

}  // namespace nax::certs
