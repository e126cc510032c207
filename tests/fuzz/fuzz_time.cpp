// Date and time texts from the time services and the message lists.

#include "fuzz_support.h"
#include "u_fProcAnaf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString s = naxfuzz::text(data, size);
    QDateTime when;
    if (TfProcAnaf::ReadIso8601(s, when)) {
        try {
            TfProcAnaf::AnafEpochMs(when, QStringLiteral("fuzz"));
        } catch (const std::exception&) {
        }
    }
    try {
        // its own message for anything that is no AAAALLZZHHMM
        const QDateTime local = TfProcAnaf::DateResposeToDate(s);
        TfProcAnaf::AnafEpochMs(local, QStringLiteral("fuzz"));
    } catch (const std::exception&) {
    }
    return 0;
}
