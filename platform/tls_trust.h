#pragma once
// The certificates this process trusts for TLS: the system's CA bundle (or
// OpenSSL's default locations when there is no bundle) plus the CA file of
// the settings (NAX_CA_FILE). Parsing a full CA bundle costs far more than a
// loopback request, so the store is built once and shared by every handshake;
// it is built again when NAX_CA_FILE names another file or either file changes.
// Verification itself is never relaxed: callers keep peer and host checks on.

#include <memory>
#include <stdexcept>
#include <string>

typedef struct x509_store_st X509_STORE;
typedef void CURL;

namespace nax::tls {

// NAX_CA_FILE cannot be read (the message names the file and the cause).
class TrustError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The current shared store; the pointer keeps it alive while a transfer uses it.
// Throws TrustError.
std::shared_ptr<X509_STORE> trustStore();

// Gives the store to an OpenSSL context (the SSL_CTX* of a libcurl
// CURLOPT_SSL_CTX_FUNCTION); the context takes its own reference.
bool installStore(void* sslCtx, X509_STORE* store);

// Peer and host verification on, and libcurl told not to read a CA file or
// folder of its own: the store must then be installed from the handle's
// CURLOPT_SSL_CTX_FUNCTION.
void verifyWithoutCaFiles(CURL* handle);

}  // namespace nax::tls
