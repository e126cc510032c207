-- A large company for the benchmarks, loaded on top of a copy of the demo
-- company (its partners, articles, operators and tokens):
--
--   select bench_fill(docs, messages, archives, unsent);
--
-- docs      sales invoices with three lines each, 250 a day going back from
--           yesterday, printed, every one with an accepted upload ('ok');
-- unsent    further invoices dated today, printed and never uploaded: the
--           only rows that "Transmitere XML" for all sends;
-- messages  stored SPV messages with their XML and archive (three answers to
--           our invoices for every received invoice), answers attached;
-- archives  received invoices stored with their archive only, the XML still
--           to be extracted by the start-up.
set client_encoding = 'UTF8';

-- CRC-32 (IEEE), byte by byte: run once per distinct content only.
create or replace function bench_crc32(pdata bytea) returns bigint
language plpgsql immutable as $$
declare
    c bigint := 4294967295;
begin
    for i in 0 .. length(pdata) - 1 loop
        c := c # get_byte(pdata, i);
        for j in 1 .. 8 loop
            if (c & 1) = 1 then
                c := (c >> 1) # 3988292384;
            else
                c := c >> 1;
            end if;
        end loop;
    end loop;
    return c # 4294967295;
end $$;

-- Little-endian unsigned integer of pn bytes.
create or replace function bench_le(pv bigint, pn integer) returns bytea
language sql immutable as $$
    select substring(decode(lpad(to_hex(pv), 16, '0'), 'hex') from 9 - pn for pn)
$$;

create or replace function bench_le_rev(pb bytea) returns bytea
language sql immutable as $$
    select coalesce(string_agg(substring(pb from i for 1), ''::bytea order by i desc), ''::bytea)
      from generate_series(1, length(pb)) i
$$;

-- ZIP archive of two stored entries whose CRCs are known: the message XML
-- "<index>.xml" and its signature "semnatura_<index>.xml".
create or replace function bench_zip(pindex text, pxml bytea, pxmlcrc bigint, psig bytea, psigcrc bigint)
returns bytea language plpgsql immutable as $$
declare
    n1 bytea := convert_to(pindex || '.xml', 'UTF8');
    n2 bytea := convert_to('semnatura_' || pindex || '.xml', 'UTF8');
    dos bytea := '\x00000000'::bytea;
    l1 bytea;
    l2 bytea;
    c1 bytea;
    c2 bytea;
begin
    l1 := '\x504b0304'::bytea || bench_le_rev(bench_le(20, 2)) || '\x00000000'::bytea || dos
          || bench_le_rev(bench_le(pxmlcrc, 4)) || bench_le_rev(bench_le(length(pxml), 4))
          || bench_le_rev(bench_le(length(pxml), 4)) || bench_le_rev(bench_le(length(n1), 2))
          || '\x0000'::bytea || n1 || pxml;
    l2 := '\x504b0304'::bytea || bench_le_rev(bench_le(20, 2)) || '\x00000000'::bytea || dos
          || bench_le_rev(bench_le(psigcrc, 4)) || bench_le_rev(bench_le(length(psig), 4))
          || bench_le_rev(bench_le(length(psig), 4)) || bench_le_rev(bench_le(length(n2), 2))
          || '\x0000'::bytea || n2 || psig;
    c1 := '\x504b0102'::bytea || bench_le_rev(bench_le(20, 2)) || bench_le_rev(bench_le(20, 2))
          || '\x00000000'::bytea || dos || bench_le_rev(bench_le(pxmlcrc, 4))
          || bench_le_rev(bench_le(length(pxml), 4)) || bench_le_rev(bench_le(length(pxml), 4))
          || bench_le_rev(bench_le(length(n1), 2)) || '\x000000000000000000000000'::bytea
          || bench_le_rev(bench_le(0, 4)) || n1;
    c2 := '\x504b0102'::bytea || bench_le_rev(bench_le(20, 2)) || bench_le_rev(bench_le(20, 2))
          || '\x00000000'::bytea || dos || bench_le_rev(bench_le(psigcrc, 4))
          || bench_le_rev(bench_le(length(psig), 4)) || bench_le_rev(bench_le(length(psig), 4))
          || bench_le_rev(bench_le(length(n2), 2)) || '\x000000000000000000000000'::bytea
          || bench_le_rev(bench_le(length(l1), 4)) || n2;
    return l1 || l2 || c1 || c2 || '\x504b0506'::bytea || '\x00000000'::bytea
           || bench_le_rev(bench_le(2, 2)) || bench_le_rev(bench_le(2, 2))
           || bench_le_rev(bench_le(length(c1) + length(c2), 4))
           || bench_le_rev(bench_le(length(l1) + length(l2), 4)) || '\x0000'::bytea;
end $$;

create or replace function bench_fill(pdocs integer, pmsgs integer, parchives integer, punsent integer)
returns text language plpgsql as $$
declare
    xml text;
    xmlb bytea;
    sig bytea;
    xmlcrc bigint;
    sigcrc bigint;
    tmpl bytea;
    cif text;
begin
    select regexp_replace(cod_cci, '[^0-9]', '', 'g') into cif from eu limit 1;
    -- invoices: today's unsent ones first (i <= punsent), then 250 a day back from yesterday
    insert into doc (data_doc, tip_doc, nr_doc, partener, tip_doc_fel, moneda, data_scadenta, cod_mod_plata,
                     val_mon, val_mon_tva, data_listare)
    select d.data_doc, 'FactCI', 'B' || lpad(i::text, 7, '0'),
           (array['CLIENT RO SRL', 'CONSTRUCT NORD SRL', 'PRIMARIA DEMO'])[1 + i % 3],
           'FACTURA', 'RON', d.data_doc + 30, '42',
           601.13, 104.33,
           d.data_doc + interval '10 hours'
      from generate_series(1, pdocs + punsent) i
      cross join lateral (select case when i <= punsent then current_date
                                      else current_date - 1 - (i - punsent - 1) / 250 end as data_doc) d;

    insert into doc_poz (data_doc, tip_doc, nr_doc, scv, articol, detaliu_articol, cant, pret, cota_tva, cod_categorie_tva)
    select doc.data_doc, doc.tip_doc, doc.nr_doc, l.scv, l.articol, l.detaliu, l.cant, l.pret, 21, 'S'
      from doc
      cross join (values (1, 'Hartie copiator A4', null, 10::numeric, 25.50::numeric),
                         (2, 'Lamai', 'Calibru mare', 2, 8.40),
                         (3, 'Servicii consultanta IT', 'Suport lunar', 1.5, 150.00))
                 as l(scv, articol, detaliu, cant, pret)
     where doc.nr_doc like 'B%';

    -- every earlier invoice was accepted by the authority
    insert into anaf_e_fact (data_doc, tip_doc, nr_doc, data_incarcare, index_incarcare, stare, data_stare)
    select data_doc, tip_doc, nr_doc, to_char(data_doc, 'YYYYMMDD') || '1100',
           (4000000000 + substring(nr_doc from 2)::bigint)::text, 'ok', data_doc + interval '12 hours'
      from doc
     where nr_doc like 'B%' and data_doc < current_date;

    analyze doc;
    analyze doc_poz;
    analyze anaf_e_fact;

    -- one real invoice XML and a signature serve as the content of every message
    select o_gen_xml_efactura(data_doc, tip_doc, nr_doc) into xml
      from doc where nr_doc like 'B%' and data_doc < current_date order by data_doc desc, nr_doc limit 1;
    xmlb := convert_to(xml, 'UTF8');
    sig := convert_to('<?xml version="1.0" encoding="UTF-8"?><Signature xmlns="http://www.w3.org/2000/09/xmldsig#">'
                      || '<SignatureValue>' || repeat('QkVOQ0g=', 60) || '</SignatureValue></Signature>', 'UTF8');
    xmlcrc := bench_crc32(xmlb);
    sigcrc := bench_crc32(sig);
    tmpl := bench_zip('4000000000', xmlb, xmlcrc, sig, sigcrc);

    -- stored messages: answers to sent invoices (3 of 4) and received invoices
    insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_cif, msg_index_incarcare, msg_detalii, msg_tip,
                                       msg_factura_xml, msg_semnatura_xml, msg_zip, data_doc_xml, nr_doc_xml,
                                       type_code_doc_xml, partener_xml, val_cu_tva_mon_xml, val_rotunjire_plata_xml)
    select to_char(doc.data_doc + interval '14 hours', 'YYYYMMDDHH24MI'), (8000000000 + j)::text, cif,
           case when j % 4 = 0 then (5000000000 + j)::text else f.index_incarcare end,
           case when j % 4 = 0 then 'Factura primita de la furnizor' else 'Factura cu id_incarcare=' || f.index_incarcare
                || ' emisa de cif_emitent=' || cif || ' pentru cif_beneficiar=18590117' end,
           case when j % 4 = 0 then 'FACTURA PRIMITA' else 'FACTURA TRIMISA' end,
           xml, convert_from(sig, 'UTF8'), tmpl, doc.data_doc, doc.nr_doc, '380', doc.partener,
           doc.val_mon_tva, 0
      from generate_series(1, pmsgs) j
      join doc on doc.tip_doc = 'FactCI' and doc.nr_doc = 'B' || lpad((punsent + j)::text, 7, '0')
      join anaf_e_fact f on f.data_doc = doc.data_doc and f.tip_doc = doc.tip_doc and f.nr_doc = doc.nr_doc;

    insert into anaf_e_fact_msg (data_doc, tip_doc, nr_doc, id_mesaj, mesaj, mesaj_detalii, mesaj_tip, mesaj_semnatura,
                                 mesaj_data, index_incarcare, mesaj_zip)
    select m.data_doc_xml, 'FactCI', m.nr_doc_xml, m.msg_id, m.msg_factura_xml, m.msg_detalii, m.msg_tip,
           m.msg_semnatura_xml, m.msg_data_creare, m.msg_index_incarcare, m.msg_zip
      from anaf_e_fact_msg_toate m
     where m.msg_tip = 'FACTURA TRIMISA' and m.msg_id between '8000000000' and '8999999999';

    insert into anaf_e_fact_furn_msg (msg_data_creare, msg_id, msg_cif, msg_index_incarcare, msg_detalii, msg_tip,
                                      msg_xml, msg_zip)
    select msg_data_creare, msg_id, msg_cif, msg_index_incarcare, msg_detalii, msg_tip, msg_factura_xml, msg_zip
      from anaf_e_fact_msg_toate
     where msg_tip = 'FACTURA PRIMITA' and msg_id between '8000000000' and '8999999999';

    -- received invoices whose XML the start-up still has to take out of the archive
    insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_cif, msg_index_incarcare, msg_detalii, msg_tip,
                                       msg_zip)
    select to_char(current_date - (k % 50) + interval '9 hours', 'YYYYMMDDHH24MI'), (7000000000 + k)::text,
           cif, (7100000000 + k)::text, 'Factura primita de la furnizor', 'FACTURA PRIMITA',
           bench_zip((7100000000 + k)::text, xmlb, xmlcrc, sig, sigcrc)
      from generate_series(1, parchives) k;

    analyze anaf_e_fact_msg_toate;
    analyze anaf_e_fact_msg;
    analyze anaf_e_fact_furn_msg;
    return format('%s documents, %s messages, %s archives, %s to send', pdocs, pmsgs, parchives, punsent);
end $$;
