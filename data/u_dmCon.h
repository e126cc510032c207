#pragma once
// The data module: both database connections, the statements several screens
// share, the grid style sheet and the operator context.

#include "pg_dataset.h"

#include <QObject>
#include <QString>

class TdmCon : public QObject {
    Q_OBJECT
public:
    explicit TdmCon(QObject* parent = nullptr);

    using Query = nax::db::Query;
    using Connection = nax::db::Connection;

    Connection* conNax;
    Connection* conNaxGen;

    Query* dsEmitent;
    Query* dsEu;
    Query* dsServiciiWebAnaf;
    Query* dsConfigNax;
    Query* dsOauth2Emitent;
    Query* dsOauth2Client;
    Query* dsOauth2ApiAnafNax;
    Query* dsAnaf_eFact;
    Query* dsAnafEfactMsgToate;
    Query* dsAnafEfactMsgToate_xml_null;
    Query* dsAnafEFactFurnMsg;
    Query* dsAnafInfCui;
    Query* PgSQLInsertDocEmail;

    // stored-function calls; the single result is read with outValue()
    Query* o_gen_xml_efactura;               // out: pxmlef
    Query* o_gen_xml_efact_trimite_mesaj;    // out: pxmltrimitemesaj
    Query* o_anaf_e_fact_msg_ins;
    Query* o_import_xml_efactura_client;
    Query* o_gen_xml_etransp;                // out: pxmlet
    Query* o_gen_xml_etransp_sterge;
    Query* o_gen_xml_etransp_confirm;
    Query* o_gen_xml_etransp_modif_vehicul;

    // the look every grid shares
    QString GridTableViewStyleSheetDevExpress;

    // operator context
    QString glServer;
    int glPort = 0;
    QString glDataBase;
    QString glUser;
    QString glUserP;
    QString glUrlAnafContribuabili;
    QString glEuCuiNum;
    QString glJasIP;
    QString glJasProtocol;
    bool glUseAnafAPI = false;

    // The report service's protocol by its address: plain HTTP only on port 8080.
    static QString jasProtocolOf(const QString& jasIp)
    {
        return jasIp.contains(QStringLiteral("8080")) ? QStringLiteral("http") : QStringLiteral("https");
    }

    void conNaxGenBeforeConnect(Connection& connection);

private:
    Query* statement(Connection* c, const QString& sql);
};

extern TdmCon* dmCon;
