#pragma once
// Client certificates the HTTPS layer may present to the tax authority.
// Linux has no system certificate store for this, so the folder NAX_CERT_DIR
// stands in for it: PKCS#12 files (.p12, .pfx, passphrase NAX_CERT_PASSWORD)
// and PEM files holding a certificate with its private key (.pem, or a
// .crt/.cer beside a .key of the same name).

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace nax::certs {

struct ClientCertificate {
    // Serial number as Windows shows it: upper-case hexadecimal, most
    // significant byte first, no separators, with the 00 sign byte kept
    // when the top bit is set.
    QString serialNumber;
    QDateTime notBefore;  // local time
    QDateTime notAfter;   // local time
    QString subject;
    QString fileName;     // the file it came from

    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> privateKey;
    QList<std::shared_ptr<X509>> chain;  // intermediates, as found in the file
};

// Serial text of a certificate (see ClientCertificate::serialNumber).
QString serialText(const X509* cert);

// Loads the store: every certificate with a matching private key, in the
// order of the file names (byte order), each certificate once. Files that
// cannot be read are skipped; their reasons go to *errors when given.
QList<ClientCertificate> loadStore(const QString& dir, const QString& password,
                                   QStringList* errors = nullptr);

// The store of the deployment settings (NAX_CERT_DIR, NAX_CERT_PASSWORD).
QList<ClientCertificate> loadConfiguredStore(QStringList* errors = nullptr);

// Position of the first certificate whose serial number is listed exactly
// once (listedCount gives the number of rows holding a serial) and which is
// valid at the start of `today` (local time); -1 when none qualifies.
int chooseCertificate(const QList<ClientCertificate>& offered,
                      const std::function<int(const QString& serial)>& listedCount,
                      const QDate& today);

}  // namespace nax::certs
