-- Demo e-Transport: the lemons of invoice 1001 travel from the company's
-- warehouse in Cluj-Napoca to the client in Bucharest in the company's own
-- truck (transport scv 1). The invoice and its lines come with the demo
-- documents; they are added here only when missing.
set client_encoding = 'UTF8';

insert into doc (data_doc, tip_doc, nr_doc, partener, tip_doc_fel, moneda, data_listare)
values (current_date - 2, 'FactCI', '1001', 'CLIENT RO SRL', 'FACTURA', 'RON', current_date - 2)
on conflict do nothing;
insert into doc_poz (data_doc, tip_doc, nr_doc, scv, articol, cant, pret, cota_tva, cod_categorie_tva)
values (current_date - 2, 'FactCI', '1001', 2, 'Lamai', 12.5, 8.40, 9, 'S')
on conflict do nothing;

insert into doc_etransp (data_doc, tip_doc, nr_doc, scv, cod_tip_operatiune, cod_scop_operatiune, ref_declarant,
                         data_transport, nr_vehicul, nr_remorca_1, cod_tara_org_transport, cod_org_transport,
                         denumire_org_transport,
                         loc_start_cod_judet, loc_start_localitate, loc_start_strada, loc_start_numar, loc_start_cod_postal,
                         loc_final_cod_judet, loc_final_localitate, loc_final_strada, loc_final_numar, loc_final_cod_postal,
                         tip_document_transport, nr_document_transport, data_document_transport, obs_document_transport,
                         tip_confirmare)
values (current_date - 2, 'FactCI', '1001', 1, '30', '101', 'FACT 1001',
        current_date - 2, 'CJ 10 ALP', 'CJ 11 ALP', 'RO', '12345674',
        'ALPIN SOFT SRL',
        'RO-CJ', 'Cluj-Napoca', 'Strada Fabricii', '7', '400632',
        'RO-B', 'SECTOR1', 'Calea Victoriei', '155', '010073',
        '20', '1001', current_date - 2, 'Factura fiscala',
        '10');
