-- Each answer attached to its document once (anaf_e_fact_msg_mesaj_doc), for
-- a company database created before the table had that key: the duplicates
-- stored until now go first, the first of each (lowest id) kept, then the key
-- takes the place of the plain index of the message key (its first columns).
-- Nothing changes in a database that has the key already.
do $$
begin
  if exists (select 1 from pg_constraint
              where conrelid = 'anaf_e_fact_msg'::regclass and conname = 'anaf_e_fact_msg_mesaj_doc') then
    return;
  end if;
  -- no retrieval attaches an answer between the clean-up and the key
  lock table anaf_e_fact_msg in access exclusive mode;
  delete from anaf_e_fact_msg
   where id_anaf_e_fact_msg in (
         select id_anaf_e_fact_msg
           from (select id_anaf_e_fact_msg,
                        row_number() over (partition by mesaj_data, id_mesaj, data_doc, tip_doc, nr_doc
                                           order by id_anaf_e_fact_msg) as n
                   from anaf_e_fact_msg) d
          where d.n > 1);
  alter table anaf_e_fact_msg
    add constraint anaf_e_fact_msg_mesaj_doc
        unique nulls not distinct (mesaj_data, id_mesaj, data_doc, tip_doc, nr_doc);
  drop index if exists anaf_e_fact_msg_mesaj;
end $$;
