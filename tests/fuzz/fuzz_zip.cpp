// The answer archives of the message downloads.

#include "fuzz_support.h"
#include "zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        // Building the reader can throw ZipError for bad input, which ends this input's run.
        const nax::ZipReader zip(naxfuzz::bytes(data, size));
        const QStringList names = zip.entryNames();
        // At most 16 entries are read, which bounds the work per input.
        for (int i = 0; i < zip.entryCount() && i < 16; ++i) {
            try {
                // Each entry's error is caught on its own, so a bad entry does not stop the rest.
                zip.read(i);
            } catch (const nax::ZipError&) {
            }
        }
        // The first name, upper-cased, is looked up with the flag true.
        if (!names.isEmpty()) zip.find(names.first().toUpper(), true);
    } catch (const nax::ZipError&) {
    }
    return 0;
}
