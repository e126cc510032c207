/*
 * Builds the e-Transport statements on the company connection. One instance is kept in the global
 * dmProcAnaf, created on demand by needed() as a child of dmCon. The destructor clears the global
 * only when it points at this object.
 */
#include "u_dmProcAnaf.h"

#include "u_dmCon.h"

#include <stdexcept>

TdmProcAnaf* dmProcAnaf = nullptr;

TdmProcAnaf::TdmProcAnaf(QObject* parent) : QObject(parent)
{
    setObjectName("dmProcAnaf");
    auto* con = dmCon ? dmCon->conNax : nullptr;
    // "where false" fetches no rows; this query is used only to append rows to the table named by
    // setUpdateTable.
    dsAnafETranspActiuni = new Query(con, "select * from anaf_e_transp_actiuni where false ;", this);
    dsAnafETranspActiuni->setObjectName("dsAnafETranspActiuni");
    dsAnafETranspActiuni->setUpdateTable("anaf_e_transp_actiuni");
    updateEtranspActiuneStare = new Query(con,
        "update anaf_e_transp_actiuni set  err_stare   = :pErrStare,  data_stare  = :pDataStare,  "
        "stare       = :pStare where data_doc = :pDataDoc   and tip_doc  = :pTipDoc   and nr_doc   = :pNrDoc   "
        "and scv      = :pScv   and cand     = :pCand ;",
        this);
    updateEtranspActiuneStare->setObjectName("updateEtranspActiuneStare");
}

TdmProcAnaf::~TdmProcAnaf()
{
    if (dmProcAnaf == this) dmProcAnaf = nullptr;
}

TdmProcAnaf* TdmProcAnaf::needed()
{
    // A missing dmCon throws. A module whose parent is not the current dmCon is replaced by a new
    // one.
    if (!dmCon) throw std::runtime_error("Modulul de date dmCon nu exista.");
    // a data module of an earlier dmCon is gone with it (it was its child)
    if (!dmProcAnaf || dmProcAnaf->parent() != dmCon) dmProcAnaf = new TdmProcAnaf(dmCon);
    return dmProcAnaf;
}
