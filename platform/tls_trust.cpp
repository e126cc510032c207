/*
 * Keeps one process-wide X509 certificate store for TLS verification. The store is rebuilt only
 * when the configured CA file name changes, or when the stat stamp of the CA file or of the system
 * bundle changes. trustStore reads the settings and stats both files outside the lock, then
 * compares under the cache mutex and calls build when anything differs. build loads the system
 * bundle, or OpenSSL's default paths when the bundle gives no certificate, then adds the extra CA
 * file through addPem. Callers give the returned store to an SSL context with installStore, from
 * the context callback of a handle prepared by verifyWithoutCaFiles.
 */
#include "tls_trust.h"

#include "nax_settings.h"

#include <QFile>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

#include <mutex>

namespace nax::tls {
namespace {

const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// What a file looked like when the store was built; any change rebuilds it.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};

    // An empty path or a failed stat gives the default stamp with exists false. So a file that
    // appears later compares unequal to it.
    static FileStamp of(const QByteArray& path)
    {
        FileStamp s;
        struct stat st {};
        if (!path.isEmpty() && ::stat(path.constData(), &st) == 0) {
            s.exists = true;
            s.dev = st.st_dev;
            s.ino = st.st_ino;
            s.size = st.st_size;
            s.mtime = st.st_mtim;
        }
        return s;
    }
    bool operator==(const FileStamp& o) const
    {
        // Device and inode catch a file replaced by rename; size and nanosecond mtime catch an
        // edit in place.
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size
               && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

struct Cache {
    std::mutex mutex;
    QString caFile;
    FileStamp caStamp, systemStamp;
    // Shared with callers, so a caller's copy keeps an old store alive after a rebuild replaces it
    // here.
    std::shared_ptr<X509_STORE> store;
};

Cache& cache()
{
    static Cache c;
    return c;
}

// Certificates and CRLs of a PEM text, as libcurl reads a CA bundle.
int addPem(X509_STORE* store, const QByteArray& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free);
    if (!bio) return 0;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    // The reader can queue errors even when it returns blocks. Clearing them keeps a later OpenSSL
    // call on this thread from reporting them.
    ERR_clear_error();  // a bundle with text between the blocks leaves errors behind
    if (!infos) return 0;
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        // Counts only certificates the store accepted; a CRL is added but never counted.
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
        if (info->crl) X509_STORE_add_crl(store, info->crl);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    return added;
}

std::shared_ptr<X509_STORE> build(const QString& caFile, bool systemBundle)
{
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store) throw TrustError("X509_STORE_new failed");
    bool haveSystem = false;
    if (systemBundle) {
        QFile sys(QString::fromLatin1(kSystemBundle));
        if (sys.open(QIODevice::ReadOnly)) haveSystem = addPem(store.get(), sys.readAll()) > 0;
    }
    // Fallback when the bundle is absent, unreadable or yields no certificate.
    if (!haveSystem) X509_STORE_set_default_paths(store.get());
    ERR_clear_error();
    if (!caFile.isEmpty()) {
        QFile extra(caFile);
        if (!extra.open(QIODevice::ReadOnly))
            throw TrustError(QStringLiteral("Fisierul de autoritati de certificare %1 nu poate fi citit: %2")
                                 .arg(caFile, extra.errorString())
                                 .toStdString());
        // The count is not checked: a readable file with no PEM blocks adds nothing and raises no
        // error.
        addPem(store.get(), extra.readAll());
    }
    // as libcurl sets up its own store: an intermediate in the bundle may end a chain
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

}  // namespace

std::shared_ptr<X509_STORE> trustStore()
{
    const QString caFile = nax::settings().caFile;
    const FileStamp caStamp = FileStamp::of(QFile::encodeName(caFile));
    const FileStamp systemStamp = FileStamp::of(QByteArray(kSystemBundle));
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // If build throws, store stays reset, so the next call tries the rebuild again.
    if (!c.store || c.caFile != caFile || !(c.caStamp == caStamp) || !(c.systemStamp == systemStamp)) {
        c.store.reset();
        // Whether the bundle is read follows the stamp taken before the lock.
        c.store = build(caFile, systemStamp.exists);
        c.caFile = caFile;
        c.caStamp = caStamp;
        c.systemStamp = systemStamp;
    }
    return c.store;
}

bool installStore(void* sslCtx, X509_STORE* store)
{
    if (!sslCtx || !store) return false;
    // set1 takes its own reference, so the shared_ptr may release the store later without freeing
    // it from under the context.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), store);
    return true;
}

void verifyWithoutCaFiles(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Null CA file and path keep libcurl from loading a bundle of its own for each handle; the
    // shared store takes its place.
    curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
}

}  // namespace nax::tls
