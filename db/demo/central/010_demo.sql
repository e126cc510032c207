-- Demo data of the central database. Addresses point at loopback: the demo
-- setup replaces host and port with those of the local fake services.
set client_encoding = 'UTF8';

insert into servicii_web_anaf (serviciu_web, base_url_serviciu_web) values
    ('contribuabili', 'https://127.0.0.1:18447/api/PlatitorTvaRest/v9/tva');

insert into oauth2_api_anaf_nax (cid, cs, cbu) values
    ('nax-sandbox-client', 'nax-sandbox-secret', 'https://127.0.0.1:18444/callback');

insert into n_cpv (cod_cpv, den_cpv_ro) values
    ('03222000-3', 'Fructe și nuci'),
    ('09132100-4', 'Benzină fără plumb'),
    ('09134100-8', 'Motorină'),
    ('15800000-6', 'Diverse produse alimentare'),
    ('15981000-8', 'Apă minerală'),
    ('30125100-2', 'Cartușe de toner'),
    ('30190000-7', 'Diverse echipamente și accesorii de birou'),
    ('30192000-1', 'Accesorii de birou'),
    ('30197630-1', 'Hârtie de imprimantă'),
    ('30199000-0', 'Articole de papetărie din hârtie și alte articole'),
    ('30200000-1', 'Echipament și accesorii pentru computer'),
    ('30213100-6', 'Computere portabile'),
    ('30213300-8', 'Computer de birou'),
    ('30231000-7', 'Ecrane și console de computer'),
    ('30232110-8', 'Imprimante laser'),
    ('30237000-9', 'Piese, accesorii și articole pentru computere'),
    ('32420000-3', 'Echipament de rețea'),
    ('39130000-2', 'Mobilier de birou'),
    ('48000000-8', 'Pachete software și sisteme informatice'),
    ('48760000-3', 'Pachete software de protecție antivirus'),
    ('50312000-5', 'Întreținere și reparare a echipamentului informatic'),
    ('72000000-5', 'Servicii IT: consultanță, dezvoltare de software, internet și asistență'),
    ('72220000-3', 'Servicii de consultanță în domeniul sistemelor și servicii de consultanță tehnică'),
    ('72253000-3', 'Servicii de asistență tehnică și servicii de consultanță'),
    ('72260000-5', 'Servicii aferente software-ului'),
    ('72267000-4', 'Servicii de întreținere și de reparare a software-ului'),
    ('72400000-4', 'Servicii de internet'),
    ('79211000-6', 'Servicii de contabilitate'),
    ('79810000-5', 'Servicii de imprimare'),
    ('80500000-9', 'Servicii de formare'),
    ('90910000-9', 'Servicii de curățenie');

-- Combined Nomenclature extract: chapter and heading rows carry an empty
-- cod_nc; leaf rows the 8-digit code.
insert into nc (cnkey, cod_nc, nbdash, dashes, dm_ro, dm_en, su) values
    ('070000000080', '', '0', '', 'LEGUME, PLANTE, RĂDĂCINI ȘI TUBERCULI ALIMENTARI', 'EDIBLE VEGETABLES AND CERTAIN ROOTS AND TUBERS', ''),
    ('070100000080', '', '0', '', 'Cartofi, proaspeți sau refrigerați', 'Potatoes, fresh or chilled', ''),
    ('070190500080', '07019050', '2', '- -', 'Cartofi noi, de la 1 ianuarie la 30 iunie', 'New, from 1 January to 30 June', '-'),
    ('070200000080', '07020000', '0', '', 'Tomate, proaspete sau refrigerate', 'Tomatoes, fresh or chilled', '-'),
    ('080000000080', '', '0', '', 'FRUCTE COMESTIBILE; COJI DE CITRICE SAU DE PEPENI', 'EDIBLE FRUIT AND NUTS; PEEL OF CITRUS FRUIT OR MELONS', ''),
    ('080300000080', '', '0', '', 'Banane, inclusiv bananele pentru gătit, proaspete sau uscate', 'Bananas, including plantains, fresh or dried', ''),
    ('080390100080', '08039010', '2', '- -', 'Banane proaspete', 'Bananas, fresh', '-'),
    ('080500000080', '', '0', '', 'Citrice, proaspete sau uscate', 'Citrus fruit, fresh or dried', ''),
    ('080550000080', '', '1', '-', 'Lămâi (Citrus limon, Citrus limonum) și lămâi verzi', 'Lemons (Citrus limon, Citrus limonum) and limes', ''),
    ('080550100080', '08055010', '2', '- -', 'Lămâi (Citrus limon, Citrus limonum)', 'Lemons (Citrus limon, Citrus limonum)', '-'),
    ('170000000080', '', '0', '', 'ZAHĂR ȘI PRODUSE ZAHAROASE', 'SUGARS AND SUGAR CONFECTIONERY', ''),
    ('170199100080', '17019910', '2', '- -', 'Zahăr alb', 'White sugar', '-'),
    ('220000000080', '', '0', '', 'BĂUTURI, LICHIDE ALCOOLICE ȘI OŢET', 'BEVERAGES, SPIRITS AND VINEGAR', ''),
    ('220110110080', '22011011', '3', '- - -', 'Ape minerale naturale, fără dioxid de carbon', 'Natural mineral waters, not carbonated', 'l'),
    ('270000000080', '', '0', '', 'COMBUSTIBILI MINERALI, ULEIURI MINERALE ȘI PRODUSE ALE DISTILĂRII ACESTORA', 'MINERAL FUELS, MINERAL OILS AND PRODUCTS OF THEIR DISTILLATION', ''),
    ('271019430080', '27101943', '4', '- - - -', 'Motorină cu un conținut de sulf de maximum 0,001 % din greutate', 'Gas oils with a sulphur content not exceeding 0,001 % by weight', '-'),
    ('480000000080', '', '0', '', 'HÂRTIE ȘI CARTON; ARTICOLE DIN PASTĂ DE CELULOZĂ, DIN HÂRTIE SAU DIN CARTON', 'PAPER AND PAPERBOARD; ARTICLES OF PAPER PULP, OF PAPER OR OF PAPERBOARD', ''),
    ('480200000080', '', '0', '', 'Hârtie și carton, necretate, de tipul celor utilizate pentru scris, imprimat sau alte scopuri grafice', 'Uncoated paper and paperboard, of a kind used for writing, printing or other graphic purposes', ''),
    ('480256200080', '48025620', '3', '- - -', 'Având o latură de 297 mm și cealaltă de 210 mm (format A4)', 'Of which one side measures 297 mm and the other side measures 210 mm (A4 format)', '-'),
    ('620000000080', '', '0', '', 'ÎMBRĂCĂMINTE ȘI ACCESORII DE ÎMBRĂCĂMINTE, ALTELE DECÂT TRICOTATE SAU CROȘETATE', 'ARTICLES OF APPAREL AND CLOTHING ACCESSORIES, NOT KNITTED OR CROCHETED', ''),
    ('620342310080', '62034231', '4', '- - - -', 'Pantaloni lungi și pantaloni scurți, din denim', 'Trousers and breeches, of denim', 'p/st'),
    ('840000000080', '', '0', '', 'REACTOARE NUCLEARE, CAZANE, MAȘINI, APARATE ȘI DISPOZITIVE MECANICE', 'NUCLEAR REACTORS, BOILERS, MACHINERY AND MECHANICAL APPLIANCES', ''),
    ('844332100080', '84433210', '3', '- - -', 'Imprimante', 'Printers', 'p/st'),
    ('847100000080', '', '0', '', 'Mașini automate de prelucrare a datelor și unitățile lor', 'Automatic data-processing machines and units thereof', ''),
    ('847130000080', '84713000', '1', '-', 'Mașini automate de prelucrare a datelor, portabile, cu greutatea de maximum 10 kg', 'Portable automatic data-processing machines, weighing not more than 10 kg', 'p/st');
