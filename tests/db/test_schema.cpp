// The schema of the company and central databases against the statements the
// program runs (statements that call no stored function of ours), and the
// behaviour the screens expect from keys, defaults and views.

#include "testdb.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

using naxtest::TestDb;

namespace {

enum class Db { Company, Central };

// One program statement to check: the trace name, the database it runs on, the SQL text, and its
// parameters. Names can repeat across entries, because each entry is prepared under its own
// generated statement name.
struct Statement {
    const char* name;
    Db db;
    const char* sql;  // %C% stands for the dblink connection string
    // Text values bound in order to $1, $2, …. The count must match the placeholders in sql, since
    // the server infers each parameter's type from where it is used.
    std::vector<const char*> params;
};

// Shared parameter values. kDay and kTime match demo document rows. kFrom and kTo span a wide
// range, so the date-between filters include every demo row instead of returning nothing.
constexpr const char* kDay = "2026-01-15";
constexpr const char* kFrom = "2000-01-01";
constexpr const char* kTo = "2100-12-31";
constexpr const char* kTime = "2026-01-15 10:00:00.123";

// Program statements, in the order of the screens; the parameters are
// plausible values so that each statement also runs over the demo rows.
// clang-format off
const std::vector<Statement> kStatements = {
    {"dsEmitent", Db::Company,
     R"SQL(select * from emitent where emitent = $1 and operator_parola = $2 ;)SQL",
     {"NAX", "qiv"}},
    {"dsEu", Db::Company,
     R"SQL(select *, REGEXP_REPLACE(cod_cci,'[^0-9]','','g') as cod_cci_num from eu ;)SQL",
     {}},
    {"dsServiciiWebAnaf", Db::Central,
     R"SQL(select * from servicii_web_anaf where serviciu_web = 'contribuabili' ;)SQL",
     {}},
    {"dsConfigNax", Db::Company,
     R"SQL(select * from config_nax ;)SQL",
     {}},
    {"dsOauth2Emitent", Db::Company,
     R"SQL(select oauth2_client_serviciu_em.cid, oauth2_client.cs, oauth2_client.at, oauth2_client.rt from oauth2_client_serviciu_em left outer join oauth2_client on oauth2_client_serviciu_em.cid = oauth2_client.cid where oauth2_client_serviciu_em.emitent = $1 and oauth2_client_serviciu_em.serviciu = $2 order by oauth2_client_serviciu_em.cid limit 1 ;)SQL",
     {"NAX", "eFact"}},
    {"dsOauth2Client", Db::Company,
     R"SQL(select * from oauth2_client where cid = $1 ;)SQL",
     {"demo-client-id"}},
    {"dsOauth2ApiAnafNax", Db::Central,
     R"SQL(select cid, cs, cbu from oauth2_api_anaf_nax ;)SQL",
     {}},
    {"dsAnaf_eFact", Db::Company,
     R"SQL(select * from anaf_e_fact where data_doc = $1 and tip_doc = $2 and nr_doc = $3 ;)SQL",
     {kDay, "FactCI", "1002"}},
    {"dsAnafEfactMsgToate", Db::Company,
     R"SQL(select * from anaf_e_fact_msg_toate where false ;)SQL",
     {}},
    {"dsAnafEfactMsgToate_xml_null", Db::Company,
     R"SQL(select anaf_e_fact_msg_toate.* from anaf_e_fact_msg_toate where msg_zip is not null and msg_factura_xml is null order by msg_data_creare ;)SQL",
     {}},
    {"dsAnafInfCui", Db::Company,
     R"SQL(select * from anaf_inf_cui where data_interogare = $1 and cui = $2 ;)SQL",
     {kDay, "12345674"}},
    {"PgSQLInsertDocEmail", Db::Company,
     R"SQL(insert into doc_email (data_doc, tip_doc, nr_doc, emitent, email_adr) values ($1, $2, $3, $4, $5) ;)SQL",
     {kDay, "FactCI", "1002", "NAX", "client@example.ro"}},
    {"dsDigitalCertif", Db::Company,
     R"SQL(select * from digital_certif where serial_no = $1 ;)SQL",
     {"3A00000F4C2B7E11D0A3B10000000F4C"}},
    {"PgSQLUpd_oauth2_client", Db::Company,
     R"SQL(update oauth2_client set at = $1, rt = $2 where cid = $3 ;)SQL",
     {"at-nou", "rt-nou", "demo-client-id"}},
    {"dsOauth2Client", Db::Company,
     R"SQL(select * from oauth2_client ;)SQL",
     {}},
    {"PgSQL_insert_oauth2_client", Db::Company,
     R"SQL(insert into oauth2_client(cid, cs, at, rt, emitent ) values($1, $2, $3, $4, $5 ) ;)SQL",
     {"cid-test", "cs-test", "at-test", "rt-test", "OPER2"}},
    {"PgSQL_insert_oauth2_client_serviciu", Db::Company,
     R"SQL(insert into oauth2_client_serviciu(cid, serviciu ) values($1, $2 ) ;)SQL",
     {"cid-test", "eFact"}},
    {"PgSQL_insert_oauth2_client_serviciu_em", Db::Company,
     R"SQL(insert into oauth2_client_serviciu_em(cid, serviciu, emitent ) values($1, $2, $3 ) ;)SQL",
     {"cid-test", "eFact", "OPER2"}},
    {"dsDigitalCertif", Db::Company,
     R"SQL(select * from digital_certif order by serial_no ;)SQL",
     {}},
    {"dsAnafETranspActiuni", Db::Company,
     R"SQL(select * from anaf_e_transp_actiuni ;)SQL",
     {}},
    {"updateEtranspActiuneStare", Db::Company,
     R"SQL(update anaf_e_transp_actiuni set  err_stare   = $1,  data_stare  = $2,  stare       = $3 where data_doc = $4   and tip_doc  = $5   and nr_doc   = $6   and scv      = $7   and cand     = $8 ;)SQL",
     {"", kTime, "ok", kDay, "FactCI", "1008", "1", kTime}},
    {"dsDoc", Db::Company,
     R"SQL(select * from view_efact_doc_de_trimis where data_doc between $1 and $2 order by data_doc desc, tip_doc desc, nr_doc desc ;)SQL",
     {kFrom, kTo}},
    {"dsDocPoz", Db::Company,
     R"SQL(select doc_poz.data_doc, doc_poz.tip_doc, doc_poz.nr_doc, doc_poz.scv, doc_poz.articol, doc_poz.detaliu_articol, doc_poz.cant, doc_poz.pret, articol.cod_cpv, articol.cod_nc, partener_articol_cod_cpv.cod_cpv_client from doc_poz left outer join articol on doc_poz.articol = articol.articol left outer join doc on doc_poz.data_doc = doc.data_doc and doc_poz.tip_doc = doc.tip_doc and doc_poz.nr_doc = doc.nr_doc left outer join partener_articol_cod_cpv on doc.partener = partener_articol_cod_cpv.partener and doc_poz.articol = partener_articol_cod_cpv.articol where doc_poz.data_doc = $1 and doc_poz.tip_doc = $2 and doc_poz.nr_doc = $3 order by doc_poz.scv ;)SQL",
     {kDay, "FactCI", "1002"}},
    {"dsAnafEFactMsg", Db::Company,
     R"SQL(select * from anaf_e_fact_msg where data_doc = $1 and tip_doc = $2 and nr_doc = $3 order by index_incarcare desc ;)SQL",
     {kDay, "FactCI", "1002"}},
    {"dsDocFin", Db::Company,
     R"SQL(select doc.data_doc, doc.tip_doc, doc.nr_doc, doc.val_mon, doc.moneda, doc.risc_evaziune_fiscala, doc_fin.data_doc_com, doc_fin.tip_doc_com, doc_fin.nr_doc_com from doc inner join doc_fin on doc.data_doc = doc_fin.data_doc_fin and doc.tip_doc = doc_fin.tip_doc_fin and doc.nr_doc = doc_fin.nr_doc_fin and doc_fin.data_doc_com = $1 and doc_fin.tip_doc_com = $2 and doc_fin.nr_doc_com = $3 order by doc.data_doc, doc.tip_doc, doc.nr_doc ;)SQL",
     {kDay, "FactCI", "1002"}},
    {"dsAnafEfactMsgToateUnu", Db::Company,
     R"SQL(select msg_data_creare, msg_id from anaf_e_fact_msg_toate where msg_data_creare = $1 and msg_id = $2 ;)SQL",
     {"202601011000", "3001000002"}},
    {"dsAnafEfactMsgUnu", Db::Company,
     R"SQL(select mesaj_data, id_mesaj from anaf_e_fact_msg where mesaj_data = $1 and id_mesaj = $2 ;)SQL",
     {"202601011000", "3001000002"}},
    {"PgSQL_InsAnafEfactFurnMsg", Db::Company,
     R"SQL(insert into anaf_e_fact_furn_msg(msg_data_creare, msg_id, msg_cif, msg_index_incarcare, msg_detalii, msg_tip, msg_xml, msg_zip, data_ins_nax, err_ins_nax ) select anaf_e_fact_msg_toate.msg_data_creare, anaf_e_fact_msg_toate.msg_id, anaf_e_fact_msg_toate.msg_cif, anaf_e_fact_msg_toate.msg_index_incarcare, anaf_e_fact_msg_toate.msg_detalii, anaf_e_fact_msg_toate.msg_tip, anaf_e_fact_msg_toate.msg_factura_xml, anaf_e_fact_msg_toate.msg_zip, anaf_e_fact_msg_toate.data_ins_nax, anaf_e_fact_msg_toate.err_ins_nax from anaf_e_fact_msg_toate left outer join anaf_e_fact_furn_msg on anaf_e_fact_msg_toate.msg_data_creare = anaf_e_fact_furn_msg.msg_data_creare and anaf_e_fact_msg_toate.msg_id = anaf_e_fact_furn_msg.msg_id where anaf_e_fact_msg_toate.msg_tip = 'FACTURA PRIMITA' and anaf_e_fact_furn_msg.msg_data_creare is null ;)SQL",
     {}},
    {"PgSQL_InsAnafEfactMsg", Db::Company,
     R"SQL(insert into anaf_e_fact_msg(data_doc, tip_doc, nr_doc, id_mesaj, mesaj, mesaj_detalii, mesaj_tip, mesaj_semnatura, mesaj_data, index_incarcare, mesaj_zip ) select view_anaf_e_fact_msg_toate_extins.data_doc_nax, view_anaf_e_fact_msg_toate_extins.tip_doc_nax, view_anaf_e_fact_msg_toate_extins.nr_doc_nax, view_anaf_e_fact_msg_toate_extins.msg_id, view_anaf_e_fact_msg_toate_extins.msg_factura_xml, view_anaf_e_fact_msg_toate_extins.msg_detalii, view_anaf_e_fact_msg_toate_extins.msg_tip, view_anaf_e_fact_msg_toate_extins.msg_semnatura_xml, view_anaf_e_fact_msg_toate_extins.msg_data_creare, view_anaf_e_fact_msg_toate_extins.msg_index_incarcare, view_anaf_e_fact_msg_toate_extins.msg_zip from view_anaf_e_fact_msg_toate_extins left outer join anaf_e_fact_msg on view_anaf_e_fact_msg_toate_extins.msg_data_creare = anaf_e_fact_msg.mesaj_data and view_anaf_e_fact_msg_toate_extins.msg_id = anaf_e_fact_msg.id_mesaj where view_anaf_e_fact_msg_toate_extins.msg_tip in ('FACTURA TRIMISA', 'ERORI FACTURA') and anaf_e_fact_msg.id_mesaj is null and view_anaf_e_fact_msg_toate_extins.data_doc_nax is not null and view_anaf_e_fact_msg_toate_extins.tip_doc_nax is not null and view_anaf_e_fact_msg_toate_extins.nr_doc_nax is not null and exists (select 1 from anaf_e_fact where view_anaf_e_fact_msg_toate_extins.data_doc_xml = anaf_e_fact.data_doc and view_anaf_e_fact_msg_toate_extins.nr_doc_xml = anaf_e_fact.nr_doc or view_anaf_e_fact_msg_toate_extins.data_doc_nax = anaf_e_fact.data_doc and view_anaf_e_fact_msg_toate_extins.nr_doc_nax = anaf_e_fact.nr_doc) on conflict (mesaj_data, id_mesaj, data_doc, tip_doc, nr_doc) do nothing ;)SQL",
     {}},
    {"dsAnafEfactMsgToate", Db::Company,
     R"SQL(select * from view_anaf_e_fact_msg_toate where cast(cast(to_timestamp(msg_data_creare, 'YYYYMMDDHH24MI') as timestamp without time zone) as date) between $1 and $2 and msg_tip in ($3, $4, $5) order by msg_data_creare desc, msg_id desc ;)SQL",
     {kFrom, kTo, "FACTURA TRIMISA", "ERORI FACTURA", "FACTURA PRIMITA"}},
    {"dsAnafeFactMsgToateUnu", Db::Company,
     R"SQL(select msg_data_creare, msg_id, msg_factura_xml, msg_zip from anaf_e_fact_msg_toate where msg_data_creare = $1 and msg_id = $2 ;)SQL",
     {"202601011000", "3001000002"}},
    {"PgSQL_UpdMarcheazaDataInsNax", Db::Company,
     R"SQL(update anaf_e_fact_msg_toate set data_ins_nax = clock_timestamp(), err_ins_nax = null where msg_data_creare = $1 and msg_id = $2 ;)SQL",
     {"202601011000", "3001000002"}},
    {"PgSQL_UpdDemarcheazaDataInsNax", Db::Company,
     R"SQL(update anaf_e_fact_msg_toate set data_ins_nax = null, err_ins_nax = null where msg_data_creare = $1 and msg_id = $2 ;)SQL",
     {"202601011000", "3001000002"}},
    {"dsViewEfactClientDeImportat", Db::Company,
     R"SQL(select distinct on (data_doc_xml, msg_tip, nr_doc_xml) * from view_anaf_e_fact_msg_toate where msg_tip = 'FACTURA TRIMISA' and ( data_ins_nax is null and data_doc_nax is null or data_ins_nax >= current_date ) order by data_doc_xml, nr_doc_xml ;)SQL",
     {}},
    {"dsAnafEfactMsgToate", Db::Company,
     R"SQL(select anaf_e_fact_msg_toate.msg_data_creare, anaf_e_fact_msg_toate.msg_id, anaf_e_fact_msg_toate.msg_cif, anaf_e_fact_msg_toate.msg_index_incarcare, anaf_e_fact_msg_toate.msg_detalii, anaf_e_fact_msg_toate.msg_tip, anaf_e_fact_msg_toate.data_ins_nax, anaf_e_fact_msg_toate.obs_msg, anaf_e_fact_msg_toate.err_ins_nax, anaf_e_fact_msg_toate.data_doc_xml, anaf_e_fact_msg_toate.nr_doc_xml, anaf_e_fact_msg_toate.type_code_doc_xml, anaf_e_fact_msg_toate.partener_xml, anaf_e_fact_msg_toate.val_cu_tva_mon_xml, view_anaf_e_fact_msg_toate.data_doc_nax, view_anaf_e_fact_msg_toate.tip_doc_nax, view_anaf_e_fact_msg_toate.nr_doc_nax from anaf_e_fact_msg_toate inner join view_anaf_e_fact_msg_toate on anaf_e_fact_msg_toate.msg_data_creare = view_anaf_e_fact_msg_toate.msg_data_creare and anaf_e_fact_msg_toate.msg_id = view_anaf_e_fact_msg_toate.msg_id where cast(cast(to_timestamp(anaf_e_fact_msg_toate.msg_data_creare, 'YYYYMMDDHH24MI') as timestamp without time zone) as date) between $1 and $2 and anaf_e_fact_msg_toate.type_code_doc_xml = '389' and anaf_e_fact_msg_toate.msg_tip = 'FACTURA TRIMISA' order by anaf_e_fact_msg_toate.msg_data_creare desc, anaf_e_fact_msg_toate.msg_id desc ;)SQL",
     {kFrom, kTo}},
    {"dsAnafeFactMsgToateUnu", Db::Company,
     R"SQL(select msg_factura_xml, msg_data_creare, msg_id, type_code_doc_xml, case when type_code_doc_xml = '381' then 'CreditNote' else 'Invoice' end as type_name_doc_xml from anaf_e_fact_msg_toate where msg_data_creare = $1 and msg_id = $2 ;)SQL",
     {"202601011000", "3001000002"}},
    {"dsDocEfact", Db::Company,
     R"SQL(select * from doc_efact where data_doc = $1 and tip_doc = $2 and nr_doc = $3 ;)SQL",
     {kDay, "FactCI", "1002"}},
    {"dsDocAdrLiv", Db::Company,
     R"SQL(select data_doc, tip_doc, nr_doc, adr_livrare_cod_iso_tara, adr_livrare_cod_iso_judet, adr_livrare_localitate, adr_livrare_strada, adr_livrare_nr_strada, adr_livrare_adresa from doc where data_doc = $1 and tip_doc = $2 and nr_doc = $3 ;)SQL",
     {kDay, "FactCI", "1002"}},
    {"dsPartenerArticolCodCpv", Db::Company,
     R"SQL(select partener, articol, cod_cpv_client from partener_articol_cod_cpv where partener = $1 and articol = $2 order by articol ;)SQL",
     {"PRIMARIA DEMO", "Hartie copiator A4"}},
    {"dsDocFactParamExt", Db::Company,
     R"SQL(select view_efact_doc_de_trimis.data_doc, view_efact_doc_de_trimis.tip_doc, view_efact_doc_de_trimis.nr_doc, view_efact_doc_de_trimis.partener, view_efact_doc_de_trimis.cod_cci_num, view_efact_doc_de_trimis.adr_cod_iso_tara, view_efact_doc_de_trimis.data_incarcare, view_efact_doc_de_trimis.index_incarcare, view_efact_doc_de_trimis.err_incarcare, view_efact_doc_de_trimis.stare, view_efact_doc_de_trimis.data_stare, view_efact_doc_de_trimis.data_anulare, view_efact_doc_de_trimis.data_listare, view_efact_doc_de_trimis.da_nu_persoana_juridica, case when adr_cod_iso_tara = 'RO' and data_listare is not null and data_anulare is null then true end as retransmisibil, anaf_e_fact_msg.mesaj_detalii from view_efact_doc_de_trimis left outer join anaf_e_fact_msg on view_efact_doc_de_trimis.index_incarcare = anaf_e_fact_msg.index_incarcare and view_efact_doc_de_trimis.data_doc = anaf_e_fact_msg.data_doc and view_efact_doc_de_trimis.tip_doc = anaf_e_fact_msg.tip_doc and view_efact_doc_de_trimis.nr_doc = anaf_e_fact_msg.nr_doc where anaf_e_fact_msg.mesaj_detalii ilike '%EXTERN=DA%' order by view_efact_doc_de_trimis.data_doc desc, view_efact_doc_de_trimis.tip_doc desc, view_efact_doc_de_trimis.nr_doc desc ;)SQL",
     {}},
    {"dsArticoleUltimele6Luni", Db::Company,
     R"SQL(select articol.articol, articol.um, articol.detaliu_articol, articol.cod_ean, articol.risc_evaziune_fiscala, articol.risc_evaziune_fiscala_etransport, articol.cod_cpv, articol.da_nu_stocabil, articol.discontinued, articol.cod_nc, articol.greutate_bruta, articol.greutate_neta, n_cpv.den_cpv_ro, nc.dm_ro as den_nc_ro from articol inner join (select distinct articol from doc_poz where tip_doc in ('FactCI', 'FactCE') and data_doc >= cast(current_date - interval '6 months' as date) ) as adp on articol.articol = adp.articol left outer join ( select * from dblink(%C%, 'select * from n_cpv ' ) as n_cpv(cod_cpv text, den_cpv_ro text) ) as n_cpv on articol.cod_cpv = n_cpv.cod_cpv left outer join ( select * from dblink(%C%, 'select cod_nc, dm_ro from nc ' ) as nc(cod_nc text, dm_ro text) ) as nc on articol.cod_nc = nc.cod_nc order by articol ;)SQL",
     {}},
    {"dsArticole", Db::Company,
     R"SQL(select articol.articol, articol.um, articol.detaliu_articol, articol.cod_ean, articol.risc_evaziune_fiscala, articol.risc_evaziune_fiscala_etransport, articol.cod_cpv, articol.da_nu_stocabil, articol.discontinued, articol.cod_nc, articol.greutate_bruta, articol.greutate_neta, n_cpv.den_cpv_ro, nc.dm_ro as den_nc_ro from articol left outer join ( select * from dblink(%C%, 'select * from n_cpv ' ) as n_cpv(cod_cpv text, den_cpv_ro text) ) as n_cpv on articol.cod_cpv = n_cpv.cod_cpv left outer join ( select cod_nc, dm_ro from dblink(%C%, 'select cod_nc, dm_ro from nc ' ) as nc(cod_nc text, dm_ro text) ) as nc on articol.cod_nc = nc.cod_nc order by articol ;)SQL",
     {}},
    {"dsCpv", Db::Central,
     R"SQL(select * from n_cpv order by cod_cpv ;)SQL",
     {}},
    {"dsNc", Db::Central,
     R"SQL(select * from nc order by cnkey ;)SQL",
     {}},
    {"dsAnafEfactMsg", Db::Company,
     R"SQL(select anaf_e_fact_msg.*, cast(to_timestamp(anaf_e_fact_msg.mesaj_data, 'YYYYMMDDHH24MI') as timestamp without time zone) as mesaj_data_dt, doc.partener from anaf_e_fact_msg left outer join doc on anaf_e_fact_msg.data_doc = doc.data_doc and anaf_e_fact_msg.tip_doc = doc.tip_doc and anaf_e_fact_msg.nr_doc = doc.nr_doc where cast(cast(to_timestamp(anaf_e_fact_msg.mesaj_data, 'YYYYMMDDHH24MI') as timestamp without time zone) as date) between $1 and $2 and mesaj_tip = 'FACTURA TRIMISA' order by anaf_e_fact_msg.data_doc, anaf_e_fact_msg.tip_doc, anaf_e_fact_msg.nr_doc, cast(to_timestamp(anaf_e_fact_msg.mesaj_data, 'YYYYMMDDHH24MI') as timestamp without time zone) ;)SQL",
     {kFrom, kTo}},
    {"dsAnafEfactMsgToate", Db::Company,
     R"SQL(select *, val_cu_tva_mon_xml + val_rotunjire_plata_xml - val_mon as dif from ( select view_anaf_e_fact_msg_toate.data_doc_nax, view_anaf_e_fact_msg_toate.tip_doc_nax, view_anaf_e_fact_msg_toate.nr_doc_nax, view_anaf_e_fact_msg_toate.data_doc_xml, view_anaf_e_fact_msg_toate.nr_doc_xml, view_anaf_e_fact_msg_toate.partener_xml, view_anaf_e_fact_msg_toate.val_cu_tva_mon_xml, view_anaf_e_fact_msg_toate.val_rotunjire_plata_xml, view_anaf_e_fact_msg_toate.msg_index_incarcare, view_anaf_e_fact_msg_toate.msg_data_creare, doc.val_mon::numeric, doc.moneda, doc.partener from view_anaf_e_fact_msg_toate left outer join anaf_e_fact_msg_toate on view_anaf_e_fact_msg_toate.msg_data_creare = anaf_e_fact_msg_toate. msg_data_creare and view_anaf_e_fact_msg_toate.msg_id = anaf_e_fact_msg_toate.msg_id left outer join doc on view_anaf_e_fact_msg_toate.data_doc_nax = doc.data_doc and view_anaf_e_fact_msg_toate.tip_doc_nax = doc.tip_doc and view_anaf_e_fact_msg_toate.nr_doc_nax = doc.nr_doc where view_anaf_e_fact_msg_toate.data_doc_xml between $1 and $2 and view_anaf_e_fact_msg_toate.msg_tip = $3 order by view_anaf_e_fact_msg_toate.data_doc_xml, view_anaf_e_fact_msg_toate.nr_doc_xml, view_anaf_e_fact_msg_toate.msg_data_creare desc ) as a ;)SQL",
     {kFrom, kTo, "FACTURA TRIMISA"}},
    {"dsDoc", Db::Company,
     R"SQL(select doc.data_doc, doc.tip_doc, doc.nr_doc, doc.partener, doc.data_anulare, doc.data_listare, doc.data_stoc, doc.moneda, ultimul_email.data_timp_crt as data_ultim_email, ultimul_email.email_adr as ultim_email_adr, partener.email_adr from doc left outer join (select distinct on (data_doc,tip_doc,nr_doc) data_doc, tip_doc, nr_doc, data_timp_crt, email_adr from doc_email order by data_doc, tip_doc, nr_doc, data_timp_crt desc ) as ultimul_email on doc.data_doc = ultimul_email.data_doc and doc.tip_doc = ultimul_email.tip_doc and doc.nr_doc = ultimul_email.nr_doc left outer join partener on doc.partener = partener.partener where doc.tip_doc in ('FactCI', 'FactCE') and doc.data_doc >= $1 order by doc.data_doc desc, doc.tip_doc desc, doc.nr_doc desc ;)SQL",
     {kFrom}},
    {"dsRaportTipizate", Db::Company,
     R"SQL(select * from raport_tipizate where tipizat in ('FactCI', 'FactCE') and r_java_service is not null and not discontinued order by r_java_service ;)SQL",
     {}},
};
// clang-format on

struct PgConnDeleter {
    // Lets unique_ptr close a connection with PQfinish on every exit path, including the throw in
    // connectCentral. libpq requires PQfinish even for a connection that failed to open.
    void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;
// Frees each PGresult with PQclear when the owning pointer leaves scope, so failed assertions in
// the loop do not leak results.
struct PgResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

// Opens a direct connection to the central database nax_gen as role nax, using the host, port and
// password from the test setup. It is used for statements marked Db::Central.
PgConnPtr connectCentral()
{
    // The QByteArrays keep the UTF-8 bytes alive until PQconnectdbParams returns, because vals
    // only holds pointers into them.
    const QByteArray host = naxtest::pgHost().toUtf8(), port = QByteArray::number(naxtest::pgPort()),
                     pw = naxtest::dbPassword().toUtf8();
    // Parallel, nullptr-terminated keyword and value arrays. client_encoding UTF8 makes result
    // text comparable with QString::fromUtf8 data.
    const char* keys[] = { "host", "port", "dbname", "user", "password", "client_encoding", nullptr };
    const char* vals[] = { host.constData(), port.constData(), "nax_gen", "nax", pw.constData(), "UTF8", nullptr };
    // expand_dbname is 0, so "nax_gen" is taken literally as a database name and is not parsed as
    // a connection string.
    PgConnPtr c(PQconnectdbParams(keys, vals, 0));
    // A failed connection throws instead of returning. The test then stops before preparing any
    // central statement, and the error text names the central database.
    if (PQstatus(c.get()) != CONNECTION_OK)
        throw std::runtime_error(std::string("central database: ") + PQerrorMessage(c.get()));
    return c;
}

// dblink connection string to the central database, as an SQL literal.
QString centralConnString()
{
    // Escaping runs in two layers. First, backslash and quote are escaped for the libpq keyword
    // value. Then the whole string is made into an SQL literal.
    QString pw = naxtest::dbPassword();
    // Backslashes are doubled before quotes get a backslash. The reverse order would double the
    // backslash just added. Example: a'b becomes a\'b.
    pw.replace("\\", "\\\\").replace("'", "\\'");
    // The password is wrapped in single quotes so libpq reads spaces in it as part of the value.
    QString s = QStringLiteral("host=%1 port=%2 dbname=nax_gen user=nax password='%3'")
                    .arg(naxtest::pgHost())
                    .arg(naxtest::pgPort())
                    .arg(pw);
    // Doubles every single quote for the SQL literal and wraps the result in quotes. For password
    // a'b the output ends with password=''a\''b''' and the string starts with 'host=.
    return "'" + s.replace("'", "''") + "'";
}

// gtest prints std::string readably
std::string str(const QString& s)
{
    return s.toStdString();
}
// A list is joined with " | ", so a one-row column compares equal to a one-element QStringList.
// Extra or missing rows show up as a differing string.
std::string str(const QStringList& l)
{
    return l.join(" | ").toStdString();
}

// Counts both outcomes as success: statements that return no rows (insert, update) and queries
// that return rows. Any other status, including an error, is false.
bool ok(const PGresult* r)
{
    const auto st = PQresultStatus(r);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// The error text of a statement that must fail; empty when it succeeded.
std::string errorOf(TestDb& db, const QString& sql, const QStringList& params = {})
{
    try {
        db.exec(sql, params);
    } catch (const std::exception& e) {
        return e.what();
    }
    // Success yields an empty string. A caller searching it with find for an expected message
    // therefore gets npos and its expectation fails.
    return {};
}

}  // namespace

// Every program statement must prepare and then execute against the schema and demo data. The run
// happens in list order, so earlier inserts and updates are visible to later statements on the
// same connection.
TEST(DbSchema, ProgramStatementsPrepareAndRun)
{
    TestDb db;
    // A single central connection is reused for all Central entries. Statement names come from a
    // counter shared by both connections, so no name is prepared twice on either connection.
    PgConnPtr central = connectCentral();
    // The dblink connection string is built once and spliced in wherever %C% appears.
    const QString dblinkConn = centralConnString();
    int n = 0;
    for (const Statement& s : kStatements) {
        // The trace carries the program's dataset name, so a failure points to the screen
        // statement involved even when that name repeats.
        SCOPED_TRACE(s.name);
        // Central statements go to nax_gen. Everything else goes to the company test database
        // owned by db.
        PGconn* c = s.db == Db::Central ? central.get() : db.conn();
        // QString::replace substitutes every occurrence. dsArticole and dsArticoleUltimele6Luni
        // each contain two dblink calls.
        const QByteArray sql = QString::fromUtf8(s.sql).replace("%C%", dblinkConn).toUtf8();
        const std::string stmtName = "s" + std::to_string(n++);
        // Passing no parameter types lets the server infer them from context, as the program's own
        // statements rely on. A prepare failure stops the test, because running would only repeat
        // the error.
        PgResultPtr prep(PQprepare(c, stmtName.c_str(), sql.constData(), 0, nullptr));
        ASSERT_TRUE(ok(prep.get())) << PQresultErrorMessage(prep.get());
        // Parameters are sent as text with no length or format arrays. For an empty params vector
        // the count is 0, so the data pointer is not read.
        PgResultPtr run(
            PQexecPrepared(c, stmtName.c_str(), int(s.params.size()), s.params.data(), nullptr, nullptr, 0));
        // EXPECT rather than ASSERT, so one failing execution still lets the remaining statements
        // be checked.
        EXPECT_TRUE(ok(run.get())) << PQresultErrorMessage(run.get());
    }
}

// Checks the results that several screens read from shared statements: fiscal code digits, login,
// OAuth2 grant selection, the e-mail log time, and the message datasets.
TEST(DbSchema, SharedStatementsGiveWhatTheProgramReads)
{
    TestDb db;
    // the company's fiscal code is sent to the authority as digits only
    const QString dsEu = "select *, REGEXP_REPLACE(cod_cci,'[^0-9]','','g') as cod_cci_num from eu ;";
    // The demo cod_cci strips to the digits shown. After the update, 'RO 123 45' loses the letters
    // and spaces and gives '12345'.
    EXPECT_EQ(str(db.scalar("select cod_cci_num from (" + QString(dsEu).chopped(2) + ") e")), "12345674");
    db.exec("update eu set cod_cci = 'RO 123 45'");
    EXPECT_EQ(str(db.scalar("select cod_cci_num from (" + QString(dsEu).chopped(2) + ") e")), "12345");
    EXPECT_EQ(str(db.scalar("select count(*) from eu")), "1");
    // A second company row must be refused. Any error counts; its text is not checked.
    EXPECT_FALSE(errorOf(db, "insert into eu (cod_cci, denumire) values ('RO 1', 'A DOUA FIRMA')").empty())
        << "eu holds one row";

    // login: exact password
    const QString dsEmitent = "select count(*) from emitent where emitent = $1 and operator_parola = $2";
    // The password comparison is case sensitive: "qiv" finds the operator and "QIV" finds nobody.
    EXPECT_EQ(str(db.scalar(dsEmitent, { "NAX", "qiv" })), "1");
    EXPECT_EQ(str(db.scalar(dsEmitent, { "NAX", "QIV" })), "0");

    // the grant whose client id sorts first, one row even with several grants;
    // a grant naming a missing client still gives its cid, without secret and tokens
    const QString dsOauth2Emitent
        = "select oauth2_client_serviciu_em.cid, oauth2_client.cs, oauth2_client.at, oauth2_client.rt from "
          "oauth2_client_serviciu_em left outer join oauth2_client on oauth2_client_serviciu_em.cid = "
          "oauth2_client.cid where oauth2_client_serviciu_em.emitent = $1 and "
          "oauth2_client_serviciu_em.serviciu = $2 order by oauth2_client_serviciu_em.cid limit 1 ;";
    // Only the demo grant exists at first, so its cid is returned.
    EXPECT_EQ(str(db.column(dsOauth2Emitent, { "NAX", "eFact" })), str(QStringList { "demo-client-id" }));
    // Adds two grants. 'a-client-lipsa' sorts before 'demo-client-id', and 'zz-client' sorts after
    // it. 'a-client-lipsa' has no oauth2_client row.
    db.exec("insert into oauth2_client_serviciu_em (emitent, serviciu, cid) values "
            "('NAX', 'eFact', 'zz-client'), ('NAX', 'eFact', 'a-client-lipsa')");
    // order by cid limit 1 now picks 'a-client-lipsa', showing that a single row is returned even
    // with three grants.
    EXPECT_EQ(str(db.column(dsOauth2Emitent, { "NAX", "eFact" })), str(QStringList { "a-client-lipsa" }));
    // Because of the left outer join, the missing client's token comes back null. coalesce turns
    // that into '<null>' so it can be compared as text.
    EXPECT_EQ(str(db.scalar("select coalesce(at, '<null>') from (" + QString(dsOauth2Emitent).chopped(2) + ") g",
                  { "NAX", "eFact" })),
        "<null>");
    // An operator without a grant for the service gets no row at all.
    EXPECT_TRUE(db.column(dsOauth2Emitent, { "OPER2", "eFact" }).isEmpty());

    // the e-mail log gets its time from the database
    db.exec("insert into doc_email (data_doc, tip_doc, nr_doc, emitent, email_adr) values ($1, $2, $3, $4, $5) ;",
        { kDay, "FactCI", "1002", "NAX", "client@example.ro" });
    // The insert gives no data_timp_crt, so the value must come from a column default. It must be
    // within the last minute and belong to this row.
    EXPECT_EQ(str(db.scalar("select count(*) from doc_email where data_timp_crt > clock_timestamp() - interval '1 "
                            "minute' and email_adr = 'client@example.ro'")),
        "1");

    // the stored-message dataset is always empty; the viewer's view has one row per stored message
    EXPECT_EQ(str(db.scalar("select count(*) from (select * from anaf_e_fact_msg_toate where false) m")), "0");
    // The view must neither drop nor multiply stored messages: its row count equals the table's.
    EXPECT_EQ(str(db.scalar("select count(*) from view_anaf_e_fact_msg_toate")),
        str(db.scalar("select count(*) from anaf_e_fact_msg_toate")));
}

// Each case exceeds one column limit or breaks a constraint or key. The server error must contain
// the given text, so a wrong length limit or a missing constraint fails the test.
TEST(DbSchema, BadValuesAreRefusedWithAClearMessage)
{
    TestDb db;
    // Each string is one character longer than the limit its case expects. For example, 16 X's go
    // into a varchar(15) column.
    const QString l16(16, 'X'), l21(21, '1'), l51(51, 'a'), l101(101, 'F');
    struct Case {
        QString sql;
        QStringList params;
        std::string expected;
    };
    const std::vector<Case> cases = {
        { "insert into doc_email (data_doc, tip_doc, nr_doc, emitent, email_adr) values ($1, 'FactCI', $2, 'NAX', "
          "'a@b.ro')",
            { kDay, l16 }, "value too long for type character varying(15)" },
        { "insert into anaf_e_fact (data_doc, tip_doc, nr_doc) values ($1, 'FactCIXX', '1')", { kDay },
            "value too long for type character varying(7)" },
        { "update articol set cod_cpv = $1 where articol = 'Lamai'", { l21 },
            "value too long for type character varying(20)" },
        { "update emitent set em_email_adr = $1 where emitent = 'NAX'", { l51 },
            "value too long for type character varying(50)" },
        { "insert into digital_certif (serial_no) values ($1)", { l101 },
            "value too long for type character varying(100)" },
        { "insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id) values ('2026-01-15 10:00', '1')", {},
            "anaf_e_fact_msg_toate_data_creare" },
        { "insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id) select msg_data_creare, msg_id from "
          "anaf_e_fact_msg_toate limit 1",
            {}, "duplicate key value" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql.toStdString());
        // A successful statement yields an empty string and npos, so it fails. The second errorOf,
        // which runs the statement again, is evaluated only for the failure message.
        EXPECT_NE(errorOf(db, c.sql, c.params).find(c.expected), std::string::npos) << errorOf(db, c.sql, c.params);
    }
}

// Checks that keys cascade or restrict the way the grid editors need: renaming articles, duplicate
// certificate serials, authority answers for unknown documents, and e-Transport timestamps.
TEST(DbSchema, KeysAllowWhatTheScreensDo)
{
    TestDb db;
    // an article renamed in the grid takes its lines and client codes along
    db.exec("insert into doc (data_doc, tip_doc, nr_doc, partener) values ($1, 'FactCI', 'T-REN', 'PRIMARIA DEMO')",
        { kDay });
    // Gives the article a document line in addition to its demo client CPV code, so the rename
    // below touches both tables.
    db.exec("insert into doc_poz (data_doc, tip_doc, nr_doc, scv, articol, cant, pret) values "
            "($1, 'FactCI', 'T-REN', 1, 'Hartie copiator A4', 2, 21.5)",
        { kDay });
    // The primary key value itself changes. The referencing rows in doc_poz and
    // partener_articol_cod_cpv must follow, or the update would be refused.
    db.exec("update articol set articol = 'Hartie A4 80g' where articol = 'Hartie copiator A4'");
    EXPECT_EQ(str(db.scalar("select articol from doc_poz where nr_doc = 'T-REN'")), "Hartie A4 80g");
    // The demo client code for PRIMARIA DEMO moved to the new article name.
    EXPECT_EQ(str(db.scalar("select count(*) from partener_articol_cod_cpv where articol = 'Hartie A4 80g'")), "1");
    // an article still on invoice lines cannot be deleted
    EXPECT_FALSE(errorOf(db, "delete from articol where articol = 'Hartie A4 80g'").empty());

    // the same certificate serial may be listed twice; the grid posts by the hidden key
    db.exec("insert into digital_certif (serial_no) select serial_no from digital_certif limit 1");
    // One more row than distinct serials: exactly one serial now appears twice, given that the
    // serials were distinct before.
    EXPECT_EQ(str(db.scalar("select count(*) - count(distinct serial_no) from digital_certif")), "1");

    // an answer of the authority is kept even for a document the books do not have
    db.exec("insert into anaf_e_fact (data_doc, tip_doc, nr_doc, index_incarcare) values ($1, 'FactCI', "
            "'NU-EXISTA', '5009999999')",
        { kDay });

    // e-Transport actions get their time from the database, to the millisecond
    db.exec("insert into anaf_e_transp_actiuni (data_doc, tip_doc, nr_doc, actiune, scv) values ($1, 'FactCI', "
            "'1008', 'notificare', 1)",
        { kDay });
    // cand is read back as text. order by cand desc limit 1 takes the row just inserted, in case
    // the demo data holds other notificare rows for 1008.
    const QString cand = db.scalar("select cand::text from anaf_e_transp_actiuni where nr_doc = '1008' and "
                                   "actiune = 'notificare' order by cand desc limit 1");
    // Feeding the text back as a parameter must match exactly one row. The stored precision
    // survives the round trip, as updateEtranspActiuneStare needs when it keys on cand.
    EXPECT_EQ(str(db.scalar("select count(*) from anaf_e_transp_actiuni where data_doc = $1 and tip_doc = 'FactCI' "
                            "and nr_doc = '1008' and scv = 1 and cand = $2",
                  { kDay, cand })),
        "1");
}

// Builds one invoice per case, dated 2001-01-10, and checks the view's motiv_netransmitere. The
// order of precedence shown: cancelled, then not printed, then already sent, with nok or an HTTP
// error allowing a resend.
TEST(DbSchema, DocumentsToSendCarryTheReasonNotToSend)
{
    TestDb db;
    // own fixture: one document per case, dated far from the demo documents
    struct Case {
        const char* nr;
        const char* anulare;  // cancelled at
        const char* listare;  // printed at
        // An empty string means an upload record with no index but an HTTP error text.
        const char* index;  // upload index, nullptr = no upload record
        const char* stare;
        const char* expected;  // nullptr = may be sent
    };
    // Cases traced: T-ANULAT-TRIMIS is both cancelled and accepted, and gets "Factura anulata".
    // T-IN-LUCRU has an index but no state, and still counts as sent. T-NOK may be sent again.
    const std::vector<Case> cases = {
        { "T-NOU", nullptr, "2001-01-10", nullptr, nullptr, nullptr },
        { "T-ANULAT", "2001-01-11", "2001-01-10", nullptr, nullptr, "Factura anulata" },
        { "T-ANULAT-TRIMIS", "2001-01-11", "2001-01-10", "5009000001", "ok", "Factura anulata" },
        { "T-NELISTAT", nullptr, nullptr, nullptr, nullptr, "Factura nelistata" },
        { "T-OK", nullptr, "2001-01-10", "5009000002", "ok", "Factura trimisa anterior (ANAF)" },
        { "T-IN-LUCRU", nullptr, "2001-01-10", "5009000003", nullptr, "Factura trimisa anterior (ANAF)" },
        { "T-NOK", nullptr, "2001-01-10", "5009000004", "nok", nullptr },
        { "T-EROARE-HTTP", nullptr, "2001-01-10", "", nullptr, nullptr },
    };
    for (const Case& c : cases) {
        // Absent dates are passed as a null QString in place of a date text.
        db.exec("insert into doc (data_doc, tip_doc, nr_doc, partener, data_anulare, data_listare) values "
                "('2001-01-10', 'FactCI', $1, 'CLIENT RO SRL', $2, $3)",
            { c.nr, c.anulare ? QString(c.anulare) : QString(), c.listare ? QString(c.listare) : QString() });
        // Only cases with an index get an anaf_e_fact row. T-NOU, T-ANULAT and T-NELISTAT have
        // none.
        if (c.index)
            db.exec("insert into anaf_e_fact (data_doc, tip_doc, nr_doc, index_incarcare, stare, err_incarcare) "
                    "values ('2001-01-10', 'FactCI', $1, nullif($2, ''), $3, case when $2 = '' then "
                    "'errHttpAnaf: 503' end)",
                { c.nr, c.index, c.stare ? QString(c.stare) : QString() });
    }
    // sent from another program: known only from the SPV message of the invoice
    db.exec("insert into doc (data_doc, tip_doc, nr_doc, partener, data_listare) values "
            "('2001-01-10', 'FactCI', 'T-SPV', 'CLIENT RO SRL', '2001-01-10')");
    // T-SPV has no anaf_e_fact row. Only this FACTURA TRIMISA message links to it, through
    // data_doc_xml and nr_doc_xml.
    db.exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_tip, msg_index_incarcare, "
            "data_doc_xml, nr_doc_xml) values ('200101101200', '3009000001', 'FACTURA TRIMISA', '5009000009', "
            "'2001-01-10', 'T-SPV')");

    // The dsDoc filter with a nr_doc condition added. column returns every matching row, so a
    // one-element expectation also proves the view gives one row per document.
    const QString dsDoc = "select coalesce(motiv_netransmitere, '<null>') from view_efact_doc_de_trimis where "
                          "data_doc between $1 and $2 and nr_doc = $3 order by data_doc desc, tip_doc desc, "
                          "nr_doc desc";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nr);
        // An expected nullptr is compared as '<null>', the value coalesce gives for a null reason.
        EXPECT_EQ(str(db.column(dsDoc, { "2001-01-01", "2001-01-31", c.nr })),
            str(QStringList { c.expected ? QString(c.expected) : QString("<null>") }));
    }
    // A document known only from its SPV message is reported as sent earlier.
    EXPECT_EQ(str(db.column(dsDoc, { "2001-01-01", "2001-01-31", "T-SPV" })),
        str(QStringList { "Factura trimisa anterior (ANAF)" }));

    // domestic partner, required flags never null
    EXPECT_EQ(str(db.scalar("select adr_cod_iso_tara || ' ' || da_nu_persoana_juridica || ' ' || da_nu_bugetar || "
                            "' ' || cod_cci_num from view_efact_doc_de_trimis where nr_doc = 'T-NOU'")),
        "RO true false 18590117");
    // A document with no partner at all.
    db.exec("insert into doc (data_doc, tip_doc, nr_doc, data_listare) values ('2001-01-10', 'FactCI', "
            "'T-FARA-PART', '2001-01-10')");
    // Both flags come out false, not null. A null would turn the whole concatenation null.
    EXPECT_EQ(str(db.scalar("select da_nu_persoana_juridica::text || da_nu_bugetar::text from "
                            "view_efact_doc_de_trimis where nr_doc = 'T-FARA-PART'")),
        "falsefalse");

    // stored messages: one row each, matched to their document
    db.exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_tip, msg_index_incarcare) values "
            "('200101101300', '3009000002', 'ERORI FACTURA', '5009000004'), "
            "('200101101301', '3009000003', 'FACTURA PRIMITA', '5009000002')");
    const QString match = "select coalesce(nr_doc_nax, '<null>') from view_anaf_e_fact_msg_toate where msg_id = $1";
    // This message is matched by its invoice date and number, because it has no matching upload
    // record.
    EXPECT_EQ(str(db.scalar(match, { "3009000001" })), "T-SPV");  // by invoice date and number
    EXPECT_EQ(str(db.scalar(match, { "3009000002" })), "T-NOK");  // by upload index
    // Even with an index that matches T-OK, FACTURA PRIMITA is never linked to an own document.
    EXPECT_EQ(str(db.scalar(match, { "3009000003" })), "<null>");  // a supplier's invoice is never ours
    // Matching on several paths must not duplicate messages. Both views keep exactly one row per
    // stored message.
    EXPECT_EQ(str(db.scalar("select count(*) from view_anaf_e_fact_msg_toate")),
        str(db.scalar("select count(*) from anaf_e_fact_msg_toate")));
    EXPECT_EQ(str(db.scalar("select count(*) from view_anaf_e_fact_msg_toate_extins")),
        str(db.scalar("select count(*) from anaf_e_fact_msg_toate")));
}

namespace {

// Runs a program with its input, the given environment and stdin; returns its exit code.
int runProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env,
               const QByteArray& input, QByteArray* out)
{
    // Runs a child process: the environment is set, stderr is merged into stdout, and input is fed
    // on stdin.
    QProcess p;
    p.setProcessEnvironment(env);
    // Merged channels put the script's errors and the server's echoed statements into the one
    // buffer the caller searches.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // A program that cannot start reports -1, the same as a crash.
    if (!p.waitForStarted()) return -1;
    p.write(input);
    // Closing stdin gives the child end-of-file, so a script reading its whole input, like the
    // verifier, can finish.
    p.closeWriteChannel();
    // -1 waits without a time limit, since creating databases can take longer than the default 30
    // seconds.
    p.waitForFinished(-1);
    *out = p.readAll();
    // A crash returns -1 rather than an exit code, so callers comparing against 0 still fail.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

// The database password reaches neither process arguments nor the server in clear. It travels only
// as a SCRAM verifier, and logins with the password still work.
TEST(CreateDatabases, TheRolePasswordTravelsOnlyAsItsScramVerifier)
{
    const QString verifierScript = naxtest::sourceDir() + "/db/scram-verifier";
    const QProcessEnvironment sys = QProcessEnvironment::systemEnvironment();

    // the verifier lets the password in, whatever its letters
    for (const QString& pw : {QString("Parolă ﬁ—35 x"), QString("simplu-35"), QString("tab\there")}) {
        SCOPED_TRACE(pw.toStdString());
        QByteArray verifier;
        // The password goes in on stdin, never as an argument, and the verifier is read from the
        // merged output.
        ASSERT_EQ(runProgram("python3", {verifierScript}, sys, pw.toUtf8(), &verifier), 0) << verifier.data();
        // Drops the trailing newline, so the verifier can be embedded in SQL as it is.
        verifier = verifier.trimmed();
        EXPECT_TRUE(verifier.startsWith("SCRAM-SHA-256$4096:")) << verifier.data();
        EXPECT_FALSE(verifier.contains(pw.toUtf8()));
        naxtest::adminExec("drop role if exists nax_t_scram");
        // PostgreSQL stores a value already in SCRAM verifier form as the role's secret, without
        // hashing it again.
        naxtest::adminExec("create role nax_t_scram login password '" + QString::fromLatin1(verifier) + "'");
        // Everything but the password is put into a conninfo string. The password is kept separate
        // so that spaces or a tab in it need no quoting.
        const QByteArray conninfo = QString("host=%1 port=%2 dbname=postgres user=nax_t_scram")
                                        .arg(naxtest::pgHost()).arg(naxtest::pgPort()).toUtf8();
        const QByteArray pwBytes = pw.toUtf8();
        const char* keys[] = {"dbname", "password", nullptr};
        const char* vals[] = {conninfo.constData(), pwBytes.constData(), nullptr};
        // expand_dbname 1 makes libpq parse the dbname value as that conninfo. The password
        // keyword then supplies the raw password.
        PGconn* c = PQconnectdbParams(keys, vals, 1);
        EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
        PQfinish(c);
    }
    naxtest::adminExec("drop role if exists nax_t_scram");

    // the script as ps and the server's statement log see it: every psql and
    // python3 it starts records its arguments, the server echoes each statement
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString argvLog = tmp.path() + "/argv.log";
    for (const QString& tool : {QString("psql"), QString("python3")}) {
        const QString real = QStandardPaths::findExecutable(tool);
        ASSERT_FALSE(real.isEmpty()) << tool.toStdString();
        QFile w(tmp.path() + "/" + tool);
        ASSERT_TRUE(w.open(QIODevice::WriteOnly));
        // Each wrapper appends every argument as its own line to argv.log, then execs the real
        // tool with the same arguments. %s is left to printf, because arg only replaces %1 and %2.
        w.write(QString("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done\nexec '%2' \"$@\"\n")
                    .arg(argvLog, real).toUtf8());
        w.close();
        // Execute permission is needed for the PATH lookup to run the wrapper.
        w.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The process id makes the name unique, so concurrent test runs do not drop each other's
    // company database.
    const QString company = "nax_t_cdb_" + QString::number(QCoreApplication::applicationPid());
    // Clears a leftover from an earlier interrupted run. with (force) also drops it while sessions
    // are still connected.
    naxtest::adminExec("drop database if exists " + company + " with (force)");
    QProcessEnvironment env = sys;
    env.insert("PATH", tmp.path() + ":" + sys.value("PATH"));
    // The password reaches the script only through the environment, so any copy in the recorded
    // arguments or logged statements can only come from the script itself.
    env.insert("NAX_DB_PASSWORD", naxtest::dbPassword());
    // Has the server log every statement and send those log messages to the client, so each
    // statement the script runs appears in out as "statement: ...".
    env.insert("PGOPTIONS", "-c log_statement=all -c client_min_messages=log");
    QByteArray out;
    const int rc = runProgram("bash", {naxtest::sourceDir() + "/db/create-databases", naxtest::pgHost(),
                                       QString::number(naxtest::pgPort()), "--company", company},
                              env, {}, &out);
    // Cleans up before the exit code is asserted, so a failed run does not leave the database
    // behind.
    naxtest::adminExec("drop database if exists " + company + " with (force)");
    ASSERT_EQ(rc, 0) << out.right(4000).data();

    const QByteArray pw = naxtest::dbPassword().toUtf8();
    // Role nax must be given its password as a verifier, checked by its logged alter role
    // statement.
    EXPECT_TRUE(out.contains("statement: alter role nax login nosuperuser password 'SCRAM-SHA-256$4096:"))
        << out.left(4000).data();
    // every password the server was given is a verifier
    EXPECT_EQ(out.count("password '"), out.count("password 'SCRAM-SHA-256$"));
    QFile argv(argvLog);
    ASSERT_TRUE(argv.open(QIODevice::ReadOnly));
    // One entry per line. The empty last entry after the final newline matches none of the checks
    // below.
    const QList<QByteArray> args = argv.readAll().split('\n');
    // "-U" is only present if the wrappers actually saw psql calls. Without it the following loop
    // would pass on an empty log.
    EXPECT_TRUE(args.contains("-U"));  // the wrappers saw the calls
    // Rejects the password as a whole argument, as the value after "=" in a conninfo-style
    // argument, or quoted inside an SQL argument.
    for (const QByteArray& a : args) EXPECT_FALSE(a == pw || a.endsWith("=" + pw) || a.contains("'" + pw + "'")) << a.data();

    // and role nax still logs in with its password
    const QByteArray conninfo = QString("host=%1 port=%2 dbname=nax_gen user=nax password=%3")
                                    .arg(naxtest::pgHost()).arg(naxtest::pgPort()).arg(naxtest::dbPassword()).toUtf8();
    // The altered role must still accept the same password, so the verifier came from it.
    PGconn* c = PQconnectdb(conninfo.constData());
    EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PQfinish(c);
}

// A company database made before each answer had its key: the upgrade keeps
// the first of each duplicate (also of an answer without a creation time),
// puts the key in place of the plain index of the message key, makes the
// function again, and changes nothing when run once more.
TEST(CreateDatabases, UpgradeGivesACompanyDatabaseOfTheOldShapeTheAnswersKey)
{
    // Returns the test database to the old shape: the unique key is replaced by a plain index of
    // the same columns' prefix, and the insert function is a stub without on conflict.
    TestDb db;
    db.exec("alter table anaf_e_fact_msg drop constraint anaf_e_fact_msg_mesaj_doc");
    db.exec("create index anaf_e_fact_msg_mesaj on anaf_e_fact_msg (mesaj_data, id_mesaj)");
    db.exec("create or replace function o_anaf_e_fact_msg_ins(pidmesaj text, pindexincarcare text, pmesaj text, "
            "pmesajdetalii text, pmesajtip text, pmesajsemnatura text, pmesajdata text, pmesajzip bytea) "
            "returns integer language sql as $$ select 0 $$");
    // Empties the table so only the rows below decide which rows are kept.
    db.exec("delete from anaf_e_fact_msg");
    // in the order of their ids: the first of each group stays
    db.exec("insert into anaf_e_fact_msg (data_doc, tip_doc, nr_doc, id_mesaj, mesaj_data, mesaj) values "
            "('2026-01-15', 'FactCI', 'A', '1', '202601151000', 'primul'), "
            "('2026-01-15', 'FactCI', 'A', '1', '202601151000', 'al doilea'), "
            "('2026-01-15', 'FactCI', 'B', '1', '202601151000', 'alt document'), "
            "('2026-01-15', 'FactCI', 'A', '2', null, 'fara data'), "
            "('2026-01-15', 'FactCI', 'A', '1', '202601151000', 'al treilea'), "
            "('2026-01-15', 'FactCI', 'A', '2', null, 'fara data, din nou'), "
            "('2026-01-15', 'FactCI', 'A', '1', '202601151001', 'alt moment')");
    // Joins the surviving rows in id order into one comparable string. A null mesaj_data is shown
    // as '-'.
    const QString rows = "select string_agg(concat_ws(' ', nr_doc, id_mesaj, coalesce(mesaj_data, '-'), mesaj), "
                         "' | ' order by id_anaf_e_fact_msg) from anaf_e_fact_msg";
    // Four of the seven rows survive. 'alt document' differs by document and 'alt moment' by time,
    // so both are kept.
    const std::string kept = "A 1 202601151000 primul | B 1 202601151000 alt document | A 2 - fara data | "
                             "A 1 202601151001 alt moment";

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QStringList args{naxtest::sourceDir() + "/db/create-databases", naxtest::pgHost(),
                           QString::number(naxtest::pgPort()), "--company", db.name(), "--upgrade"};
    // The second run must change nothing: the same rows and the same single index.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        QByteArray out;
        ASSERT_EQ(runProgram("bash", args, env, {}, &out), 0) << out.data();
        EXPECT_EQ(str(db.scalar(rows)), kept);
        // Only the key's index may remain under this name prefix. The old plain index
        // anaf_e_fact_msg_mesaj must be gone.
        EXPECT_EQ(str(db.column("select indexname from pg_indexes where tablename = 'anaf_e_fact_msg' and "
                                "indexname like 'anaf_e_fact_msg_mesaj%'")),
                  str(QStringList{"anaf_e_fact_msg_mesaj_doc"}));
    }
    // the key holds, without a creation time too, and the function leaves what it holds
    EXPECT_NE(errorOf(db, "insert into anaf_e_fact_msg (data_doc, tip_doc, nr_doc, id_mesaj) values "
                          "('2026-01-15', 'FactCI', 'A', '2')")
                  .find("anaf_e_fact_msg_mesaj_doc"),
              std::string::npos);
    // The stub is replaced by a function whose source uses on conflict, so repeated answers are
    // skipped instead of failing.
    EXPECT_EQ(str(db.scalar("select count(*) from pg_proc where proname = 'o_anaf_e_fact_msg_ins' and "
                            "prosrc like '%on conflict%'")),
              "1");

    // a database that is not there is named, and nothing is made
    QByteArray out;
    // Same host and port, but a database name that does not exist.
    const QStringList missing{args[0], args[1], args[2], "--company", "nax_t_lipsa", "--upgrade"};
    // The upgrade must fail instead of creating the missing database, and its output must name it.
    EXPECT_NE(runProgram("bash", missing, env, {}, &out), 0);
    EXPECT_TRUE(out.contains("nax_t_lipsa does not exist")) << out.data();
}
