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
-- to that document (same creation time and id) is not attached again, also
-- when another session attaches it at the same moment: the table's key
-- decides (the insert waits for the other's outcome), as a check before the
-- insert cannot see the other's uncommitted row. Returns the rows added.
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
      on conflict (mesaj_data, id_mesaj, data_doc, tip_doc, nr_doc) do nothing;
  get diagnostics vn = row_count;
  return vn;
end $$;

-- The elements of the "mesaje" array of a list page, each as its own JSON
-- text, found without decoding any string: PostgreSQL's JSON functions decode
-- every string of what they read, and one that can't be decoded (the escape
-- \u0000) fails them for the whole page. Nothing when the page is not an object
-- whose "mesaje" is a complete array.
create or replace function o_efact_elemente_lista(ptext text)
returns text[] language plpgsql immutable as $$
declare
  t text;
  vadanc integer := 0;  -- brackets open before the token
  vstare integer := 0;  -- 0 looking for the member, 1 after its name, 2 after ':', 3 inside its array
  vel text := '';
  velemente text[] := '{}';
begin
  for t in select m[1] from regexp_matches(ptext, '("(?:[^"\\]|\\.)*"|[][{},:]|[^][{},:"]+|")', 'g') as m loop
    if vstare = 3 then
      if vadanc = 2 and t in (',', ']') then
        if t = ',' or o_efact_trim(vel) <> '' then
          velemente := velemente || o_efact_trim(vel);
        end if;
        if t = ']' then
          return velemente;
        end if;
        vel := '';
        continue;
      end if;
      vel := vel || t;
    end if;
    if t in ('{', '[') then
      if vstare = 2 then
        vstare := case when t = '[' and vadanc = 1 then 3 else 0 end;
      end if;
      vadanc := vadanc + 1;
    elsif t in ('}', ']') then
      vadanc := vadanc - 1;
      if vadanc < 0 then
        return '{}';
      end if;
    elsif vstare = 0 then
      if vadanc = 1 and t = '"mesaje"' then
        vstare := 1;
      end if;
    elsif vstare in (1, 2) then
      if vstare = 1 and t = ':' then
        vstare := 2;
      elsif o_efact_trim(t) <> '' then
        vstare := 0;
      end if;
    end if;
  end loop;
  return '{}';
end $$;

-- One page of the SPV message list (the answer's JSON, unchanged) into the
-- connection's own temp_lista_mesaje: only the messages not stored yet, once
-- each, in the page's order. A message that can't be stored (no id, or a text
-- the database can't hold) comes as a row with its reason in "eroare", for the
-- retrieval to report; the others go in. The table is emptied first, so a page
-- that is not a list (an error answer, broken JSON) leaves it empty. Returns
-- the rows to download.
create or replace function o_efact_umplu_msg(plistamesaje text)
returns integer language plpgsql as $$
declare
  vn integer := 0;
  vel text;
  v json;
  vdet text;
  vid text;
  vdata text;
begin
  if to_regclass('pg_temp.temp_lista_mesaje') is null then
    create temp table temp_lista_mesaje (
      data_creare   text,
      cif           text,
      id_solicitare text,
      detalii       text,
      tip           text,
      id            text,
      eroare        text
    );
  end if;
  delete from temp_lista_mesaje;
  begin
    insert into temp_lista_mesaje (data_creare, cif, id_solicitare, detalii, tip, id, eroare)
    select data_creare, cif, id_solicitare, detalii, tip, id,
           case when id is null then 'Mesajul din lista nu are id' end
      from (select m.value ->> 'data_creare' as data_creare, m.value ->> 'cif' as cif,
                   m.value ->> 'id_solicitare' as id_solicitare, m.value ->> 'detalii' as detalii,
                   m.value ->> 'tip' as tip, m.value ->> 'id' as id, m.ord,
                   row_number() over (partition by m.value ->> 'data_creare', m.value ->> 'id',
                                                   case when m.value ->> 'id' is null then m.ord end
                                      order by m.ord) as rn
              from json_array_elements(case when json_typeof(plistamesaje::json -> 'mesaje') = 'array'
                                            then plistamesaje::json -> 'mesaje' else '[]'::json end)
                   with ordinality as m(value, ord)) p
     where rn = 1
       and not exists (select 1 from anaf_e_fact_msg_toate t
                        where t.msg_data_creare = p.data_creare and t.msg_id = p.id)
     order by ord;
  exception when others then
    -- One message the database can't read fails the statement for the whole
    -- page: the page again, message by message, each in its own sub-transaction.
    foreach vel in array o_efact_elemente_lista(plistamesaje) loop
      begin
        v := vel::json;
        vid := v ->> 'id';
        vdata := v ->> 'data_creare';
        if vid is null then
          insert into temp_lista_mesaje (data_creare, id, eroare) values (vdata, vid, 'Mesajul din lista nu are id');
        elsif not exists (select 1 from temp_lista_mesaje where data_creare is not distinct from vdata and id = vid)
              and not exists (select 1 from anaf_e_fact_msg_toate t where t.msg_data_creare = vdata and t.msg_id = vid) then
          insert into temp_lista_mesaje (data_creare, cif, id_solicitare, detalii, tip, id)
          values (vdata, v ->> 'cif', v ->> 'id_solicitare', v ->> 'detalii', v ->> 'tip', vid);
        end if;
      exception when others then
        get stacked diagnostics vdet = pg_exception_detail;
        -- its id and date as the page writes them, escapes and all
        vid := substring(vel from '"id"\s*:\s*"((?:[^"\\]|\\.)*)"');
        vdata := substring(vel from '"data_creare"\s*:\s*"((?:[^"\\]|\\.)*)"');
        if not exists (select 1 from anaf_e_fact_msg_toate t where t.msg_data_creare = vdata and t.msg_id = vid) then
          insert into temp_lista_mesaje (data_creare, id, eroare)
          values (vdata, vid, sqlerrm || coalesce(' (' || nullif(vdet, '') || ')', ''));
        end if;
      end;
    end loop;
  end;
  select count(*) into vn from temp_lista_mesaje where eroare is null;
  return vn;
end $$;
