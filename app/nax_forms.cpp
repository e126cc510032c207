/*
 * Builds the program's long-lived objects into a static registry, each paired with a callback that
 * nulls its global instance pointer. createForms fills the registry once in a fixed order,
 * createdForms reads it back, and destroyForms empties it from the end.
 */
#include "nax_forms.h"

#include "u_dmCon.h"
#include "u_fMenueFact.h"

#include "u_fCertifDigitale.h"
#include "u_fCredentialeApi.h"
#include "u_fCredentialeApiRefresh.h"
#include "u_fProcAnaf.h"

#include "u_fAdresaLivrare.h"
#include "u_fArticole.h"
#include "u_fDocEfact.h"
#include "u_fEfactAnaliza.h"
#include "u_fFacturaClient.h"
#include "u_fGenCPV.h"
#include "u_fGenNC.h"
#include "u_fImportAutofacturiDinSPV.h"
#include "u_fImportFacturiClientDinSPV.h"
#include "u_fPartenerArticolCpv.h"
#include "u_fPreluareMesajeSPV.h"
#include "u_fRetransmitereXML.h"
#include "u_fVizualizareMesajeDinSPV.h"
#include "u_feFact.h"
#include "u_feFactApi.h"
#include "u_feFactClientExport.h"
#include "u_feFactTrimiteMesaj.h"

#include "u_fFacturi.h"
#include "u_fProcUtile.h"

#include <functional>
#include <type_traits>

#include <QWidget>

namespace {

struct Slot {
    QObject* object;
    std::function<void()> clear;  // resets the instance pointer
};

QList<Slot>& registry()
{
    static QList<Slot> s;
    return s;
}

// Creates one object, names it after its instance, keeps it hidden and records it.
template <class T>
T* make(T*& instance, const char* name)
{
    T* obj = new T();
    obj->setObjectName(QString::fromLatin1(name));
    // A T that is not a QWidget still gets its name and its registry entry, but no hide call.
    if constexpr (std::is_base_of_v<QWidget, T>) obj->hide();
    instance = obj;
    // The closure captures the reference to the global pointer, not its value, so clear() later
    // nulls the global itself.
    registry().append({obj, [&instance] { instance = nullptr; }});
    return obj;
}

}  // namespace

QList<QObject*> createdForms()
{
    QList<QObject*> out;
    for (const Slot& s : registry()) out << s.object;
    return out;
}

QList<QObject*> createForms()
{
    // A non-empty registry means the objects already exist, so a second call creates nothing and
    // returns the same list.
    if (!registry().isEmpty()) return createdForms();

    // Created first, so it comes first in the list and is destroyed last.
    make(fMenueFact, "fMenueFact");  // the main window
    make(dmCon, "dmCon");
    make(feFact, "feFact");
    make(fProcAnaf, "fProcAnaf");
    make(fCertifDigitale, "fCertifDigitale");
    make(fFacturi, "fFacturi");
    make(fProcUtile, "fProcUtile");
    make(fArticole, "fArticole");
    make(fGenCPV, "fGenCPV");
    make(fGenNC, "fGenNC");
    make(feFactApi, "feFactApi");
    make(fCredentialeApi, "fCredentialeApi");
    make(fCredentialeApiRefresh, "fCredentialeApiRefresh");
    make(fDocEfact, "fDocEfact");
    make(fAdresaLivrare, "fAdresaLivrare");
    make(feFactClientExport, "feFactClientExport");
    make(fEfactAnaliza, "fEfactAnaliza");
    make(fImportFacturiClientDinSPV, "fImportFacturiClientDinSPV");
    make(fPreluareMesajeSPV, "fPreluareMesajeSPV");
    make(fFacturaClient, "fFacturaClient");
    make(fVizualizareMesajeDinSPV, "fVizualizareMesajeDinSPV");
    make(feFactTrimiteMesaj, "feFactTrimiteMesaj");
    make(fRetransmitereXML, "fRetransmitereXML");
    make(fImportAutofacturiDinSPV, "fImportAutofacturiDinSPV");
    make(fPartenerArticolCpv, "fPartenerArticolCpv");
    return createdForms();
}

void destroyForms()
{
    QList<Slot>& s = registry();
    while (!s.isEmpty()) {
        // Taking from the end frees the objects in reverse creation order. The pointer is nulled
        // before delete, so code that runs while an object is being destroyed already finds its
        // global null.
        Slot slot = s.takeLast();
        slot.clear();
        delete slot.object;
    }
}
