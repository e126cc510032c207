// The XML answers of upload, state and reply messages.

#include "fuzz_support.h"
#include "u_fProcAnaf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        const nax::anaf::XmlAnswer a = TfProcAnaf::ReadXmlAnswer(naxfuzz::text(data, size));
        a.rootAttr(QStringLiteral("index_incarcare"));
        a.childAttr(QStringLiteral("Errors"), QStringLiteral("errorMessage"));
    } catch (const std::exception&) {
    }
    return 0;
}
