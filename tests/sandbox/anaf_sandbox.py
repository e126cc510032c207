#!/usr/bin/python3
"""Local stand-in for the tax authority's services (RO e-Factura, SPV,
e-Transport, OAuth2, time sources, taxpayer lookup), for the tests and the
demo. Python 3 standard library only; TLS through a test CA made with the
openssl command line (make-test-ca next to this file).

Start:   /usr/bin/python3 tests/sandbox/anaf_sandbox.py [--port-base N]
             [--state-dir DIR] [--samples-dir DIR] [--exit-on-stdin-eof] [--demo]
--demo starts with a small SPV inbox built from the authority's example
invoice and makes the client certificate clients/demo.p12 (serial
4E4158000001, empty password) in the state folder. It also accepts the demo
company's OAuth2 client and token pair, and keeps in the state folder what the
authority remembers (issued tokens, upload counters, uploads and their
states, the inbox), so a restart on the same folder goes on where it stopped.
On start it prints ONE line of JSON to stdout and keeps serving:
  {"urls": {"cert": "https://127.0.0.1:P", ...}, "ca_file": ".../ca.pem",
   "state_dir": "...", "callback_url": "https://127.0.0.1:P/callback",
   "pid": N}
With --port-base N the listeners take N, N+1, ... in the order of KINDS;
with 0 (the default) free ports. It stops on SIGTERM/SIGINT, when its parent
process goes away, and with --exit-on-stdin-eof when stdin reaches EOF.

Listeners (host kinds), all on 127.0.0.1:
  cert      HTTPS, asks for a client certificate (test CA); e-Factura and
            e-Transport paths; no certificate -> 403
  token     HTTPS, "Authorization: Bearer <token>" (issued or configured)
            else 401; e-Factura, e-Transport, /TestOauth/jaxrs/hello
  public    HTTPS, no authentication: validare, transformare/{std}/DA
  auth      HTTPS, asks for a client certificate: /anaf-oauth2/v1/authorize
            (certificate required) and /anaf-oauth2/v1/token
  callback  HTTPS, the token callback service: GET /callback (state
            "callback_path"; other paths 404). Without a code it answers
            200 {"status":"ok",...}; with ?code=X it answers
            200 application/json {"code":"X"} (the page format; other styles
            through state "callback_style": text -> text/plain ending in
            "code=X", html -> text/html with "code=X&state=1", xml)
  time      HTTPS, /api/Time/current/zone?timeZone=Europe/Bucharest
  time2     plain HTTP, /api/timezone/Europe/Bucharest
  lookup    HTTPS, taxpayer lookup: POST any path, JSON [{"cui":N,"data":"YYYY-MM-DD"}]
  control   plain HTTP control API for tests:
            GET  /requests[?host=KIND&since=SEQ]  recorded requests (JSON array;
                 "conn" numbers the connection that carried each one,
                 "tls_resumed" tells whether its TLS session was resumed)
            GET  /tls-errors                     failed TLS handshakes
            POST /reset                          journal, scripts and state back to defaults
                                                 (--demo: to what the state folder keeps)
            POST /script   {answer} or [answers] or {"answers": [...]}
            POST /state    {key: value, ...} merged into the fake's state
            GET  /state                          the current state
            POST /client-cert {"name","serial","not_before","not_after"[,"key":"rsa|ec"][,"dir"]}
                 -> {"p12","pem","crt","key"} (dates YYYYMMDDHHMMSSZ or ISO 8601);
                 the .p12 goes to "dir" (default <state>/clients), the PEM
                 forms to <state>/client-pem
            GET  /health
The environment segment ("prod", "test") selects nothing: both share the one
state. Any other segment answers 404 like the authority.
Journal entries, scripted answers and the state format are described at
record(), add_scripts() and default_state() below.
"""

import argparse
import base64
import datetime as dt
import fnmatch
import hashlib
import hmac
import http.server
import io
import json
import os
import re
import secrets
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import traceback
import uuid
import xml.etree.ElementTree as ET
import zipfile
from urllib.parse import parse_qsl, unquote

try:
    from zoneinfo import ZoneInfo
    BUCHAREST = ZoneInfo("Europe/Bucharest")
except Exception:  # no tz database: fixed winter offset is close enough
    BUCHAREST = dt.timezone(dt.timedelta(hours=2))

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fakes"))
from pdf_page import make_pdf  # noqa: E402
DEMO_SERIAL = "4E4158000001"
# the demo company's stored OAuth2 client and token pair (db/demo/company)
DEMO_CLIENT = {"client_id": "demo-client-id", "client_secret": "demo-client-secret"}
DEMO_TOKENS = {"access": ["demo-access-token"], "refresh": {"demo-refresh-token": "demo-client-id"}}
# demo numbering starts above the demo company's own upload history
DEMO_FIRST_INDEX, DEMO_FIRST_MSG_ID = 5002000001, 3002000001
# that history's uploads without a final answer yet: index -> (states, answer message id)
DEMO_PENDING = {"5001000003": (["nok"], "3001000003"), "5001000004": (["in prelucrare"], None)}
KINDS = ["cert", "token", "public", "auth", "callback", "time", "time2", "lookup", "control"]
PLAIN_KINDS = {"time2", "control"}
CLIENT_CERT_KINDS = {"cert", "auth"}

NS_UPLOAD = "mfp:anaf:dgti:spv:respUploadFisier:v1"
NS_STARE = "mfp:anaf:dgti:efactura:stareMesajFactura:v1"
NS_ERORI = "mfp:anaf:dgti:efactura:mesajEroriFactuta:v1"
XML_DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
MESSAGE_TYPES = ["FACTURA TRIMISA", "FACTURA PRIMITA", "ERORI FACTURA",
                 "MESAJ CUMPARATOR PRIMIT", "MESAJ CUMPARATOR TRANSMIS"]
FILTERS = {"E": {"ERORI FACTURA"}, "T": {"FACTURA TRIMISA"}, "P": {"FACTURA PRIMITA"},
           "R": {"MESAJ CUMPARATOR PRIMIT", "MESAJ CUMPARATOR TRANSMIS"}}


def jdump(obj):
    """Compact JSON like the authority sends (the client reads the validation
    answer by position, so no blanks)."""
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def xml_attr(value):
    return (str(value).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def local_name(tag):
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


class Answer:
    def __init__(self, status=200, body=b"", content_type=None, headers=None, reason=None):
        self.status = status
        self.body = body.encode("utf-8") if isinstance(body, str) else (body or b"")
        self.content_type = content_type
        self.headers = list(headers or [])
        self.reason = reason


def json_answer(obj, status=200, reason=None):
    return Answer(status, jdump(obj), "application/json", reason=reason)


def xml_answer(text, status=200):
    return Answer(status, text, "application/xml")


# ---------------------------------------------------------------- small DER reader

def der_read(buf, pos):
    tag = buf[pos]
    length = buf[pos + 1]
    pos += 2
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(buf[pos:pos + n], "big")
        pos += n
    return tag, buf[pos:pos + length], pos + length


def der_serial_hex(der):
    """Serial INTEGER content octets of an X.509 certificate, upper-case hex,
    sign byte kept (what Windows reports for a serial with the top bit set)."""
    _, cert, _ = der_read(der, 0)
    _, tbs, _ = der_read(cert, 0)
    tag, content, nxt = der_read(tbs, 0)
    if tag == 0xA0:  # explicit version
        tag, content, nxt = der_read(tbs, nxt)
    return content.hex().upper()


# ---------------------------------------------------------------- PDF

# ---------------------------------------------------------------- the fake

class Sandbox:
    def __init__(self, args):
        self.args = args
        self.state_dir = os.path.abspath(args.state_dir)
        self.samples_dir = args.samples_dir
        self.lock = threading.RLock()
        self.urls = {}
        self.servers = {}
        self.log_file = open(os.path.join(self.state_dir, "sandbox.log"), "a", buffering=1)
        self.make_ca = os.path.join(HERE, "make-test-ca")
        self.ca_dir = os.path.join(self.state_dir, "ca")
        self.xmllint = shutil.which("xmllint")
        self.reset_all()

    # ---------------- state

    def default_state(self):
        """State keys (POST /state merges these):
        tokens            [str]   bearer tokens accepted on "token" besides issued ones
        oauth_clients     [{"client_id","client_secret","redirect_uri"}]
        oauth_next_codes  [str]   codes handed out by the next authorizations
        callback_style    "json" | "text" | "html" | "xml"
        callback_path     path of the callback page (default "/callback")
        authorize_session the authorize endpoint first sets a session cookie and
                          redirects to /anaf-oauth2/v1/authorize/continue, which
                          answers 400 without that cookie (true)
        messages          [message] the SPV inbox (replaces; "demo" loads the demo
                          inbox, which --demo starts with; else empty), add_messages appends;
                          message = {"data_creare":"YYYYMMDDHHMM","cif","id_solicitare",
                          "detalii","tip","id","xml" | "xml_b64", optional "signature",
                          optional "zip_entries":[{"name","text"|"b64","method":"stored|deflated"}]};
                          without "cif" a message belongs to every cif
        now               null (real clock), epoch ms, or ISO text (local Bucharest
                          time without designator)
        page_size         paged list page size (500)
        check_60_days     refuse startTime older than 60 days of elapsed time (true)
        check_future      refuse endTime in the future (true)
        advance_ms_per_download  with a fixed "now": each message download (descarcare)
                          moves "now" on by this many ms, so a long run of downloads
                          passes time on the fake's clock (0)
        cifs              [cif] with SPV rights; empty = every cif
        accepted_serials  [hex] certificates accepted on "cert"; empty = any from the CA
        require_valid_cert  refuse expired or not yet valid certificates with 403 (true)
        stare_sequence    states an upload goes through, one per state query
                          (["in prelucrare", "ok"]); stare: {index: [..]} per upload.
                          "ok" and "nok" bring an inbox message; "XML cu erori
                          nepreluat de sistem" (not taken by the system) brings none
        zip_order         "signature_first" (as the authority writes them) | "xml_first"
        zip_data_descriptors  archive entries carry data descriptors, sizes and
                          checksum after the data (true, as the authority writes them)
        lista_paginata_eroare_status  status of the paged list's "eroare" answers:
                          400 as the authority's API description gives them, or 200
                          as the simple list gives them
        download_days     a message older than this many days answers the 60-day
                          refusal on download (0 = none)
        validate_xsd      check standard=UBL uploads and validations with xmllint (true)
        environments      ["prod", "test"]
        download_limit    downloads per message id before the daily-limit answer (0 = none)
        time_value        fixed "dateTime" text for "time"; time2_value for "time2"
        taxpayers         {cui: {"denumire","adresa","scpTVA"}}
        etransport_messages  list answered by lista/{days}/{cif} (else built from uploads)
        """
        return {
            "tokens": [],
            "oauth_clients": [{"client_id": "nax-sandbox-client",
                               "client_secret": "nax-sandbox-secret",
                               "redirect_uri": self.urls.get("callback", "") + "/callback"}]
                             + ([dict(DEMO_CLIENT, redirect_uri=self.urls.get("callback", "") + "/callback")]
                                if self.args.demo else []),
            "oauth_next_codes": [],
            "callback_style": "json",
            "callback_path": "/callback",
            "authorize_session": True,
            "messages": self.default_inbox() if self.args.demo else [],
            "now": None,
            "page_size": 500,
            "check_60_days": True,
            "check_future": True,
            "advance_ms_per_download": 0,
            "cifs": [],
            "accepted_serials": [],
            "require_valid_cert": True,
            "stare_sequence": ["in prelucrare", "ok"],
            "stare": {},
            "zip_order": "signature_first",
            "zip_data_descriptors": True,
            "lista_paginata_eroare_status": 400,
            "download_days": 0,
            "validate_xsd": True,
            "environments": ["prod", "test"],
            "download_limit": 0,
            "time_value": None,
            "time2_value": None,
            "taxpayers": {"1234567890": {"denumire": "SELLER SRL", "adresa": "MUNICIPIUL BUCURESTI, SECTOR 1, STR. EXEMPLU NR. 1", "scpTVA": True},
                          "987456123": {"denumire": "BUYER SRL", "adresa": "JUD. BRAILA, MUN. BRAILA, STR. TEST NR. 2", "scpTVA": True}},
            "etransport_messages": None,
        }

    def reset_all(self):
        with self.lock:
            self.journal = []
            self.tls_errors = []
            self.seq = 0
            self.scripts = []
            self.uploads = {}          # index -> upload record
            self.next_index = 5001000001
            self.next_msg_id = 3001000001
            self.codes = {}            # authorization code -> (client_id, redirect_uri)
            self.sessions = {}         # authorization session cookie -> (client_id, redirect_uri)
            self.issued_access = set()
            self.issued_refresh = {}   # refresh token -> client_id
            self.downloads = {}
            self.et_uploads = {}
            self.state = self.default_state()
            if self.args.demo:
                self.load_tokens()
                self.next_index, self.next_msg_id = DEMO_FIRST_INDEX, DEMO_FIRST_MSG_ID
                for idx, (states, msg_id) in DEMO_PENDING.items():
                    self.state["stare"][idx] = states
                    self.uploads[idx] = {"index": idx, "standard": "UBL", "cif": "12345674", "extern": None,
                                         "b2c": False, "body": b"", "queries": 1, "message_id": msg_id}
                self.load_saved()

    def tokens_file(self):
        return os.path.join(self.state_dir, "issued-tokens.json")

    def load_tokens(self):
        """Demo only: tokens survive a restart of the sandbox, as they do at
        the authority, so a stored token pair keeps working."""
        try:
            with open(self.tokens_file()) as f:
                saved = json.load(f)
        except FileNotFoundError:
            saved = DEMO_TOKENS  # first start: the pair the demo company holds
        except (OSError, ValueError):
            return
        try:
            self.issued_access = set(saved.get("access", []))
            self.issued_refresh = dict(saved.get("refresh", {}))
        except (AttributeError, TypeError, ValueError):
            pass

    def save_tokens(self):
        if not self.args.demo:
            return
        tmp = self.tokens_file() + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"access": sorted(self.issued_access), "refresh": self.issued_refresh}, f)
        os.replace(tmp, self.tokens_file())

    def saved_file(self):
        return os.path.join(self.state_dir, "saved-state.json")

    def saved_text(self):
        """What the authority remembers: the counters, the uploads with their
        states, and the inbox."""
        with self.lock:
            return json.dumps({
                "next_index": self.next_index, "next_msg_id": self.next_msg_id,
                "uploads": {k: dict(v, body=base64.b64encode(v["body"]).decode("ascii"))
                            for k, v in self.uploads.items()},
                "et_uploads": self.et_uploads, "messages": self.state.get("messages") or []})

    def load_saved(self):
        """Demo only: the state folder keeps what the authority remembers
        across restarts (the inbox is filled on the first start only)."""
        try:
            with open(self.saved_file()) as f:
                text = f.read()
            saved = json.loads(text)
            self.next_index = int(saved["next_index"])
            self.next_msg_id = int(saved["next_msg_id"])
            self.uploads = {k: dict(v, body=base64.b64decode(v["body"])) for k, v in saved["uploads"].items()}
            self.et_uploads = dict(saved["et_uploads"])
            self.state["messages"] = list(saved["messages"])
            self.saved = text
        except FileNotFoundError:
            self.saved = None
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
            self.saved = None
            self.log("saved state not read: %s" % e)

    def save_state(self):
        """Demo only: writes the remembered state when it changed."""
        if not self.args.demo:
            return
        with self.lock:
            text = self.saved_text()
            if text == getattr(self, "saved", None):
                return
            tmp = self.saved_file() + ".tmp"
            try:
                fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                with os.fdopen(fd, "w") as f:
                    f.write(text)
                    f.flush()
                    os.fsync(f.fileno())
                os.replace(tmp, self.saved_file())
                self.saved = text
            except OSError as e:  # the answer still goes out; the next change tries again
                self.log("state not saved: %s" % e)

    def sample(self, rel):
        if not self.samples_dir:
            return None
        path = os.path.join(self.samples_dir, rel)
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None

    def default_inbox(self):
        """A few messages for the demo, built from the authority's example
        invoice; dates relative to the start, no cif (they answer any cif)."""
        base = self.sample("ubl-samples/anaf_eInvoice_ex.xml")
        if base is None:
            base = FALLBACK_INVOICE.encode("utf-8")
        text = base.decode("utf-8")
        now = dt.datetime.now(BUCHAREST).replace(second=0, microsecond=0)

        def invoice(number):
            return text.replace("<cbc:ID>6422451356</cbc:ID>", "<cbc:ID>%s</cbc:ID>" % number, 1)

        def stamp(days, hours=0):
            return (now - dt.timedelta(days=days, hours=hours)).strftime("%Y%m%d%H%M")

        msgs = [
            {"data_creare": stamp(1), "id_solicitare": "5000000101", "tip": "FACTURA PRIMITA",
             "detalii": "Factura cu id_incarcare=5000000101 emisa de cif_emitent=1234567890 pentru cif_beneficiar=987456123",
             "id": "3000000101", "xml": invoice("DEMO-0101")},
            {"data_creare": stamp(2), "id_solicitare": "5000000102", "tip": "FACTURA PRIMITA",
             "detalii": "Factura cu id_incarcare=5000000102 emisa de cif_emitent=1234567890 pentru cif_beneficiar=987456123",
             "id": "3000000102", "xml": invoice("DEMO-0102")},
            {"data_creare": stamp(3), "id_solicitare": "5000000103", "tip": "FACTURA TRIMISA",
             "detalii": "Factura cu id_incarcare=5000000103 emisa de cif_emitent=987456123 pentru cif_beneficiar=1234567890",
             "id": "3000000103", "xml": invoice("DEMO-0103")},
            {"data_creare": stamp(4), "id_solicitare": "5000000104", "tip": "ERORI FACTURA",
             "detalii": "Erori de validare identificate la factura primita cu id_incarcare=5000000104",
             "id": "3000000104",
             "xml": errors_xml("5000000104", "987456123",
                               ["E: validari globale  SCHEMATRON   eroare: [BR-RO-110]-Daca Codul tarii vanzatorului (BT-40) este  RO , atunci Subdiviziunea tarii vanzatorului (BT-39) trebuie sa fie codificata folosind lista de coduri ISO 3166-2:RO"])},
            {"data_creare": stamp(5), "id_solicitare": "5000000105", "tip": "MESAJ CUMPARATOR PRIMIT",
             "detalii": "Mesaj cumparator primit pentru factura cu id_incarcare=5000000100",
             "id": "3000000105",
             "xml": XML_DECL + '<header xmlns="mfp:anaf:dgti:spv:reqMesaj:v1" index_incarcare="5000000100" message="Factura a fost primita. Va multumim."/>\n'},
        ]
        return msgs

    def now(self):
        """Current time of the fake, aware, Bucharest zone."""
        v = self.state.get("now")
        if v is None:
            return dt.datetime.now(BUCHAREST)
        if isinstance(v, (int, float)):
            return dt.datetime.fromtimestamp(v / 1000.0, BUCHAREST)
        t = dt.datetime.fromisoformat(str(v).replace("Z", "+00:00"))
        if t.tzinfo is None:
            t = t.replace(tzinfo=BUCHAREST)
        return t.astimezone(BUCHAREST)

    def date_response(self):
        return self.now().strftime("%Y%m%d%H%M")

    # ---------------- journal

    def log(self, line):
        try:
            self.log_file.write("%s %s\n" % (dt.datetime.now().isoformat(timespec="milliseconds"), line))
        except Exception:
            pass

    def record(self, kind, handler, body, cert):
        """Journal entry: seq, time (ISO UTC), host (kind), method, target (raw
        request-target), path (raw, before "?"), path_decoded, query (raw text
        after "?", "" when none), has_query, query_items [[k,v]...] (decoded,
        order kept), query_map {k:v} (last wins), headers [[name,value]...] in
        order, header_map {lower-name: value}, body_b64, body_len,
        body_sha256, form_items / form_map for form bodies, client_cert
        (null or {serial, serial_der, subject, sha256, not_before,
        not_after}) and cert_serial (= client_cert.serial_der or null), conn
        (number of the connection, counted per sandbox run) and tls_resumed
        (TLS session resumed on that connection; null on plain HTTP)."""
        target = handler.path
        path, has_q, query = target.partition("?")
        items = parse_qsl(query, keep_blank_values=True) if query else []
        headers = [[k, v] for k, v in handler.headers.items()]
        entry = {
            "time": dt.datetime.now(dt.timezone.utc).isoformat(timespec="milliseconds"),
            "host": kind,
            "method": handler.command,
            "target": target,
            "path": path,
            "path_decoded": unquote(path),
            "query": query,
            "has_query": bool(has_q),
            "query_items": [list(p) for p in items],
            "query_map": {k: v for k, v in items},
            "headers": headers,
            "header_map": {k.lower(): v for k, v in headers},
            "body_b64": base64.b64encode(body).decode("ascii"),
            "body_len": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
            "client_cert": public_cert(cert),
            "cert_serial": cert["serial_der"] if cert else None,
            "conn": getattr(handler, "conn_id", None),
            "tls_resumed": getattr(handler, "tls_resumed", None),
        }
        ctype = (handler.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype == "application/x-www-form-urlencoded":
            try:
                form = parse_qsl(body.decode("utf-8"), keep_blank_values=True)
                entry["form_items"] = [list(p) for p in form]
                entry["form_map"] = {k: v for k, v in form}
            except UnicodeDecodeError:
                pass
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.journal.append(entry)
        return entry

    def next_connection(self):
        with self.lock:
            self.connections = getattr(self, "connections", 0) + 1
            return self.connections

    def record_tls_error(self, kind, err):
        with self.lock:
            self.tls_errors.append({"time": dt.datetime.now(dt.timezone.utc).isoformat(timespec="milliseconds"),
                                    "host": kind, "error": str(err)})
        self.log("%s TLS handshake failed: %s" % (kind, err))

    # ---------------- scripts

    def add_scripts(self, payload):
        """Scripted answer: {"host": KIND, "path": exact path or glob ("*" any),
        or "path_regex", optional "method", "count" (1; -1 = for ever),
        "status" (200), "reason" (else the standard phrase), "headers"
        ({..} or [[k,v]..]), one body of "body" (text), "body_b64",
        "body_json", "body_sample" (file under the samples folder, e.g.
        "efactura-lista/paginatie_eroare_daily_limit.json"), "zip"
        (entries for build_zip), "content_type" (null = no header),
        "location", "delay_ms", "close": true (drop the connection without
        answering), "maintenance": true (the service's HTML maintenance page,
        text/html, status 200 unless given; {"status": 204} alone answers
        empty, without a Content-Type), "passthrough": true (only delay, then the simulator),
        "redirect_hops": N (N redirects on the same listener, then the
        original request again), "redirect_to": KIND (Location = that
        listener's address + this request's path and query; status from
        "status", e.g. 302 or 307), "trickle_ms": N (the body leaves one byte
        every N ms), "drop_after": true (answer, then close the connection
        without saying so), "read_delay_ms": N (the request body is read 64 KiB
        at a time, N ms apart, through a receive buffer of 256 KiB)}. Scripts are matched in the order queued
        and take precedence over the simulator."""
        if isinstance(payload, dict) and "answers" in payload:
            payload = payload["answers"]
        if isinstance(payload, dict):
            payload = [payload]
        if not isinstance(payload, list):
            raise ValueError("script: expected an object or a list")
        with self.lock:
            for s in payload:
                if not isinstance(s, dict):
                    raise ValueError("script: each answer is an object")
                s = dict(s)
                if s.get("host") not in KINDS or s.get("host") == "control":
                    raise ValueError("script: unknown host %r" % s.get("host"))
                s.setdefault("path", "*")
                s["remaining"] = int(s.get("count", 1))
                self.scripts.append(s)
        return len(payload)

    def take_script(self, kind, method, path, peek=False):
        with self.lock:
            for s in self.scripts:
                if s["host"] != kind or s["remaining"] == 0:
                    continue
                if s.get("method") and s["method"].upper() != method:
                    continue
                pat = s["path"]
                if "path_regex" in s:
                    if not re.fullmatch(s["path_regex"], path):
                        continue
                elif any(c in pat for c in "*?["):
                    if not fnmatch.fnmatchcase(path, pat):
                        continue
                elif pat != path:
                    continue
                if s["remaining"] > 0 and not peek:
                    s["remaining"] -= 1
                return dict(s)
        return None

    def scripted_answer(self, s):
        headers = s.get("headers") or []
        if isinstance(headers, dict):
            headers = list(headers.items())
        if "body_json" in s:
            body, ctype = jdump(s["body_json"]).encode("utf-8"), "application/json"
        elif "body_b64" in s:
            body, ctype = base64.b64decode(s["body_b64"]), None
        elif "body_sample" in s:
            body = self.sample(s["body_sample"])
            if body is None:
                raise ValueError("no sample %s" % s["body_sample"])
            ctype = "application/xml" if s["body_sample"].endswith(".xml") else "application/json"
            if s["body_sample"].endswith(".json"):
                body = jdump(json.loads(body)).encode("utf-8")
        elif "zip" in s:
            body, ctype = build_zip(s["zip"]), "application/zip"
        elif s.get("maintenance"):
            body, ctype = MAINTENANCE_PAGE.encode("utf-8"), "text/html;charset=UTF-8"
        else:
            body, ctype = str(s.get("body", "")).encode("utf-8"), None
        if "content_type" in s:
            ctype = s["content_type"]  # null: no Content-Type header at all
        elif ctype is None and body:
            ctype = "text/plain; charset=utf-8"
        if s.get("location"):
            headers.append(("Location", s["location"]))
        answer = Answer(int(s.get("status", 200)), body, ctype, headers, s.get("reason"))
        answer.trickle_ms = float(s.get("trickle_ms") or 0)
        answer.drop_after = bool(s.get("drop_after"))
        return answer

    # ---------------- dispatch

    def handle(self, kind, h, body, cert):
        path = h.path.partition("?")[0]
        query = h.path.partition("?")[2]
        q = {k: v for k, v in parse_qsl(query, keep_blank_values=True)} if query else {}
        if kind == "control":
            return self.control(h.command, path, q, body)
        self.record(kind, h, body, cert)
        hop = re.fullmatch(r"/__redirect/(\d+)", path)
        if hop:
            return self.redirect_hop(int(hop.group(1)), q.get("to", "/"), int(q.get("status", "302")))
        s = self.take_script(kind, h.command, path)
        if s:
            if s.get("redirect_hops"):
                return self.redirect_hop(int(s["redirect_hops"]), h.path, int(s.get("redirect_status", 302)))
            if s.get("delay_ms"):
                time.sleep(float(s["delay_ms"]) / 1000.0)
            if s.get("close"):
                return "close"
            if s.get("redirect_to"):
                s = dict(s, location=(self.urls.get(s["redirect_to"]) or s["redirect_to"]) + h.path)
            if not s.get("passthrough"):
                return self.scripted_answer(s)
        try:
            return self.simulate(kind, h, path, q, body, cert)
        except Exception:
            self.log("simulator error: " + traceback.format_exc().replace("\n", " | "))
            return json_answer({"timestamp": self.timestamp(), "status": 500,
                                "error": "Internal Server Error", "message": "sandbox error"}, 500)
        finally:
            self.save_state()

    @staticmethod
    def redirect_hop(left, target, status):
        """One hop of a scripted redirect chain on the same listener; the last
        hop sends the client back to the original target."""
        from urllib.parse import quote
        if left <= 1:
            loc = target
        else:
            loc = "/__redirect/%d?status=%d&to=%s" % (left - 1, status, quote(target, safe=""))
        return Answer(status, "", None, [("Location", loc)])

    def timestamp(self):
        return self.now().strftime("%d-%m-%Y %H:%M:%S")

    def not_found(self, path):
        return json_answer({"timestamp": self.now().isoformat(timespec="milliseconds"), "status": 404,
                            "error": "Not Found", "path": path}, 404)

    def simulate(self, kind, h, path, q, body, cert):
        m = h.command
        if kind == "cert":
            denied = self.check_cert(cert)
            if denied:
                return denied
            return self.authority(path, m, q, body, kind)
        if kind == "token":
            if path == "/TestOauth/jaxrs/hello" and m == "GET":
                denied = self.check_token(h)
                if denied:
                    return denied
                return json_answer({"message": "Hello " + q.get("name", "")})
            denied = self.check_token(h)
            if denied:
                return denied
            return self.authority(path, m, q, body, kind)
        if kind == "public":
            mm = re.fullmatch(r"/([^/]*)/FCTEL/rest/(validare/[^/]*|transformare/[^/]*/DA)", path)
            if not mm or m != "POST":
                return self.not_found(path)
            return self.authority(path, m, q, body, kind)
        if kind == "auth":
            return self.oauth(path, m, q, body, cert, h)
        if kind == "callback":
            return self.callback(path, m, q)
        if kind == "time":
            return self.time_service(path, q)
        if kind == "time2":
            return self.time2_service(path)
        if kind == "lookup":
            return self.lookup(m, body)
        return self.not_found(path)

    # ---------------- authentication

    def check_cert(self, cert):
        forbidden = json_answer({"timestamp": self.timestamp(), "status": 403, "error": "Forbidden",
                                 "message": "Access Denied"}, 403)
        if not cert:
            return forbidden
        if self.state.get("require_valid_cert", True):
            now = dt.datetime.now(dt.timezone.utc)
            if not (cert["_nb"] <= now <= cert["_na"]):
                return forbidden
        acc = [s.upper() for s in self.state.get("accepted_serials") or []]
        if acc and cert["serial_der"] not in acc and cert["serial"] not in acc:
            return forbidden
        return None

    def check_token(self, h):
        auth = h.headers.get("Authorization") or ""
        tok = auth[7:] if auth.startswith("Bearer ") else None
        with self.lock:
            ok = tok and (tok in self.issued_access or tok in (self.state.get("tokens") or []))
        if ok:
            return None
        a = json_answer({"timestamp": self.now().isoformat(timespec="milliseconds"), "status": 401,
                         "error": "Unauthorized",
                         "message": "Full authentication is required to access this resource" if tok is None
                         else "Invalid access token"}, 401)
        a.headers.append(("WWW-Authenticate", 'Bearer error="invalid_token"' if tok is not None else "Bearer"))
        return a

    # ---------------- e-Factura and e-Transport

    def authority(self, path, m, q, body, kind):
        mm = re.fullmatch(r"/([^/]*)/(FCTEL/rest|ETRANSPORT/ws/v1)/(.*)", path)
        if not mm or mm.group(1) not in (self.state.get("environments") or []):
            return self.not_found(path)
        area, rest = mm.group(2), mm.group(3)
        if area == "ETRANSPORT/ws/v1":
            return self.etransport(rest, m, body, path)
        if rest in ("upload", "uploadb2c") and m == "POST":
            return self.upload(q, body, rest == "uploadb2c")
        if rest == "stareMesaj" and m == "GET":
            return self.stare(q)
        mv = re.fullmatch(r"validare/([^/]*)", rest)
        if mv and m == "POST":
            return self.validare(mv.group(1), body)
        mt = re.fullmatch(r"transformare/([^/]*)(/DA)?", rest)
        if mt and m == "POST" and (kind != "public" or mt.group(2)):
            return self.transformare(mt.group(1), body)
        if rest == "listaMesajeFactura" and m == "GET":
            return self.lista(q)
        if rest == "listaMesajePaginatieFactura" and m == "GET":
            return self.lista_paginata(q)
        if rest == "descarcare" and m == "GET":
            return self.descarcare(q)
        return self.not_found(path)

    def upload_error(self, message):
        return xml_answer(XML_DECL + '<header xmlns="%s" dateResponse="%s" ExecutionStatus="1">\n'
                          '    <Errors errorMessage="%s"/>\n</header>\n'
                          % (NS_UPLOAD, self.date_response(), xml_attr(message)))

    def check_xml(self, body, expected_roots=None):
        """None when the body is acceptable, else the authority-style text."""
        try:
            root = ET.fromstring(body)
        except ET.ParseError as e:
            line, col = getattr(e, "position", (0, 0))
            return ("Fisierul transmis nu este valid. org.xml.sax.SAXParseException; lineNumber: %d; "
                    "columnNumber: %d; %s" % (line, col, e.msg if hasattr(e, "msg") else str(e)))
        name = local_name(root.tag)
        if expected_roots is None:
            return None
        if name not in expected_roots:
            return ("Fisierul transmis nu este valid. org.xml.sax.SAXParseException; lineNumber: 1; "
                    "columnNumber: 1; cvc-elt.1.a: Cannot find the declaration of element '%s'. " % name)
        if not self.state.get("validate_xsd", True):
            return None
        problems = self.xsd_errors(body, name)
        if problems:
            return "Fisierul transmis nu este valid. " + problems[0]
        return None

    def xsd_errors(self, body, root_name):
        if not self.xmllint or not self.samples_dir:
            return []
        xsd = os.path.join(self.samples_dir, "ubl-2.1-xsd", "maindoc",
                           "UBL-Invoice-2.1.xsd" if root_name == "Invoice" else "UBL-CreditNote-2.1.xsd")
        if not os.path.exists(xsd):
            return []
        try:
            p = subprocess.run([self.xmllint, "--noout", "--nonet", "--schema", xsd, "-"], input=body,
                               capture_output=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as e:
            self.log("xmllint failed: %s" % e)
            return []
        if p.returncode == 0:
            return []
        lines = [l.strip() for l in p.stderr.decode("utf-8", "replace").splitlines()
                 if "error" in l.lower() and not l.strip().endswith("fails to validate")]
        return [re.sub(r"^-:", "line ", l) for l in lines] or ["schema validation failed"]

    def upload(self, q, body, b2c):
        standard, cif, extern = q.get("standard"), q.get("cif"), q.get("extern")
        if not standard or not cif:
            return json_answer({"timestamp": self.timestamp(), "status": 400, "error": "Bad Request",
                                "message": "Parametrii standard si cif sunt obligatorii"}, 400)
        if not body:
            return json_answer({"timestamp": self.timestamp(), "status": 400, "error": "Bad Request",
                                "message": "Trebuie sa aveti atasat in request un fisier de tip xml"}, 400)
        if standard not in ("UBL", "CN", "CII", "RASP"):
            return self.upload_error("Valorile acceptate pentru parametrul standard sunt UBL, CN, CII sau RASP")
        if not cif.isdigit():
            return self.upload_error("CIF introdus= %s nu este un numar" % cif)
        if extern is not None and extern != "DA":
            return self.upload_error("Daca parametrul extern trebuie completat, valoarea acceptata este DA")
        cifs = self.state.get("cifs") or []
        if cifs and cif not in [str(c) for c in cifs]:
            return self.upload_error("Nu aveti drept in SPV pentru CIF=%s" % cif)
        if len(body) > 10 * 1024 * 1024:
            return self.upload_error("Marime fisier transmis mai mare de 10 MB.")
        roots = {"UBL": ("Invoice",), "CN": ("CreditNote",), "CII": None, "RASP": None}[standard]
        problem = self.check_xml(body, roots)
        if problem:
            return self.upload_error(problem)
        with self.lock:
            index = str(self.next_index)
            self.next_index += 1
            self.uploads[index] = {"index": index, "standard": standard, "cif": cif, "extern": extern,
                                   "b2c": b2c, "body": body, "queries": 0, "message_id": None,
                                   "body_sha256": hashlib.sha256(body).hexdigest()}
        return xml_answer(XML_DECL + '<header xmlns="%s" dateResponse="%s" ExecutionStatus="0" index_incarcare="%s"/>\n'
                          % (NS_UPLOAD, self.date_response(), index))

    def stare_error(self, message):
        return xml_answer(XML_DECL + '<header xmlns="%s">\n    <Errors errorMessage="%s"/>\n</header>\n'
                          % (NS_STARE, xml_attr(message)))

    def stare(self, q):
        idx = q.get("id_incarcare")
        if idx is None or idx == "":
            return json_answer({"timestamp": self.timestamp(), "status": 400, "error": "Bad Request",
                                "message": "Parametrul id_incarcare este obligatoriu"}, 400)
        if not idx.isdigit():
            return self.stare_error("Id_incarcare introdus= %s nu este un numar intreg" % idx)
        with self.lock:
            up = self.uploads.get(idx)
            seq = (self.state.get("stare") or {}).get(idx)
            if up is None and seq is None:
                return self.stare_error("Nu exista factura cu id_incarcare= %s" % idx)
            if up is None:
                up = self.uploads[idx] = {"index": idx, "standard": "UBL", "cif": "", "extern": None,
                                          "b2c": False, "body": b"", "queries": 0, "message_id": None}
            seq = seq or self.state.get("stare_sequence") or ["ok"]
            st = seq[min(up["queries"], len(seq) - 1)]
            up["queries"] += 1
            if st in ("ok", "nok"):
                msg_id = self.message_for_upload(up, st)
                return xml_answer(XML_DECL + '<header xmlns="%s" stare="%s" id_descarcare="%s"/>\n'
                                  % (NS_STARE, st, msg_id))
        return xml_answer(XML_DECL + '<header xmlns="%s" stare="%s"/>\n' % (NS_STARE, xml_attr(st)))

    def message_for_upload(self, up, st):
        """The inbox message an upload leads to, made on its first final state."""
        if up["message_id"]:
            return up["message_id"]
        msg_id = str(self.next_msg_id)
        self.next_msg_id += 1
        up["message_id"] = msg_id
        idx, cif = up["index"], up["cif"]
        if up["standard"] == "RASP":
            tip, det, xml = ("MESAJ CUMPARATOR TRANSMIS",
                             "Mesaj cumparator transmis cu id_incarcare=%s" % idx,
                             up["body"].decode("utf-8", "replace"))
        elif st == "ok":
            tip, det, xml = ("FACTURA TRIMISA",
                             "Factura cu id_incarcare=%s emisa de cif_emitent=%s pentru cif_beneficiar=%s"
                             % (idx, cif, "0000000000"),
                             up["body"].decode("utf-8", "replace"))
        else:
            tip, det, xml = ("ERORI FACTURA",
                             "Erori de validare identificate la factura primita cu id_incarcare=%s" % idx,
                             errors_xml(idx, cif, ["E: eroare de validare simulata de sandbox"]))
        self.state["messages"].append({"data_creare": self.date_response(), "cif": cif,
                                       "id_solicitare": idx, "detalii": det, "tip": tip,
                                       "id": msg_id, "xml": xml})
        return msg_id

    def validare(self, std, body):
        trace = str(uuid.uuid4())
        if std not in ("FACT1", "FCN"):
            return json_answer({"stare": "nok", "Messages": [
                {"message": "Valorile acceptate pentru parametrul standard sunt FACT1 si FCN"}], "trace_id": trace})
        if len(body) > 5 * 1024 * 1024:
            return json_answer({"stare": "nok", "Messages": [
                {"message": "Marime fisier transmis mai mare de 5 MB."}], "trace_id": trace})
        problem = self.check_xml(body, ("Invoice",) if std == "FACT1" else ("CreditNote",))
        if problem:
            return json_answer({"stare": "nok", "Messages": [{"message": "E: " + problem}], "trace_id": trace})
        return json_answer({"stare": "ok", "trace_id": trace})

    def transformare(self, std, body):
        trace = str(uuid.uuid4())
        if std not in ("FACT1", "FCN"):
            return json_answer({"stare": "nok", "Messages": [
                {"message": "Valorile acceptate pentru parametrul standard sunt FACT1 si FCN"}], "trace_id": trace})
        try:
            root = ET.fromstring(body)
        except ET.ParseError as e:
            return json_answer({"stare": "nok", "Messages": [{"message": "E: Fisierul transmis nu este valid. %s" % e}],
                                "trace_id": trace})
        expected = "Invoice" if std == "FACT1" else "CreditNote"
        if local_name(root.tag) != expected:
            return json_answer({"stare": "nok", "Messages": [
                {"message": "E: cvc-elt.1.a: Cannot find the declaration of element '%s'." % local_name(root.tag)}],
                "trace_id": trace})

        def first(elem, *names):
            cur = elem
            for n in names:
                cur = next((c for c in cur if local_name(c.tag) == n), None)
                if cur is None:
                    return ""
            return (cur.text or "").strip()

        number = first(root, "ID")
        party = ("AccountingSupplierParty", "Party", "PartyLegalEntity", "RegistrationName")
        buyer = ("AccountingCustomerParty", "Party", "PartyLegalEntity", "RegistrationName")
        total = first(root, "LegalMonetaryTotal", "PayableAmount")
        currency = first(root, "DocumentCurrencyCode")
        lines = ["%s %s" % ("Factura" if std == "FACT1" else "Nota de credit", number),
                 "Data emiterii: " + first(root, "IssueDate"),
                 "Furnizor: " + first(root, *party),
                 "Client: " + first(root, *buyer),
                 "Total de plata: %s %s" % (total, currency),
                 "Vizualizare generata de sandbox-ul local (%s)" % std]
        return Answer(200, make_pdf(lines), "application/pdf")

    # ---------------- lists and downloads

    def messages_for(self, cif):
        out = []
        for msg in self.state.get("messages") or []:
            mc = msg.get("cif")
            if mc is None or str(mc) == cif:
                item = {"data_creare": msg["data_creare"], "cif": str(mc) if mc is not None else cif,
                        "id_solicitare": str(msg.get("id_solicitare", "")), "detalii": msg.get("detalii", ""),
                        "tip": msg.get("tip", ""), "id": str(msg["id"])}
                out.append(item)
        out.sort(key=lambda x: (x["data_creare"], x["id"]), reverse=True)
        return out

    @staticmethod
    def created_at(item):
        t = dt.datetime.strptime(item["data_creare"], "%Y%m%d%H%M")
        return t.replace(tzinfo=BUCHAREST)

    def lista_error(self, text):
        return json_answer({"eroare": text, "titlu": "Lista Mesaje"})

    def filter_messages(self, items, q):
        f = q.get("filtru")
        if f is None:
            return items, None
        if f not in FILTERS:
            return None, self.lista_error("Valorile acceptate pentru parametrul filtru sunt E, T, P sau R")
        return [i for i in items if i["tip"] in FILTERS[f]], None

    def lista(self, q):
        zile, cif = q.get("zile"), q.get("cif")
        if zile is None or cif is None:
            return json_answer({"timestamp": self.timestamp(), "status": 400, "error": "Bad Request",
                                "message": "Parametrii zile si cif sunt obligatorii"}, 400)
        if not zile.isdigit() or not 1 <= int(zile) <= 60:
            return self.lista_error("Numarul de zile trebuie sa fie intre 1 si 60")
        if not cif.isdigit():
            return self.lista_error("CIF introdus= %s nu este un numar sau nu are o valoare acceptata de sistem" % cif)
        cifs = self.state.get("cifs") or []
        if cifs and cif not in [str(c) for c in cifs]:
            return self.lista_error("Nu aveti drept in SPV pentru CIF=%s" % cif)
        now = self.now()
        since = now - dt.timedelta(days=int(zile))
        with self.lock:
            items = [i for i in self.messages_for(cif) if since <= self.created_at(i) <= now]
        items, err = self.filter_messages(items, q)
        if err:
            return err
        if not items:
            return self.lista_error("Nu exista mesaje in ultimele %s zile" % zile)
        if len(items) > 500:
            return self.lista_error("Lista de mesaje este mai mare decat numarul de 500 elemente permise in pagina. "
                                    "Folositi endpoint-ul cu paginatie.")
        return json_answer({"mesaje": items, "serial": "1234AA456", "cui": cif,
                            "titlu": "Lista Mesaje disponibile din ultimele %s zile" % zile})

    def lista_paginata(self, q):
        answer = self.lista_paginata_answer(q)
        if answer.status == 200 and answer.body.startswith(b'{"eroare"'):
            answer.status = int(self.state.get("lista_paginata_eroare_status") or 400)
        return answer

    def lista_paginata_answer(self, q):
        keys = ("startTime", "endTime", "cif", "pagina")
        if any(q.get(k) in (None, "") for k in keys):
            return json_answer({"timestamp": self.timestamp(), "status": 400, "error": "Bad Request",
                                "message": "Parametrii startTime, endTime, cif si pagina sunt obligatorii"}, 400)
        start_s, end_s, cif, pagina = (q[k] for k in keys)
        for name, v in (("startTime", start_s), ("endTime", end_s)):
            if not re.fullmatch(r"-?\d+", v):
                return self.lista_error("%s = %s nu este un numar" % (name, v))
        if not cif.isdigit():
            return self.lista_error("CIF introdus= %s nu este un numar sau nu are o valoare acceptata de sistem" % cif)
        if not pagina.isdigit() or int(pagina) < 1:
            return self.lista_error("Pagina solicitata %s nu este un numar valid" % pagina)
        fmt = "%d-%m-%Y %H:%M:%S"
        start = dt.datetime.fromtimestamp(int(start_s) / 1000.0, BUCHAREST)
        end = dt.datetime.fromtimestamp(int(end_s) / 1000.0, BUCHAREST)
        now = self.now()
        if end <= start:
            return self.lista_error("endTime = %s nu poate fi <= startTime = %s" % (end.strftime(fmt), start.strftime(fmt)))
        if self.state.get("check_future", True) and end > now:
            return self.lista_error("endTime = %s nu poate in viitor fata de momentul requestului" % end.strftime(fmt))
        # 60 days of elapsed time (aware datetime minus timedelta would count wall-clock days
        # and let a window across the October change reach one hour further back)
        if self.state.get("check_60_days", True) and start.astimezone(dt.timezone.utc) < \
                now.astimezone(dt.timezone.utc) - dt.timedelta(days=60):
            return self.lista_error("startTime = %s nu poate fi mai vechi de 60 de zile fata de momentul requestului"
                                    % start.strftime(fmt))
        cifs = self.state.get("cifs") or []
        if cifs and cif not in [str(c) for c in cifs]:
            return self.lista_error("Nu aveti drept in SPV pentru CIF=%s" % cif)
        with self.lock:
            items = [i for i in self.messages_for(cif) if start <= self.created_at(i) <= end]
        items, err = self.filter_messages(items, q)
        if err:
            return err
        if not items:
            return self.lista_error("Nu exista mesaje in intervalul selectat")
        size = max(1, int(self.state.get("page_size") or 500))
        pages = (len(items) + size - 1) // size
        page = int(pagina)
        if page > pages:
            return self.lista_error("Pagina solicitata %d este mai mare decat numarul toatal de pagini %d" % (page, pages))
        chunk = items[(page - 1) * size: page * size]
        return json_answer({"mesaje": chunk, "numar_inregistrari_in_pagina": len(chunk),
                            "numar_total_inregistrari_per_pagina": size,
                            "numar_total_inregistrari": len(items), "numar_total_pagini": pages,
                            "index_pagina_curenta": page, "serial": "1234AA456", "cui": cif,
                            "titlu": "Lista Mesaje disponibile din intervalul %s - %s"
                                     % (start.strftime(fmt), end.strftime(fmt))})

    @staticmethod
    def descarcare_error(text):
        # the live service sends its JSON refusals labelled as plain text
        return Answer(200, jdump({"eroare": text, "titlu": "Descarcare mesaj"}), "text/plain;charset=UTF-8")

    def descarcare(self, q):
        mid = q.get("id")
        if mid is None or mid == "":
            return json_answer({"timestamp": self.timestamp(), "status": 400, "error": "Bad Request",
                                "message": "Parametrul id este obligatoriu"}, 400)
        if not mid.isdigit():
            return self.descarcare_error("Id descarcare introdus= %s nu este un numar intreg" % mid)
        with self.lock:
            step = int(self.state.get("advance_ms_per_download") or 0)
            if step and self.state.get("now") is not None:
                self.state["now"] = round(self.now().timestamp() * 1000) + step
            msg = next((x for x in self.state.get("messages") or [] if str(x.get("id")) == mid), None)
            if msg is None:
                return self.descarcare_error("Pentru id=%s nu exista inregistrata nici o factura" % mid)
            days = int(self.state.get("download_days") or 0)
            if days and re.fullmatch(r"\d{12}", str(msg.get("data_creare", ""))) and \
                    self.created_at(msg) < self.now() - dt.timedelta(days=days):
                return self.descarcare_error("Fisierul nu mai poate fi descarcat pentru ca a trecut perioada de "
                                             "60 de zile in care este disponibil")
            limit = int(self.state.get("download_limit") or 0)
            self.downloads[mid] = self.downloads.get(mid, 0) + 1
            if limit and self.downloads[mid] > limit:
                return self.descarcare_error("S-au facut deja %d descarcari la mesajul cu id_descarcare=%s in "
                                             "cursul zilei" % (limit, mid))
            msg = dict(msg)
        return Answer(200, self.message_zip(msg), "application/zip")

    def message_zip(self, msg):
        if msg.get("zip_entries"):
            return build_zip(msg["zip_entries"])
        idx = str(msg.get("id_solicitare") or msg["id"])
        if "xml_b64" in msg:
            xml = base64.b64decode(msg["xml_b64"])
        else:
            xml = str(msg.get("xml", "")).encode("utf-8")
        sig = msg.get("signature")
        sig = sig.encode("utf-8") if isinstance(sig, str) else signature_xml(xml)
        entries = [{"name": "%s.xml" % idx, "data": xml, "method": "deflated"},
                   {"name": "semnatura_%s.xml" % idx, "data": sig, "method": "stored"}]
        if (msg.get("zip_order") or self.state.get("zip_order")) == "signature_first":
            entries.reverse()
        created = self.created_at({"data_creare": msg["data_creare"]}) if re.fullmatch(r"\d{12}", str(msg.get("data_creare", ""))) else None
        return build_zip(entries, created, self.state.get("zip_data_descriptors", True))

    # ---------------- e-Transport

    def et_errors(self, message):
        return json_answer({"Errors": [{"errorMessage": message}], "dateResponse": self.date_response(),
                           "ExecutionStatus": 1, "trace_id": str(uuid.uuid4())})

    def etransport(self, rest, m, body, path):
        mu = re.fullmatch(r"upload/([^/]*)/([^/]*)/([^/]*)", rest)
        if mu and m == "POST":
            std, cif, ver = (unquote(g) for g in mu.groups())
            if std != "ETRANSP":
                return self.et_errors("Valoarea acceptata pentru parametrul standard este ETRANSP")
            if not cif.isdigit():
                return self.et_errors("CIF introdus= %s nu este un numar" % cif)
            if ver != "2":
                return self.et_errors("Versiunea acceptata este 2")
            try:
                root = ET.fromstring(body)
            except ET.ParseError as e:
                line, col = getattr(e, "position", (0, 0))
                return self.et_errors("Fisierul transmis nu este valid. org.xml.sax.SAXParseException; lineNumber: %d; "
                                      "columnNumber: %d; %s" % (line, col, e))
            if local_name(root.tag) != "eTransport":
                return self.et_errors("Fisierul transmis nu este valid. org.xml.sax.SAXParseException; lineNumber: 2; "
                                      "columnNumber: 4; cvc-elt.1.a: Cannot find the declaration of element '%s'."
                                      % local_name(root.tag))
            action = next((local_name(c.tag) for c in root), "")
            with self.lock:
                index = self.next_index
                self.next_index += 1
                answer = {"dateResponse": self.date_response(), "ExecutionStatus": 0, "index_incarcare": index}
                uit = None
                notif = next((c for c in root if local_name(c.tag) == "notificare"), None)
                correction = notif is not None and any(local_name(e.tag) == "corectie" or "uit" in e.attrib
                                                       for e in notif.iter())
                if notif is not None and not correction:
                    uit = secrets.token_hex(8).upper()
                    answer["UIT"] = uit
                answer["trace_id"] = str(uuid.uuid4())
                answer["ref_declarant"] = ""
                if uit:
                    answer["atentie"] = ("Verificati starea XML-ului transmis. Codul UIT este valabil din momentul "
                                         "in care apare ca valid dupa apelul de stare")
                self.et_uploads[str(index)] = {"cif": cif, "uit": uit, "action": action, "queries": 0,
                                               "created": self.now().strftime("%Y%m%d%H%M%S")}
            return json_answer(answer)
        ms = re.fullmatch(r"stareMesaj/([^/]*)", rest)
        if ms and m == "GET":
            idx = unquote(ms.group(1))
            with self.lock:
                up = self.et_uploads.get(idx)
                seq = (self.state.get("stare") or {}).get(idx)
                if up is None and seq is None:
                    return self.et_errors("Nu exista nicio incarcare cu id_incarcare=%s" % idx)
                if up is None:
                    up = self.et_uploads[idx] = {"cif": "", "uit": None, "action": "", "queries": 0,
                                                 "created": self.now().strftime("%Y%m%d%H%M%S")}
                seq = seq or self.state.get("stare_sequence") or ["ok"]
                st = seq[min(up["queries"], len(seq) - 1)]
                up["queries"] += 1
            refused = st in ("nok", "XML cu erori nepreluat de sistem")
            ans = {"stare": st, "dateResponse": self.date_response(),
                   "ExecutionStatus": 1 if refused else 0, "trace_id": str(uuid.uuid4())}
            if refused:
                ans = {"Errors": [{"errorMessage": "UIT-ul nu poate fi identificat." if st == "nok" else
                                   "Fisierul transmis nu este valid."}], **ans}
            return json_answer(ans)
        ml = re.fullmatch(r"lista/([^/]*)/([^/]*)", rest)
        if ml and m == "GET":
            days, cif = (unquote(g) for g in ml.groups())
            if not days.isdigit() or not 1 <= int(days) <= 60:
                return self.et_errors("Numarul de zile trebuie sa fie intre 1 si 60")
            if not cif.isdigit():
                return self.et_errors("CIF introdus= %s nu este un numar" % cif)
            with self.lock:
                msgs = self.state.get("etransport_messages")
                if msgs is None:
                    msgs = []
                    for idx, up in sorted(self.et_uploads.items()):
                        if up["cif"] != cif:
                            continue
                        item = {"cod_decl": cif, "sursa": "A", "id_incarcare": idx, "data_creare": up["created"]}
                        if up["uit"]:
                            item = {"uit": up["uit"], **item, "tip_op": "30"}
                        msgs.append(item)
            if not msgs:
                return self.et_errors("Nu exista mesaje in ultimele %s zile" % days)
            return json_answer({"mesaje": msgs, "serial": "1234AA456", "cui": cif,
                                "titlu": "Lista Mesaje disponibile din ultimele %s zile" % days,
                                "dateResponse": self.date_response(), "ExecutionStatus": 0,
                                "trace_id": str(uuid.uuid4())})
        return self.not_found(path)

    # ---------------- OAuth2

    def make_jwt(self, kind, client_id):
        def b64(d):
            return base64.urlsafe_b64encode(jdump(d).encode()).rstrip(b"=").decode()
        now = int(time.time())
        head = b64({"alg": "HS256", "typ": "JWT"})
        body = b64({"sub": client_id, "typ": kind, "iat": now, "exp": now + 7776000,
                    "jti": secrets.token_hex(12), "iss": "nax-sandbox"})
        sig = base64.urlsafe_b64encode(hmac.new(self.jwt_key, (head + "." + body).encode(),
                                                hashlib.sha256).digest()).rstrip(b"=").decode()
        return head + "." + body + "." + sig

    def oauth_error(self, error, description, status=400):
        return json_answer({"error": error, "error_description": description}, status)

    def oauth(self, path, m, q, body, cert, h):
        clients = {c.get("client_id"): c for c in self.state.get("oauth_clients") or []}
        if path == "/anaf-oauth2/v1/authorize" and m == "GET":
            if not cert:
                return json_answer({"timestamp": self.timestamp(), "status": 403, "error": "Forbidden",
                                    "message": "Certificat digital lipsa"}, 403)
            denied = self.check_cert(cert)  # validity and accepted serials, as on "cert"
            if denied:
                return denied
            if q.get("response_type") != "code":
                return self.oauth_error("unsupported_response_type", "response_type trebuie sa fie code")
            client = clients.get(q.get("client_id"))
            if client is None:
                return self.oauth_error("invalid_client", "client_id necunoscut")
            redirect = q.get("redirect_uri")
            if not redirect or (client.get("redirect_uri") and redirect != client["redirect_uri"]):
                return self.oauth_error("invalid_request", "redirect_uri nu corespunde aplicatiei inregistrate")
            if self.state.get("authorize_session", True):
                return self.authorize_session(client["client_id"], redirect)
            return self.authorize_code(client["client_id"], redirect)
        if path == "/anaf-oauth2/v1/authorize/continue" and m == "GET":
            with self.lock:
                got = self.sessions.pop(session_cookie(h), None)
            if got is None:
                return self.oauth_error("invalid_request", "sesiunea de autorizare lipseste")
            return self.authorize_code(*got)
        if path == "/anaf-oauth2/v1/token" and m == "POST":
            return self.oauth_token(body, clients)
        return self.not_found(path)

    def authorize_session(self, client_id, redirect):
        """Like the authority's login server: the session lives in a cookie
        set on the first answer and is needed where it redirects to."""
        sid = secrets.token_urlsafe(18)
        with self.lock:
            self.sessions[sid] = (client_id, redirect)
        return Answer(302, "", None, [("Set-Cookie", "NAXSESSION=%s; Path=/anaf-oauth2; Secure; HttpOnly" % sid),
                                      ("Location", "/anaf-oauth2/v1/authorize/continue")])

    def authorize_code(self, client_id, redirect):
        with self.lock:
            pending = self.state.get("oauth_next_codes") or []
            code = pending.pop(0) if pending else secrets.token_urlsafe(18)
            self.codes[code] = (client_id, redirect)
        loc = redirect + ("&" if "?" in redirect else "?") + "code=" + code
        return Answer(302, "", None, [("Location", loc)])

    def oauth_token(self, body, clients):
        form = {k: v for k, v in parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True)}
        client = clients.get(form.get("client_id"))
        if client is None or client.get("client_secret") != form.get("client_secret"):
            return self.oauth_error("invalid_client", "Bad client credentials")
        grant = form.get("grant_type")
        with self.lock:
            if grant == "authorization_code":
                got = self.codes.pop(form.get("code", ""), None)
                if got is None or got[0] != client["client_id"]:
                    return self.oauth_error("invalid_grant", "Invalid authorization code")
                if form.get("redirect_uri") and form["redirect_uri"] != got[1]:
                    return self.oauth_error("invalid_grant", "Redirect URI mismatch")
            elif grant == "refresh_token":
                owner = self.issued_refresh.pop(form.get("refresh_token", ""), None)
                if owner != client["client_id"]:
                    return self.oauth_error("invalid_grant", "Invalid refresh token")
            else:
                return self.oauth_error("unsupported_grant_type", "Unsupported grant type")
            at = self.make_jwt("access", client["client_id"])
            rt = self.make_jwt("refresh", client["client_id"])
            self.issued_access.add(at)
            self.issued_refresh[rt] = client["client_id"]
            self.save_tokens()
        return json_answer({"access_token": at, "token_type": "Bearer", "refresh_token": rt,
                            "expires_in": 7776000})

    def callback(self, path, m, q):
        if m != "GET" or path != (self.state.get("callback_path") or "/callback"):
            return self.not_found(path)
        if "code" not in q:
            return json_answer({"status": "ok", "message": "NAX sandbox callback"})
        code = q["code"]
        style = self.state.get("callback_style") or "json"
        if style == "text":
            return Answer(200, "Cod de autorizare primit.\ncode=" + code, "text/plain; charset=utf-8")
        if style == "html":
            return Answer(200, "<html><body><p>Cod de autorizare primit: code=%s&state=1</p></body></html>" % code,
                          "text/html; charset=utf-8")
        if style == "xml":
            return Answer(200, XML_DECL + "<callback><code>%s</code></callback>\n" % xml_attr(code), "application/xml")
        return json_answer({"code": code})

    # ---------------- time and lookup

    def time_service(self, path, q):
        if path != "/api/Time/current/zone":
            return self.not_found(path)
        if q.get("timeZone") != "Europe/Bucharest":
            return Answer(400, "Invalid Timezone", "text/plain; charset=utf-8")
        t = self.now()
        if self.state.get("time_value") is not None:
            value = self.state["time_value"]
        else:
            frac = (time.time_ns() // 100) % 10_000_000 if self.state.get("now") is None else t.microsecond * 10
            value = t.strftime("%Y-%m-%dT%H:%M:%S") + ".%07d" % frac
        return json_answer({"year": t.year, "month": t.month, "day": t.day, "hour": t.hour, "minute": t.minute,
                            "seconds": t.second, "milliSeconds": t.microsecond // 1000, "dateTime": value,
                            "date": t.strftime("%m/%d/%Y"), "time": t.strftime("%H:%M"),
                            "timeZone": "Europe/Bucharest", "dayOfWeek": t.strftime("%A"),
                            "dstActive": bool(t.dst())})

    def time2_service(self, path):
        if path != "/api/timezone/Europe/Bucharest":
            return self.not_found(path)
        t = self.now()
        off = t.utcoffset() or dt.timedelta(0)
        hh = int(off.total_seconds()) // 3600
        value = self.state.get("time2_value") or t.isoformat(timespec="microseconds")
        return json_answer({"abbreviation": "EEST" if t.dst() else "EET", "client_ip": "127.0.0.1",
                            "datetime": value, "day_of_week": (t.weekday() + 1) % 7,
                            "day_of_year": t.timetuple().tm_yday, "dst": bool(t.dst()), "dst_from": None,
                            "dst_offset": int((t.dst() or dt.timedelta(0)).total_seconds()), "dst_until": None,
                            "raw_offset": 7200, "timezone": "Europe/Bucharest", "unixtime": int(t.timestamp()),
                            "utc_datetime": t.astimezone(dt.timezone.utc).isoformat(timespec="microseconds"),
                            "utc_offset": "%+03d:00" % hh, "week_number": t.isocalendar()[1]})

    def lookup(self, m, body):
        if m != "POST":
            return json_answer({"cod": 405, "message": "Method Not Allowed"}, 405)
        try:
            req = json.loads(body.decode("utf-8"))
            if not isinstance(req, list):
                raise ValueError
        except (ValueError, UnicodeDecodeError):
            return json_answer({"cod": 400, "message": "Bad Request"}, 400)
        found, not_found = [], []
        for item in req[:100]:
            cui = str(item.get("cui", "")) if isinstance(item, dict) else ""
            tp = (self.state.get("taxpayers") or {}).get(cui)
            if tp is None:
                not_found.append(item.get("cui") if isinstance(item, dict) else item)
                continue
            found.append({"date_generale": {"cui": int(cui) if cui.isdigit() else cui, "data": item.get("data", ""),
                                            "denumire": tp.get("denumire", ""), "adresa": tp.get("adresa", ""),
                                            "stare_inregistrare": "INREGISTRAT din data 01.01.2010"},
                          "inregistrare_scop_Tva": {"scpTVA": bool(tp.get("scpTVA"))}})
        return json_answer({"cod": 200, "message": "SUCCESS", "found": found, "notFound": not_found})

    # ---------------- control API

    def control(self, m, path, q, body):
        try:
            data = json.loads(body.decode("utf-8")) if body.strip() else None
        except ValueError as e:
            return json_answer({"error": "bad JSON: %s" % e}, 400)
        try:
            if path == "/health":
                return json_answer({"ok": True})
            if path == "/requests" and m == "GET":
                with self.lock:
                    out = [e for e in self.journal
                           if (not q.get("host") or e["host"] == q["host"])
                           and e["seq"] > int(q.get("since") or 0)]
                return json_answer(out)
            if path == "/tls-errors" and m == "GET":
                with self.lock:
                    return json_answer(list(self.tls_errors))
            if path == "/reset" and m == "POST":
                self.reset_all()
                return json_answer({"ok": True})
            if path == "/script" and m == "POST":
                n = self.add_scripts(data)
                return json_answer({"ok": True, "queued": n})
            if path == "/state" and m == "POST":
                if not isinstance(data, dict):
                    raise ValueError("state: expected an object")
                with self.lock:
                    for k, v in data.items():
                        if k == "add_messages":
                            self.state["messages"].extend(v)
                        elif k == "messages" and v == "demo":
                            self.state["messages"] = self.default_inbox()
                        elif k == "next_index":
                            self.next_index = int(v)
                        elif k in self.state:
                            self.state[k] = v
                        else:
                            raise ValueError("state: unknown key %s" % k)
                    self.validate_messages()
                self.save_state()
                return json_answer({"ok": True})
            if path == "/state" and m == "GET":
                with self.lock:
                    return json_answer(dict(self.state, next_index=self.next_index,
                                            uploads={k: {kk: vv for kk, vv in v.items() if kk != "body"}
                                                     for k, v in self.uploads.items()}))
            if path == "/client-cert" and m == "POST":
                return json_answer(self.client_cert(data or {}))
        except (ValueError, KeyError, TypeError) as e:
            return json_answer({"error": str(e)}, 400)
        return json_answer({"error": "unknown control path"}, 404)

    def validate_messages(self):
        for msg in self.state["messages"]:
            if not isinstance(msg, dict) or "id" not in msg or "data_creare" not in msg:
                raise ValueError("message needs at least id and data_creare")
            if not re.fullmatch(r"\d{12}", str(msg["data_creare"])):
                raise ValueError("data_creare must be YYYYMMDDHHMM: %s" % msg["data_creare"])

    @staticmethod
    def openssl_time(v):
        v = str(v)
        if re.fullmatch(r"\d{14}Z", v):
            return v
        t = dt.datetime.fromisoformat(v.replace("Z", "+00:00"))
        if t.tzinfo is None:
            t = t.astimezone()  # local time of this computer
        return t.astimezone(dt.timezone.utc).strftime("%Y%m%d%H%M%SZ")

    def client_cert(self, d):
        name, serial = str(d.get("name", "")), str(d.get("serial", ""))
        if not re.fullmatch(r"[A-Za-z0-9_][A-Za-z0-9_.-]*", name):
            raise ValueError("bad name")
        if not re.fullmatch(r"[0-9A-Fa-f]+", serial):
            raise ValueError("bad serial")
        # Only the PKCS#12 file goes to the certificate folder: a store that
        # reads .pem and .crt/.key as well would offer the certificate twice.
        out = os.path.abspath(d.get("dir") or os.path.join(self.state_dir, "clients"))
        pem_dir = os.path.join(self.state_dir, "client-pem")
        os.makedirs(out, exist_ok=True)
        os.makedirs(pem_dir, exist_ok=True)
        env = dict(os.environ, MAKE_TEST_CA_OUT=pem_dir)
        p = subprocess.run(["/bin/sh", self.make_ca, "client", self.ca_dir, name, serial,
                            self.openssl_time(d["not_before"]), self.openssl_time(d["not_after"]),
                            d.get("key", "rsa")], env=env, capture_output=True, timeout=60)
        if p.returncode != 0:
            raise ValueError("make-test-ca: " + p.stderr.decode("utf-8", "replace").strip())
        os.replace(os.path.join(pem_dir, name + ".p12"), os.path.join(out, name + ".p12"))
        files = {k: os.path.join(pem_dir, name + "." + k) for k in ("pem", "crt", "key")}
        files["p12"] = os.path.join(out, name + ".p12")
        return files


def errors_xml(index, cif, messages):
    errs = "".join('    <Error errorMessage="%s"/>\n' % xml_attr(m) for m in messages)
    return (XML_DECL + '<header xmlns="%s" Index_incarcare="%s" Cif_emitent="%s">\n%s</header>\n'
            % (NS_ERORI, index, cif, errs))


def signature_xml(content):
    digest = base64.b64encode(hashlib.sha256(content).digest()).decode()
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="NaxSandboxSignature">\n'
            '  <ds:SignedInfo>\n'
            '    <ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>\n'
            '    <ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>\n'
            '    <ds:Reference URI="">\n'
            '      <ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>\n'
            '      <ds:DigestValue>%s</ds:DigestValue>\n'
            '    </ds:Reference>\n'
            '  </ds:SignedInfo>\n'
            '  <ds:SignatureValue>%s</ds:SignatureValue>\n'
            '</ds:Signature>\n' % (digest, base64.b64encode(secrets.token_bytes(64)).decode())).encode("utf-8")


class _Unseekable(io.RawIOBase):
    """A write-only stream zipfile cannot seek back in, so each entry's sizes
    and checksum follow its data in a data descriptor."""

    def __init__(self):
        super().__init__()
        self.buf = io.BytesIO()

    def writable(self):
        return True

    def write(self, b):
        return self.buf.write(b)

    def seekable(self):
        return False

    def tell(self):
        return self.buf.tell()


def build_zip(entries, when=None, data_descriptors=False):
    """entries: [{"name", "text" | "b64" | "data", "method": "stored"|"deflated",
    "dir": true for a directory entry, "bad_crc": true to corrupt it}]; {"not_zip": text} gives raw bytes;
    {"entries": [...], "data_descriptors": true} writes sizes and checksums after each entry's data."""
    if isinstance(entries, dict) and "not_zip" in entries:
        return str(entries["not_zip"]).encode("utf-8")
    if isinstance(entries, dict):
        data_descriptors = bool(entries.get("data_descriptors", data_descriptors))
        entries = entries.get("entries") or []
    stream = _Unseekable() if data_descriptors else io.BytesIO()
    buf = stream.buf if data_descriptors else stream
    stamp = (when or dt.datetime.now()).timetuple()[:6]
    bad = []
    with zipfile.ZipFile(stream, "w") as z:
        for e in entries:
            info = zipfile.ZipInfo(e["name"], date_time=stamp)
            if e.get("dir"):
                info.external_attr = 0o40755 << 16 | 0x10
                z.writestr(info, b"")
                continue
            info.compress_type = zipfile.ZIP_STORED if e.get("method") == "stored" else zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            if "data" in e:
                data = e["data"]
            elif "b64" in e:
                data = base64.b64decode(e["b64"])
            else:
                data = str(e.get("text", "")).encode("utf-8")
            z.writestr(info, data)
            if e.get("bad_crc"):
                bad.append(e["name"])
    out = bytearray(buf.getvalue())
    if bad:
        with zipfile.ZipFile(io.BytesIO(bytes(out))) as z:
            for info in z.infolist():
                if info.filename in bad:
                    out[info.header_offset + 14] ^= 0xFF  # CRC in the local header
        pos = out.find(b"PK\x01\x02")
        while pos >= 0:  # and in the central directory
            nlen = int.from_bytes(out[pos + 28:pos + 30], "little")
            name = bytes(out[pos + 46:pos + 46 + nlen]).decode("utf-8", "replace")
            if name in bad:
                out[pos + 16] ^= 0xFF
            pos = out.find(b"PK\x01\x02", pos + 46)
    return bytes(out)


MAINTENANCE_PAGE = """<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>ANAF - Mentenanta</title></head>
<body><h1>Serviciu indisponibil</h1>
<p>Sistemul RO e-Factura este in mentenanta. Va rugam reveniti.</p></body></html>
"""


FALLBACK_INVOICE = """<?xml version="1.0" encoding="UTF-8"?>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2" xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2" xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">
  <cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:efactura.mfinante.ro:CIUS-RO:1.0.1</cbc:CustomizationID>
  <cbc:ID>6422451356</cbc:ID>
  <cbc:IssueDate>2022-05-31</cbc:IssueDate>
  <cbc:InvoiceTypeCode>380</cbc:InvoiceTypeCode>
  <cbc:DocumentCurrencyCode>RON</cbc:DocumentCurrencyCode>
  <cac:AccountingSupplierParty><cac:Party><cac:PartyLegalEntity><cbc:RegistrationName>Seller SRL</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party></cac:AccountingSupplierParty>
  <cac:AccountingCustomerParty><cac:Party><cac:PartyLegalEntity><cbc:RegistrationName>Buyer SRL</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party></cac:AccountingCustomerParty>
  <cac:LegalMonetaryTotal><cbc:PayableAmount currencyID="RON">100.00</cbc:PayableAmount></cac:LegalMonetaryTotal>
</Invoice>
"""


# ---------------------------------------------------------------- HTTP layer

def peer_cert_info(sock):
    try:
        der = sock.getpeercert(binary_form=True)
    except (AttributeError, ValueError, ssl.SSLError):
        return None
    if not der:
        return None
    d = sock.getpeercert() or {}
    subject = ", ".join("%s=%s" % (k, v) for rdn in d.get("subject", ()) for k, v in rdn)
    nb = dt.datetime.fromtimestamp(ssl.cert_time_to_seconds(d["notBefore"]), dt.timezone.utc) if d.get("notBefore") else None
    na = dt.datetime.fromtimestamp(ssl.cert_time_to_seconds(d["notAfter"]), dt.timezone.utc) if d.get("notAfter") else None
    serial_der = der_serial_hex(der)
    return {"serial": (d.get("serialNumber") or serial_der.lstrip("0") or "0").upper(),
            "serial_der": serial_der, "subject": subject,
            "sha256": hashlib.sha256(der).hexdigest().upper(),
            "not_before": nb.isoformat() if nb else None, "not_after": na.isoformat() if na else None,
            "_nb": nb, "_na": na}


def session_cookie(h):
    for part in (h.headers.get("Cookie") or "").split(";"):
        name, _, value = part.strip().partition("=")
        if name == "NAXSESSION":
            return value
    return None


def public_cert(cert):
    return {k: v for k, v in cert.items() if not k.startswith("_")} if cert else None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "NaxAnafSandbox/1.0"
    # headers and body leave in separate writes: with Nagle's algorithm the body
    # waits for the client's delayed ACK, 40 ms on every answer
    disable_nagle_algorithm = True

    def version_string(self):
        return self.server_version

    def setup(self):
        super().setup()
        # one handler per connection: what the journal reports of it
        self.conn_id = self.server.sandbox.next_connection()
        reused = getattr(self.connection, "session_reused", None)
        self.tls_resumed = bool(reused) if reused is not None else None

    def log_message(self, fmt, *args):  # no stderr noise; lines go to the log file without queries
        pass

    def read_body(self, delay_ms=0):
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if delay_ms and "chunked" not in te:
            # a slow reader: the client's body stays on its way
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 262144)
            except OSError:
                pass
            left, out = int(self.headers.get("Content-Length") or 0), bytearray()
            while left > 0:
                part = self.rfile.read(min(65536, left))
                if not part:
                    break
                out += part
                left -= len(part)
                time.sleep(delay_ms / 1000.0)
            return bytes(out)
        if "chunked" in te:
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def handle_any(self):
        sb = self.server.sandbox
        kind = self.server.kind
        started = time.monotonic()
        peeked = sb.take_script(kind, self.command, self.path.partition("?")[0], peek=True) \
            if kind != "control" else None
        body = self.read_body(float((peeked or {}).get("read_delay_ms") or 0))
        cert = peer_cert_info(self.connection) if kind in CLIENT_CERT_KINDS else None
        answer = sb.handle(kind, self, body, cert)
        if answer == "close":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sb.log("%s %s %s -> closed" % (kind, self.command, self.path.partition("?")[0]))
            return
        self.send_response(answer.status, answer.reason)
        if answer.content_type is not None:
            self.send_header("Content-Type", answer.content_type)
        for k, v in answer.headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        if self.command != "HEAD":
            if getattr(answer, "trickle_ms", 0):
                self.wfile.flush()
                for i in range(len(answer.body)):
                    time.sleep(answer.trickle_ms / 1000.0)
                    self.wfile.write(answer.body[i:i + 1])
                    self.wfile.flush()
            else:
                self.wfile.write(answer.body)
        self.wfile.flush()
        if getattr(answer, "drop_after", False):
            self.close_connection = True
        if kind != "control":
            sb.log("%s %s %s -> %d (%d ms)" % (kind, self.command, self.path.partition("?")[0], answer.status,
                                               (time.monotonic() - started) * 1000))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, sandbox, kind, ctx):
        self.sandbox, self.kind, self.ctx = sandbox, kind, ctx
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        if self.ctx is not None:
            request.settimeout(30)
            try:
                request = self.ctx.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.sandbox.record_tls_error(self.kind, e)
                try:
                    request.close()
                except OSError:
                    pass
                return
            request.settimeout(300)
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            if self.ctx is not None:
                try:
                    request.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        self.sandbox.log("connection error on %s: %s" % (self.kind, sys.exc_info()[1]))


def make_context(sandbox, kind):
    if kind in PLAIN_KINDS:
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(sandbox.ca_dir, "server.pem"), os.path.join(sandbox.ca_dir, "server.key"))
    if kind in CLIENT_CERT_KINDS:
        ctx.load_verify_locations(os.path.join(sandbox.ca_dir, "ca.pem"))
        ctx.verify_mode = ssl.CERT_OPTIONAL
        # Validity is judged per request (403), so an expired certificate is
        # still visible in the journal instead of failing the handshake.
        ctx.verify_flags |= 0x200000  # X509_V_FLAG_NO_CHECK_TIME
    return ctx


def main():
    ap = argparse.ArgumentParser(description="Local tax-authority sandbox")
    ap.add_argument("--port-base", type=int, default=0)
    ap.add_argument("--state-dir", default=None)
    ap.add_argument("--samples-dir", default=None)
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    ap.add_argument("--no-parent-watch", action="store_true")
    ap.add_argument("--demo", action="store_true",
                    help="also make a client certificate for the demo (clients/demo.p12, serial %s)" % DEMO_SERIAL)
    args = ap.parse_args()
    if args.state_dir is None:
        args.state_dir = os.path.join(os.environ.get("NAX_TEST_DIR", "/tmp/nax-test"), "sandbox-%d" % os.getpid())
    os.makedirs(args.state_dir, exist_ok=True)
    if args.samples_dir is None:
        args.samples_dir = os.path.join(os.path.dirname(HERE), "data", "anaf-samples")

    sb = Sandbox(args)
    sb.jwt_key = secrets.token_bytes(32)
    p = subprocess.run(["/bin/sh", sb.make_ca, "init", sb.ca_dir], capture_output=True)
    if p.returncode != 0:
        sys.stderr.write("anaf_sandbox: CA creation failed: %s\n" % p.stderr.decode("utf-8", "replace"))
        return 2
    demo_cert = None
    if args.demo:
        demo_cert = os.path.join(sb.state_dir, "clients", "demo.p12")
        if not os.path.exists(demo_cert):
            now = dt.datetime.now(dt.timezone.utc)
            try:
                sb.client_cert({"name": "demo", "serial": DEMO_SERIAL,
                                "not_before": (now - dt.timedelta(days=1)).strftime("%Y%m%d%H%M%SZ"),
                                "not_after": (now + dt.timedelta(days=365)).strftime("%Y%m%d%H%M%SZ")})
            except ValueError as e:
                sys.stderr.write("anaf_sandbox: %s\n" % e)
                return 2
    for i, kind in enumerate(KINDS):
        port = args.port_base + i if args.port_base else 0
        try:
            srv = Server(("127.0.0.1", port), sb, kind, make_context(sb, kind))
        except OSError as e:
            sys.stderr.write("anaf_sandbox: cannot listen on 127.0.0.1:%d for %s: %s\n" % (port, kind, e))
            return 2
        sb.servers[kind] = srv
        scheme = "http" if kind in PLAIN_KINDS else "https"
        sb.urls[kind] = "%s://127.0.0.1:%d" % (scheme, srv.server_address[1])
    sb.reset_all()  # the default OAuth client names the callback's real address
    sb.save_state()
    for srv in sb.servers.values():
        threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if args.exit_on_stdin_eof:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except OSError:
                pass
            stop.set()
        threading.Thread(target=watch_stdin, daemon=True).start()

    ready = {"urls": sb.urls, "ca_file": os.path.join(sb.ca_dir, "ca.pem"), "state_dir": sb.state_dir,
             "callback_url": sb.urls["callback"] + "/callback", "samples_dir": args.samples_dir,
             "pid": os.getpid()}
    if demo_cert:
        ready["demo_cert"] = demo_cert
        ready["demo_cert_serial"] = DEMO_SERIAL
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()
    sb.log("started: " + json.dumps(sb.urls))

    parent = os.getppid()
    while not stop.wait(0.5):
        if not args.no_parent_watch and os.getppid() != parent:
            break
    stoppers = [threading.Thread(target=srv.shutdown) for srv in sb.servers.values()]
    for t in stoppers:
        t.start()
    for t in stoppers:
        t.join(5)
    for srv in sb.servers.values():
        srv.server_close()
    sb.log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
