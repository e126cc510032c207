-- e-Transport v2 declarations (namespace mfp:anaf:dgti:eTransport:declaratie:v2)
-- generated from the transport data of a document (doc_etransp, one row per
-- transport scv) and from the actions ANAF already accepted for it
-- (anaf_e_transp_actiuni). The text is uploaded unchanged, so data the
-- authority would refuse raises a Romanian message here instead.

-- Escapes text for an attribute value.
create or replace function o_etransp_esc(pval text)
returns text language sql immutable as $$
  select replace(replace(replace(replace(replace(pval, '&', '&amp;'), '<', '&lt;'), '>', '&gt;'), '"', '&quot;'), '''', '&apos;')
$$;

-- One attribute, with its leading blank; nothing when the value is empty.
create or replace function o_etransp_attr(pname text, pval text)
returns text language sql immutable as $$
  select case when nullif(btrim(pval), '') is null then ''
              else ' ' || pname || '="' || o_etransp_esc(btrim(pval)) || '"' end
$$;

-- Decimal number as the declaration wants it: at most 2 decimals, no trailing zeros.
create or replace function o_etransp_num(pval numeric)
returns text language sql immutable as $$
  select case when pval is null then null else trim_scale(round(pval, 2))::text end
$$;

-- Opening of the root element, with the declarant's fiscal code (digits only).
create or replace function o_etransp_root(prefdeclarant text, pdeclpostavarie boolean)
returns text language plpgsql stable as $$
declare
  vcif text;
begin
  select nullif(regexp_replace(coalesce(cod_cci, ''), '[^0-9]', '', 'g'), '') into vcif from eu limit 1;
  if vcif is null then
    raise exception 'Datele firmei (tabela eu) nu au codul fiscal completat';
  end if;
  return '<?xml version="1.0" encoding="UTF-8"?>' || E'\n'
      || '<eTransport xmlns="mfp:anaf:dgti:eTransport:declaratie:v2"'
      || o_etransp_attr('codDeclarant', vcif)
      || o_etransp_attr('refDeclarant', prefdeclarant)
      || case when pdeclpostavarie then ' declPostAvarie="D"' else '' end
      || '>';
end $$;

-- UIT of the transport's notification that ANAF accepted and that was not
-- deleted afterwards; null when there is none.
create or replace function o_etransp_uit_activ(pdatadoc date, ptipdoc text, pnrdoc text, pscv integer)
returns text language sql stable as $$
  select case when a.actiune in ('notificare', 'corectie') then nullif(btrim(a.uit), '') end
  from anaf_e_transp_actiuni a
  where a.data_doc = pdatadoc and a.tip_doc = ptipdoc and a.nr_doc = pnrdoc and a.scv = pscv
    and a.actiune in ('notificare', 'corectie', 'stergere')
    and (a.actiune = 'stergere' or nullif(btrim(a.uit), '') is not null)
  order by a.cand desc
  limit 1
$$;

-- The active UIT a deletion or a confirmation refers to; raises when there is none.
create or replace function o_etransp_uit_obligatoriu(pdatadoc date, ptipdoc text, pnrdoc text, pscv integer)
returns text language plpgsql stable as $$
declare
  vuit text;
begin
  vuit := o_etransp_uit_activ(pdatadoc, ptipdoc, pnrdoc, pscv);
  if vuit is null then
    raise exception 'Transportul % % din % (scv=%) nu are o notificare e-Transport acceptata (UIT)', ptipdoc, pnrdoc, pdatadoc, pscv;
  end if;
  return vuit;
end $$;

-- A route end: a border crossing point, or an address in Romania
-- (county as its e-Transport number).
create or replace function o_etransp_loc(ptag text, pcodptf text, pjudet text, plocalitate text, pstrada text,
                                         pnumar text, pcodpostal text, palteinfo text)
returns text language plpgsql stable as $$
declare
  vjudet text;
  viso text;
begin
  if nullif(btrim(pcodptf), '') is not null then
    return '<' || ptag || o_etransp_attr('codPtf', pcodptf) || '/>';
  end if;
  viso := upper(btrim(coalesce(pjudet, '')));
  if viso <> '' and viso not like 'RO-%' then
    viso := 'RO-' || viso;
  end if;
  select cod_etransp into vjudet from judet where cod_iso_judet = viso;
  if vjudet is null then
    raise exception 'e-Transport %: judetul "%" nu este un cod ISO 3166-2:RO (ex. RO-CJ, RO-B)', ptag, coalesce(pjudet, '');
  end if;
  if nullif(btrim(plocalitate), '') is null then
    raise exception 'e-Transport %: lipseste localitatea', ptag;
  end if;
  if nullif(btrim(pstrada), '') is null then
    raise exception 'e-Transport %: lipseste strada', ptag;
  end if;
  return '<' || ptag || '><locatie'
      || o_etransp_attr('codJudet', vjudet)
      || o_etransp_attr('denumireLocalitate', plocalitate)
      || o_etransp_attr('denumireStrada', pstrada)
      || o_etransp_attr('numar', pnumar)
      || o_etransp_attr('alteInfo', palteinfo)
      || o_etransp_attr('codPostal', pcodpostal)
      || '/></' || ptag || '>';
end $$;

-- Transport data of a document; raises when the document has none.
create or replace function o_etransp_date(pdatadoc date, ptipdoc text, pnrdoc text, pscv integer)
returns doc_etransp language plpgsql stable as $$
declare
  t doc_etransp%rowtype;
begin
  select * into t from doc_etransp
   where data_doc = pdatadoc and tip_doc = ptipdoc and nr_doc = pnrdoc and scv = pscv;
  if not found then
    raise exception 'Documentul % % din % nu are date de transport (doc_etransp, scv=%)', ptipdoc, pnrdoc, pdatadoc, pscv;
  end if;
  return t;
end $$;

-- Notification of a transport (or its correction, once ANAF accepted one).
-- The goods are the document's lines whose article is of high fiscal risk.
create or replace function o_gen_xml_etransp(pdatadoc date, ptipdoc text, pnrdoc text, pscv integer, out pxmlet text)
language plpgsql stable as $$
declare
  t doc_etransp%rowtype;
  d doc%rowtype;
  e eu%rowtype;
  p partener%rowtype;
  l record;
  vuit text;
  vbunuri text := '';
  vcurs numeric;
  vcod text;
  vnrdoc text;
  vtipdoc text;
begin
  t := o_etransp_date(pdatadoc, ptipdoc, pnrdoc, pscv);
  select * into d from doc where data_doc = pdatadoc and tip_doc = ptipdoc and nr_doc = pnrdoc;
  select * into e from eu limit 1;
  select * into p from partener where partener = d.partener;
  if not found then
    raise exception 'Documentul % % din % nu are partener', ptipdoc, pnrdoc, pdatadoc;
  end if;
  if coalesce(btrim(t.cod_tip_operatiune), '') !~ '^[0-9]{1,2}$' then
    raise exception 'e-Transport: codul tipului de operatiune "%" este gresit', coalesce(t.cod_tip_operatiune, '');
  end if;
  if nullif(btrim(t.nr_vehicul), '') is null then
    raise exception 'e-Transport: lipseste numarul vehiculului';
  end if;
  if t.data_transport is null then
    raise exception 'e-Transport: lipseste data transportului';
  end if;
  vcurs := case when upper(coalesce(d.moneda, 'RON')) = 'RON' then 1 else d.curs_valutar end;
  if vcurs is null or vcurs <= 0 then
    raise exception 'Documentul in % nu are cursul valutar completat', d.moneda;
  end if;

  for l in
    select dp.scv, dp.cant, dp.pret, a.articol, a.detaliu_articol, a.cod_nc, a.greutate_bruta, a.greutate_neta,
           um.cod_unece
      from doc_poz dp
      join articol a on a.articol = dp.articol
      left join unitate_masura um on um.um = a.um
     where dp.data_doc = pdatadoc and dp.tip_doc = ptipdoc and dp.nr_doc = pnrdoc
       and a.risc_evaziune_fiscala_etransport
     order by dp.scv
  loop
    vcod := regexp_replace(coalesce(l.cod_nc, ''), '[^0-9]', '', 'g');
    if length(vcod) not in (4, 6, 8) then
      raise exception 'e-Transport linia % (%): articolul nu are codul NC (4, 6 sau 8 cifre)', l.scv, l.articol;
    end if;
    if nullif(btrim(l.cod_unece), '') is null then
      raise exception 'e-Transport linia % (%): unitatea de masura nu are cod UN/ECE', l.scv, l.articol;
    end if;
    if l.greutate_bruta is null or l.greutate_bruta * abs(l.cant) <= 0 then
      raise exception 'e-Transport linia % (%): articolul nu are greutatea bruta completata', l.scv, l.articol;
    end if;
    vbunuri := vbunuri || '<bunuriTransportate'
        || o_etransp_attr('codScopOperatiune', t.cod_scop_operatiune)
        || o_etransp_attr('codTarifar', vcod)
        || o_etransp_attr('denumireMarfa', left(coalesce(nullif(btrim(l.detaliu_articol), ''), l.articol), 200))
        || o_etransp_attr('cantitate', o_etransp_num(abs(l.cant)))
        || o_etransp_attr('codUnitateMasura', l.cod_unece)
        || o_etransp_attr('greutateNeta', o_etransp_num(l.greutate_neta * abs(l.cant)))
        || o_etransp_attr('greutateBruta', o_etransp_num(l.greutate_bruta * abs(l.cant)))
        || o_etransp_attr('valoareLeiFaraTva', o_etransp_num(abs(l.cant * l.pret) * vcurs))
        || '/>';
  end loop;
  if vbunuri = '' then
    raise exception 'Documentul % % din % nu are marfuri cu risc fiscal ridicat (e-Transport)', ptipdoc, pnrdoc, pdatadoc;
  end if;

  vuit := o_etransp_uit_activ(pdatadoc, ptipdoc, pnrdoc, pscv);
  vtipdoc := coalesce(nullif(btrim(t.tip_document_transport), ''), '20');
  vnrdoc := coalesce(nullif(btrim(t.nr_document_transport), ''), case when vtipdoc = '20' then pnrdoc end);

  pxmlet := o_etransp_root(t.ref_declarant, false)
      || '<notificare' || o_etransp_attr('codTipOperatiune', btrim(t.cod_tip_operatiune)) || '>'
      || case when vuit is not null then '<corectie' || o_etransp_attr('uit', vuit) || '/>' else '' end
      || vbunuri
      || '<partenerComercial'
      || o_etransp_attr('codTara', upper(p.adr_cod_iso_tara))
      || o_etransp_attr('cod', case when not p.da_nu_persoana_juridica then null
                                    when upper(p.adr_cod_iso_tara) = 'RO'
                                      then regexp_replace(coalesce(p.cod_cci, ''), '[^0-9]', '', 'g')
                                    else upper(regexp_replace(coalesce(p.cod_cci, ''), '[^0-9A-Za-z]', '', 'g')) end)
      || o_etransp_attr('denumire', left(coalesce(nullif(btrim(p.denumire), ''), p.partener), 200))
      || '/>'
      || '<dateTransport'
      || o_etransp_attr('nrVehicul', upper(regexp_replace(t.nr_vehicul, '[^0-9A-Za-z]', '', 'g')))
      || o_etransp_attr('nrRemorca1', upper(regexp_replace(coalesce(t.nr_remorca_1, ''), '[^0-9A-Za-z]', '', 'g')))
      || o_etransp_attr('nrRemorca2', upper(regexp_replace(coalesce(t.nr_remorca_2, ''), '[^0-9A-Za-z]', '', 'g')))
      -- own transport when no carrier is given
      || o_etransp_attr('codTaraOrgTransport', upper(coalesce(nullif(btrim(t.cod_tara_org_transport), ''), 'RO')))
      || o_etransp_attr('codOrgTransport', coalesce(nullif(btrim(t.cod_org_transport), ''),
                                                    regexp_replace(coalesce(e.cod_cci, ''), '[^0-9]', '', 'g')))
      || o_etransp_attr('denumireOrgTransport', left(coalesce(nullif(btrim(t.denumire_org_transport), ''), e.denumire), 200))
      || o_etransp_attr('dataTransport', to_char(t.data_transport, 'YYYY-MM-DD'))
      || '/>'
      -- the route starts at the company and ends at the delivery address, unless given
      || case when coalesce(t.loc_start_cod_ptf, t.loc_start_localitate) is not null
              then o_etransp_loc('locStartTraseuRutier', t.loc_start_cod_ptf, t.loc_start_cod_judet, t.loc_start_localitate,
                                 t.loc_start_strada, t.loc_start_numar, t.loc_start_cod_postal, t.loc_start_alte_info)
              else o_etransp_loc('locStartTraseuRutier', null, e.adr_cod_iso_judet, e.adr_localitate,
                                 e.adr_strada, e.adr_nr_strada, e.adr_cod_postal, null) end
      || case when coalesce(t.loc_final_cod_ptf, t.loc_final_localitate) is not null
              then o_etransp_loc('locFinalTraseuRutier', t.loc_final_cod_ptf, t.loc_final_cod_judet, t.loc_final_localitate,
                                 t.loc_final_strada, t.loc_final_numar, t.loc_final_cod_postal, t.loc_final_alte_info)
              when d.adr_livrare_localitate is not null
              then o_etransp_loc('locFinalTraseuRutier', null, d.adr_livrare_cod_iso_judet, d.adr_livrare_localitate,
                                 d.adr_livrare_strada, d.adr_livrare_nr_strada, null, d.adr_livrare_adresa)
              else o_etransp_loc('locFinalTraseuRutier', null, p.adr_cod_iso_judet, p.adr_localitate,
                                 p.adr_strada, p.adr_nr_strada, p.adr_cod_postal, null) end
      || '<documenteTransport'
      || o_etransp_attr('tipDocument', vtipdoc)
      || o_etransp_attr('numarDocument', vnrdoc)
      || o_etransp_attr('dataDocument', to_char(coalesce(t.data_document_transport, pdatadoc), 'YYYY-MM-DD'))
      || o_etransp_attr('observatii', t.obs_document_transport)
      || '/>'
      || '</notificare></eTransport>';
end $$;

-- Deletion of the transport's accepted notification.
create or replace function o_gen_xml_etransp_sterge(pdatadoc date, ptipdoc text, pnrdoc text, pscv integer, out pxmlet text)
language plpgsql stable as $$
declare
  t doc_etransp%rowtype;
  vuit text;
begin
  t := o_etransp_date(pdatadoc, ptipdoc, pnrdoc, pscv);
  vuit := o_etransp_uit_obligatoriu(pdatadoc, ptipdoc, pnrdoc, pscv);
  pxmlet := o_etransp_root(t.ref_declarant, false)
      || '<stergere' || o_etransp_attr('uit', vuit) || '/>'
      || '</eTransport>';
end $$;

-- Confirmation of the transport's accepted notification (type 10 when none is given).
create or replace function o_gen_xml_etransp_confirm(pdatadoc date, ptipdoc text, pnrdoc text, pscv integer, out pxmlet text)
language plpgsql stable as $$
declare
  t doc_etransp%rowtype;
  vuit text;
begin
  t := o_etransp_date(pdatadoc, ptipdoc, pnrdoc, pscv);
  vuit := o_etransp_uit_obligatoriu(pdatadoc, ptipdoc, pnrdoc, pscv);
  pxmlet := o_etransp_root(t.ref_declarant, false)
      || '<confirmare' || o_etransp_attr('uit', vuit)
      || o_etransp_attr('tipConfirmare', coalesce(nullif(btrim(t.tip_confirmare), ''), '10'))
      || o_etransp_attr('observatii', t.obs_confirmare)
      || '/>'
      || '</eTransport>';
end $$;

-- Change of the vehicle of a transport, by its UIT. pdeclpostavarie 'D' marks a
-- change declared after a breakdown.
create or replace function o_gen_xml_etransp_modif_vehicul(puit text, pdatamodificare timestamp, pnrvehicul text,
                                                           pnrremorca1 text, pnrremorca2 text, pobservatii text,
                                                           pdeclpostavarie text, out pxmlet text)
language plpgsql stable as $$
begin
  if nullif(btrim(puit), '') is null then
    raise exception 'e-Transport modificare vehicul: lipseste codul UIT';
  end if;
  if nullif(btrim(pnrvehicul), '') is null then
    raise exception 'e-Transport modificare vehicul: lipseste numarul vehiculului';
  end if;
  if pdatamodificare is null then
    raise exception 'e-Transport modificare vehicul: lipseste data modificarii';
  end if;
  if length(coalesce(pobservatii, '')) > 200 then
    raise exception 'e-Transport modificare vehicul: observatiile au mai mult de 200 de caractere';
  end if;
  pxmlet := o_etransp_root(null, upper(btrim(coalesce(pdeclpostavarie, ''))) = 'D')
      || '<modifVehicul' || o_etransp_attr('uit', puit)
      || o_etransp_attr('nrVehicul', upper(regexp_replace(pnrvehicul, '[^0-9A-Za-z]', '', 'g')))
      || o_etransp_attr('nrRemorca1', upper(regexp_replace(coalesce(pnrremorca1, ''), '[^0-9A-Za-z]', '', 'g')))
      || o_etransp_attr('nrRemorca2', upper(regexp_replace(coalesce(pnrremorca2, ''), '[^0-9A-Za-z]', '', 'g')))
      || o_etransp_attr('dataModificare', to_char(pdatamodificare, 'YYYY-MM-DD"T"HH24:MI:SS'))
      || o_etransp_attr('observatii', pobservatii)
      || '/>'
      || '</eTransport>';
end $$;
