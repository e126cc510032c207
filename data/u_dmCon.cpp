/*
 * Holds the two database connections, a fixed set of statements bound to one or the other, and a
 * shared grid style sheet. The constructor only stores connection settings and creates statements;
 * nothing here opens a connection or runs SQL. conNax gets fixed database, port, user, SSL mode
 * and application name, with server and password taken from the settings. conNaxGen takes host,
 * port and password from the settings, and gets a hook that sets its application name from the
 * running program each time before it connects. Every statement is made through statement(), which
 * hands the Query its connection, its SQL text and this object.
 */
#include "u_dmCon.h"

#include "nax_settings.h"

#include <QCoreApplication>
#include <QFileInfo>

// Starts null and the constructor does not set it, so it must be assigned before any code uses it.
TdmCon* dmCon = nullptr;

// Each statement is tied to one connection when it is created and cannot switch connections here.
TdmCon::Query* TdmCon::statement(Connection* c, const QString& sql)
{
    return new Query(c, sql, this);
}

TdmCon::TdmCon(QObject* parent) : QObject(parent)
{
    setObjectName("dmCon");
    // Read once by reference; it supplies the servers, the central port and the password shared by
    // both connections.
    const auto& s = nax::settings();

    conNax = new Connection(this);
    conNax->setObjectName("conNax");
    conNax->server = s.defaultServer;  // placeholders until the start-up sets them
    conNax->database = "nax1";
    conNax->port = 5432;
    conNax->user = "nax";
    conNax->password = s.dbPassword;
    conNax->sslMode = "prefer";
    conNax->applicationName = "Torvel";

    // Unlike conNax, no applicationName is stored here because the hook below fills it in at
    // connect time.
    conNaxGen = new Connection(this);
    conNaxGen->setObjectName("conNaxGen");
    conNaxGen->server = s.centralHost;
    conNaxGen->database = "nax_gen";
    conNaxGen->port = s.centralPort;
    conNaxGen->user = "nax";
    conNaxGen->password = s.dbPassword;
    conNaxGen->sslMode = "prefer";
    // The lambda captures this, so the hook is only valid while this object lives; it runs again
    // before every connect.
    conNaxGen->beforeConnect = [this](Connection& c) { conNaxGenBeforeConnect(c); };

    // Named parameters such as :pEmitent and :pParola must be bound before the statement runs.
    dsEmitent = statement(conNax, "select * from emitent where emitent = :pEmitent and operator_parola = :pParola ;");
    // The regular expression removes every non-digit from cod_cci, so 'RO 12-345' comes back in
    // cod_cci_num as '12345'.
    dsEu = statement(conNax, "select *, REGEXP_REPLACE(cod_cci,'[^0-9]','','g') as cod_cci_num from eu ;");
    // One of the few statements run on conNaxGen rather than conNax.
    dsServiciiWebAnaf = statement(conNaxGen, "select * from servicii_web_anaf where serviciu_web = 'contribuabili' ;");
    dsConfigNax = statement(conNax, "select * from config_nax ;");
    dsOauth2Emitent = statement(conNax,
        "select oauth2_client_serviciu_em.cid, oauth2_client.cs, oauth2_client.at, oauth2_client.rt "
        "from oauth2_client_serviciu_em left outer join oauth2_client on oauth2_client_serviciu_em.cid = oauth2_client.cid "
        "where oauth2_client_serviciu_em.emitent = :pEmitent and oauth2_client_serviciu_em.serviciu = :pServiciu "
        "order by oauth2_client_serviciu_em.cid limit 1 ;");
    dsOauth2Client = statement(conNax, "select * from oauth2_client where cid = :pCid ;");
    dsOauth2ApiAnafNax = statement(conNaxGen, "select cid, cs, cbu from oauth2_api_anaf_nax ;");
    dsAnaf_eFact = statement(conNax,
        "select * from anaf_e_fact where data_doc = :pDataDoc and tip_doc = :pTipDoc and nr_doc = :pNrDoc ;");
    // The 'where false' filter returns no rows, but the result still carries the table's columns.
    dsAnafEfactMsgToate = statement(conNax, "select * from anaf_e_fact_msg_toate where false ;");
    // Selects messages that have a zip but no invoice XML yet, oldest first.
    dsAnafEfactMsgToate_xml_null = statement(conNax,
        "select anaf_e_fact_msg_toate.* from anaf_e_fact_msg_toate where msg_zip is not null and msg_factura_xml is null "
        "order by msg_data_creare ;");
    // msg_data_creare is text in the form YYYYMMDDHH24MI; the filter keeps its date part between
    // the two bound dates, both ends included, and the newest rows come first.
    dsAnafEFactFurnMsg = statement(conNax,
        "select (o_e_fact_read_xml(msg_xml)).err_xml, (o_e_fact_read_xml(msg_xml)).data_doc_xml, "
        "(o_e_fact_read_xml(msg_xml)).tip_doc_xml, (o_e_fact_read_xml(msg_xml)).nr_doc_xml, "
        "(o_e_fact_read_xml(msg_xml)).partener_xml, "
        "cast(to_timestamp(anaf_e_fact_furn_msg.msg_data_creare, 'YYYYMMDDHH24MI') as timestamp without time zone) as msg_data_creare_d, "
        "* from anaf_e_fact_furn_msg "
        "where cast(cast(to_timestamp(msg_data_creare, 'YYYYMMDDHH24MI') as timestamp without time zone) as date) "
        "between :pDataIncep and :pDataSfarsit order by msg_data_creare desc ;");
    // The result mixes computed columns with table columns, so the table that updates go to is
    // named explicitly.
    dsAnafEFactFurnMsg->setUpdateTable("anaf_e_fact_furn_msg");
    dsAnafInfCui = statement(conNax, "select * from anaf_inf_cui where data_interogare = :pDataInterogare and cui = :pCui ;");
    PgSQLInsertDocEmail = statement(conNax,
        "insert into doc_email (data_doc, tip_doc, nr_doc, emitent, email_adr) "
        "values (:pDataDoc, :pTipDoc, :pNrDoc, :pEmitent, :pEmailAdr) ;");

    o_gen_xml_efactura = statement(conNax, "SELECT o_gen_xml_efactura(:pdatadoc, :ptipdoc, :pnrdoc)");
    o_gen_xml_efact_trimite_mesaj = statement(conNax, "SELECT o_gen_xml_efact_trimite_mesaj(:pindexincarcare, :pmesaj)");
    o_anaf_e_fact_msg_ins = statement(conNax,
        "SELECT * FROM o_anaf_e_fact_msg_ins(:pidmesaj, :pindexincarcare, :pmesaj, :pmesajdetalii, :pmesajtip, "
        ":pmesajsemnatura, :pmesajdata, :pmesajzip)");
    o_import_xml_efactura_client = statement(conNax,
        "SELECT * FROM o_import_xml_efactura_client(:pemitent, :pmsgdatacreare, :pmsgid)");
    o_gen_xml_etransp = statement(conNax, "SELECT o_gen_xml_etransp(:pdatadoc, :ptipdoc, :pnrdoc, :pscv)");
    o_gen_xml_etransp_sterge = statement(conNax, "SELECT o_gen_xml_etransp_sterge(:pdatadoc, :ptipdoc, :pnrdoc, :pscv)");
    o_gen_xml_etransp_confirm = statement(conNax, "SELECT o_gen_xml_etransp_confirm(:pdatadoc, :ptipdoc, :pnrdoc, :pscv)");
    o_gen_xml_etransp_modif_vehicul = statement(conNax,
        "SELECT o_gen_xml_etransp_modif_vehicul(:puit, :pdatamodificare, :pnrvehicul, :pnrremorca1, :pnrremorca2, "
        ":pobservatii, :pdeclpostavarie)");

    // The selectors name objects such as groupPanel, navigator and navInfo; widgets only take
    // these looks if their object names match exactly.
    GridTableViewStyleSheetDevExpress = QStringLiteral(
        "QTableView { gridline-color: #c8d0dc; alternate-background-color: #f2f6fb; "
        "selection-background-color: #3875d7; selection-color: white; font-size: 9pt; }"
        "QHeaderView::section { background-color: #dfe6f0; padding: 3px; border: 1px solid #c8d0dc; font-weight: bold; } QHeaderView QLineEdit { border: 1px solid #c8d0dc; background-color: #fffdf0; font-weight: normal; } QFrame#groupPanel { background-color: #e8edf5; border: 1px solid #c8d0dc; } QLabel#groupPanelHint { color: #7a8699; } QWidget#navigator QToolButton { min-width: 20px; } QLabel#navInfo { color: #2c3e50; }");
}

void TdmCon::conNaxGenBeforeConnect(Connection& connection)
{
    // no title is set anywhere, so the program file's name stands for it
    QString title = QCoreApplication::applicationName();
    // With no application name set, the executable's base name is used. Without a QCoreApplication
    // instance, the path comes from the /proc/self/exe link instead. completeBaseName drops only
    // the last suffix, so 'nax.bin' gives 'nax'.
    if (title.isEmpty())
        title = QFileInfo(QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                       : QFileInfo("/proc/self/exe").symLinkTarget())
                    .completeBaseName();
    connection.applicationName = title;
}
