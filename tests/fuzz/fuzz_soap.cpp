// The report service's SOAP answer.

#include "NaxWebReportService.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body = naxfuzz::bytes(data, size);
    // Each body is read as an answer with status 200 and again with status 500.
    for (int status : {200, 500}) {
        try {
            NaxWebReportService::parseResponse(QStringLiteral("PrintDoc"), body, status);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
