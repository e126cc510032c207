-- SPV: reply messages, downloaded messages and the message-list pages.

-- Buyer's reply message about an upload (standard RASP), sent unchanged.
create or replace function o_gen_xml_efact_trimite_mesaj(pindexincarcare text, pmesaj text, out pxmltrimitemesaj text)
language plpgsql immutable as $$
declare
  vindex text := btrim(pindexincarcare);
begin
  if vindex is null or vindex = '' then
    raise exception 'Lipseste indexul de incarcare al facturii la care se raspunde';
  end if;
  if vindex !~ '^[0-9]+$' then
    raise exception 'Indexul de incarcare "%" trebuie sa fie numeric', vindex;
  end if;
  if pmesaj is null or btrim(pmesaj) = '' then
    raise exception 'Mesajul este gol';
  end if;
  -- line ends and tabs as character references: a parser turns raw ones
  -- inside an attribute into blanks
  pxmltrimitemesaj := '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' || E'\n'
    || '<header xmlns="mfp:anaf:dgti:spv:reqMesaj:v1" index_incarcare="' || vindex || '" message="'
    || replace(replace(replace(o_efact_xml_esc(pmesaj), E'\r', '&#13;'), E'\n', '&#10;'), E'\t', '&#9;')
    || '"/>';
end $$;

-- Attaches a downloaded message to the document whose upload record holds its
-- upload index. Nothing when no document matches; a message already attached
-- (same creation time and id) is not attached again. Returns the rows added.
create or replace function o_anaf_e_fact_msg_ins(pidmesaj text, pindexincarcare text, pmesaj text, pmesajdetalii text,
                                                 pmesajtip text, pmesajsemnatura text, pmesajdata text, pmesajzip bytea)
returns integer language plpgsql as $$
declare
  vn integer;
begin
  if nullif(btrim(pidmesaj), '') is null or nullif(btrim(pindexincarcare), '') is null then
    return 0;
  end if;
  insert into anaf_e_fact_msg (data_doc, tip_doc, nr_doc, id_mesaj, mesaj, mesaj_detalii, mesaj_tip, mesaj_semnatura,
                               mesaj_data, index_incarcare, mesaj_zip)
  select f.data_doc, f.tip_doc, f.nr_doc, pidmesaj, pmesaj, pmesajdetalii, pmesajtip, pmesajsemnatura,
         pmesajdata, pindexincarcare, pmesajzip
    from anaf_e_fact f
   where f.index_incarcare = pindexincarcare
     and not exists (select 1 from anaf_e_fact_msg m
                      where m.mesaj_data = pmesajdata and m.id_mesaj = pidmesaj
                        and m.data_doc = f.data_doc and m.tip_doc = f.tip_doc and m.nr_doc = f.nr_doc);
  get diagnostics vn = row_count;
  return vn;
end $$;

-- One page of the SPV message list (the answer's JSON, unchanged) into the
-- connection's own temp_lista_mesaje: only the messages not stored yet, once
-- each, in the page's order. The table is emptied first, so a page that is not
-- a list (an error answer, broken JSON) leaves it empty. Returns the rows kept.
create or replace function o_efact_umplu_msg(plistamesaje text)
returns integer language plpgsql as $$
declare
  vn integer := 0;
begin
  if to_regclass('pg_temp.temp_lista_mesaje') is null then
    create temp table temp_lista_mesaje (
      data_creare   text,
      cif           text,
      id_solicitare text,
      detalii       text,
      tip           text,
      id            text
    );
  end if;
  delete from temp_lista_mesaje;
  begin
    insert into temp_lista_mesaje (data_creare, cif, id_solicitare, detalii, tip, id)
    select data_creare, cif, id_solicitare, detalii, tip, id
      from (select m.value ->> 'data_creare' as data_creare, m.value ->> 'cif' as cif,
                   m.value ->> 'id_solicitare' as id_solicitare, m.value ->> 'detalii' as detalii,
                   m.value ->> 'tip' as tip, m.value ->> 'id' as id, m.ord,
                   row_number() over (partition by m.value ->> 'data_creare', m.value ->> 'id' order by m.ord) as rn
              from json_array_elements(case when json_typeof(plistamesaje::json -> 'mesaje') = 'array'
                                            then plistamesaje::json -> 'mesaje' else '[]'::json end)
                   with ordinality as m(value, ord)) p
     where rn = 1
       and p.id is not null
       and not exists (select 1 from anaf_e_fact_msg_toate t
                        where t.msg_data_creare = p.data_creare and t.msg_id = p.id)
     order by ord;
    get diagnostics vn = row_count;
  exception when invalid_text_representation then
    vn := 0;  -- not JSON: nothing to download
  end;
  return vn;
end $$;
