-- Company database: views read by the e-invoice screens.

-- Sales documents with their upload record, for the e-invoice workbench.
-- motiv_netransmitere: NULL when the document may be sent. Sending all
-- documents uploads exactly the rows where it is NULL, so a cancelled or
-- unprinted document must carry a reason too. A document refused by ANAF
-- ('nok', or 'XML cu erori nepreluat de sistem': not taken by the system) or
-- whose upload failed before getting an index may be sent again.
-- A document is "sent before" when it has an upload index that was not
-- refused, or when the SPV holds a sent invoice with its date and number
-- (e.g. uploaded from another program).
create view view_efact_doc_de_trimis as
select
    doc.data_doc,
    doc.tip_doc,
    doc.nr_doc,
    case
        when doc.data_anulare is not null then 'Factura anulata'
        when doc.data_listare is null then 'Factura nelistata'
        when (anaf_e_fact.index_incarcare is not null
              and (anaf_e_fact.stare is null
                   or anaf_e_fact.stare not in ('nok', 'XML cu erori nepreluat de sistem')))
          or exists (select 1
                       from anaf_e_fact_msg_toate m
                      where m.msg_tip = 'FACTURA TRIMISA'
                        and m.data_doc_xml = doc.data_doc
                        and m.nr_doc_xml = doc.nr_doc)
            then 'Factura trimisa anterior (ANAF)'
    end::text as motiv_netransmitere,
    -- days left of the legal 5-day term for reporting the invoice
    (5 - (current_date - doc.data_doc))::integer as zile_ramase_pentru_trasmitere,
    anaf_e_fact.err_incarcare,
    anaf_e_fact.data_incarcare,
    anaf_e_fact.index_incarcare,
    anaf_e_fact.stare,
    anaf_e_fact.data_stare,
    ultimul_mesaj.mesaj_tip,
    doc.partener,
    partener.adr_cod_iso_tara::text as adr_cod_iso_tara,
    coalesce(partener.da_nu_persoana_juridica, false) as da_nu_persoana_juridica,
    regexp_replace(partener.cod_cci, '[^0-9]', '', 'g') as cod_cci_num,
    coalesce(partener.da_nu_bugetar, false) as da_nu_bugetar,
    doc.val_mon_tva,
    doc.moneda,
    doc.tip_doc_fel,
    doc.data_anulare,
    doc.data_listare,
    doc.data_stoc,
    ultimul_mesaj.mesaj_detalii,
    doc.data_fact_din_bcasa,
    doc.nr_fact_din_bcasa
from doc
left outer join anaf_e_fact
       on anaf_e_fact.data_doc = doc.data_doc
      and anaf_e_fact.tip_doc = doc.tip_doc
      and anaf_e_fact.nr_doc = doc.nr_doc
left outer join partener
       on partener.partener = doc.partener
left outer join lateral (
       select m.mesaj_tip, m.mesaj_detalii
         from anaf_e_fact_msg m
        where m.data_doc = doc.data_doc
          and m.tip_doc = doc.tip_doc
          and m.nr_doc = doc.nr_doc
        order by m.mesaj_data desc nulls last, m.id_anaf_e_fact_msg desc
        limit 1) as ultimul_mesaj on true
where doc.tip_doc in ('FactCI', 'FactCE');

-- Every stored SPV message (one row each, without the large columns) with
-- the key of the accounting document it belongs to, NULL when none matches.
-- Matching, first that applies (received invoices never match):
--   1. the document whose upload record holds the message's upload index;
--   2. the document an answer with that upload index is already attached to
--      (the upload record may have been re-uploaded since);
--   3. for a sent invoice, the sales document with the invoice's date and
--      number (invoices uploaded elsewhere, imported client invoices).
create view view_anaf_e_fact_msg_toate as
select
    m.msg_data_creare,
    m.msg_id,
    m.msg_cif,
    m.msg_index_incarcare,
    m.msg_detalii,
    m.msg_tip,
    m.data_ins_nax,
    m.err_ins_nax,
    m.obs_msg,
    m.data_doc_xml,
    m.nr_doc_xml,
    m.type_code_doc_xml,
    m.partener_xml,
    m.val_cu_tva_mon_xml,
    m.val_rotunjire_plata_xml,
    potrivire.data_doc as data_doc_nax,
    potrivire.tip_doc as tip_doc_nax,
    potrivire.nr_doc as nr_doc_nax
from anaf_e_fact_msg_toate m
left outer join lateral (
       select c.data_doc, c.tip_doc, c.nr_doc
         from (select 1 as regula, d.data_doc, d.tip_doc, d.nr_doc
                 from anaf_e_fact f
                 join doc d
                   on d.data_doc = f.data_doc and d.tip_doc = f.tip_doc and d.nr_doc = f.nr_doc
                where f.index_incarcare = m.msg_index_incarcare
                  and m.msg_tip is distinct from 'FACTURA PRIMITA'
               union all
               select 2, d.data_doc, d.tip_doc, d.nr_doc
                 from anaf_e_fact_msg a
                 join doc d
                   on d.data_doc = a.data_doc and d.tip_doc = a.tip_doc and d.nr_doc = a.nr_doc
                where a.index_incarcare = m.msg_index_incarcare
                  and m.msg_tip is distinct from 'FACTURA PRIMITA'
               union all
               select 3, d.data_doc, d.tip_doc, d.nr_doc
                 from doc d
                where m.msg_tip = 'FACTURA TRIMISA'
                  and d.tip_doc in ('FactCI', 'FactCE')
                  and d.data_doc = m.data_doc_xml
                  and d.nr_doc = m.nr_doc_xml) as c
        order by c.regula, c.tip_doc, c.data_doc, c.nr_doc
        limit 1) as potrivire on true;

-- The same, with the message XML, its signature and the archive.
create view view_anaf_e_fact_msg_toate_extins as
select
    v.*,
    m.msg_factura_xml,
    m.msg_semnatura_xml,
    m.msg_zip
from view_anaf_e_fact_msg_toate v
join anaf_e_fact_msg_toate m
  on m.msg_data_creare = v.msg_data_creare
 and m.msg_id = v.msg_id;
