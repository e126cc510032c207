#pragma once
// The e-Transport data module: the statements over anaf_e_transp_actiuni on
// the company connection. Not created at start-up; the e-Transport operations
// create it the first time they record an outcome.

#include "pg_dataset.h"

#include <QObject>

class TdmProcAnaf : public QObject {
    Q_OBJECT
public:
    using Query = nax::db::Query;

    explicit TdmProcAnaf(QObject* parent = nullptr);
    ~TdmProcAnaf() override;

    // Action rows, append only: one new row filled and posted at once. It
    // fetches nothing; the database fills cand and the columns not written.
    Query* dsAnafETranspActiuni;
    // State of the rows of one document, scv and cand.
    Query* updateEtranspActiuneStare;

    // The module bound to the current dmCon, created (owned by dmCon) when missing.
    static TdmProcAnaf* needed();
};

extern TdmProcAnaf* dmProcAnaf;
