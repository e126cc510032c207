#pragma once
// Deployment settings. Every one comes from an environment variable NAX_...
// with a built-in default; this is the only place that reads them.

#include <QString>

namespace nax {

struct Settings {
    // central database "nax_gen"
    QString centralHost;      // NAX_GEN_HOST
    int centralPort = 5432;   // NAX_GEN_PORT
    // password of the database role "nax" (both connections, and dblink)
    QString dbPassword;       // NAX_DB_PASSWORD
    // company database server used when the command line does not give one
    QString defaultServer;    // NAX_DEFAULT_SERVER

    // tax-authority host kinds and the time services (base URLs, no trailing slash)
    QString anafCertHost;     // NAX_ANAF_CERT_HOST   certificate host (C)
    QString anafTokenHost;    // NAX_ANAF_TOKEN_HOST  token host (T)
    QString anafPublicHost;   // NAX_ANAF_PUBLIC_HOST public host (P)
    QString anafOAuthHost;    // NAX_ANAF_OAUTH_HOST  authorization server
    QString timeHost;         // NAX_TIME_HOST        time service (HTTPS)
    QString timeHost2;        // NAX_TIME2_HOST       second time service (plain HTTP)

    // extra CA bundle trusted besides the system's (tests, sandbox); empty = system only
    QString caFile;           // NAX_CA_FILE
    // folder holding the client certificates offered to the authority (.p12/.pfx, .pem with key)
    QString certDir;          // NAX_CERT_DIR
    QString certPassword;     // NAX_CERT_PASSWORD  passphrase of the PKCS#12 files (empty by default)

    // folders standing in for the desktop's known folders
    QString commonDataDir;    // NAX_COMMON_DATA_DIR  PDF renderings of the authority
    QString userDataDir;      // NAX_USER_DATA_DIR    invoice PDFs
    QString tempDir;          // NAX_TEMP_DIR         viewing copies (private per user)
    QString documentsDir;     // NAX_DOCUMENTS_DIR    default location of spreadsheet exports

    // XML namespace of the report server's SOAP interface (must equal the server's)
    QString reportNamespace;  // NAX_REPORT_NAMESPACE

    // site of the help pages ("host" or "scheme://host[/prefix]"; https when no scheme)
    QString helpHost;         // NAX_HELP_HOST
};

// Read once on first use; tests may call reload() after changing the environment.
const Settings& settings();
void reloadSettings();

}  // namespace nax
