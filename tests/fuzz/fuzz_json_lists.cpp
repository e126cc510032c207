// The JSON message lists (e-invoice SPV and e-Transport) and the JSON object
// reader with its member-as-text conversion.

#include "fuzz_support.h"
#include "msg_list_table.h"
#include "u_fProcAnaf.h"

#include <QJsonObject>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The readers need an application object; ensureApp creates it once, offscreen.
    naxfuzz::ensureApp();
    // One instance is built on the first input and reused for every later one; it is never
    // deleted.
    static TfProcAnaf* pa = new TfProcAnaf;
    const QString s = naxfuzz::text(data, size);
    // Each kind gets a fresh table; only std::exception is caught, so any other throw stops the
    // fuzzer.
    for (const char* kind : {"Toate", "Client", "Furn"}) {
        nax::anaf::MsgListTable table;
        try {
            pa->ListaMesajeToDs(s, QString::fromLatin1(kind), table);
        } catch (const std::exception&) {
        }
    }
    TfProcAnaf::EtMemTable et;
    try {
        // The same text also goes through the e-Transport list reader.
        pa->ListaMesajeToDs_eTransp(s, et);
    } catch (const std::exception&) {
    }
    try {
        const QJsonObject o = TfProcAnaf::ReadJsonObject(s, QStringLiteral("fuzz"));
        // Each key of the object read is then converted to text.
        for (const QString& k : o.keys()) TfProcAnaf::JsonText(o, k, QStringLiteral("fuzz"));
    } catch (const std::exception&) {
    }
    return 0;
}
