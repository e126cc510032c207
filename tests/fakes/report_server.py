#!/usr/bin/python3
"""Fake report server: answers SOAP 1.1 calls the way the report service does.

    report_server.py [--host H] [--port P] [--cert F --key F] [--ns URI]
                     [--mode MODE] [--pdf FILE] [--fault-text T] [--delay S]
                     [--record FILE]

Prints one JSON line {"host", "port", "scheme"} once listening. Every POST is
recorded (path, query, headers, body in base64) as one JSON line in the record
file. POST /_mode with a JSON object {"mode": ..., "fault_text": ...} changes
the behaviour of the following calls. Modes:
  pdf        200, printDocResponse/return = base64 of the PDF (wrapped lines):
             the --pdf file, else a one-page PDF naming the report and the
             document asked for (type, number, date)
  fault      500 with a SOAP fault carrying the fault text
  fault200   the same fault with status 200
  nil        200, <return xsi:nil="true"/>
  emptyreturn 200, <return></return>
  noreturn   200, printDocResponse without return
  empty      200 with an empty body
  html       500 with an HTML error page
  garbage    200, text that is not XML
  stall      waits --delay seconds, then answers as pdf
  trickle    answers as pdf, one byte of the body every --delay seconds
Exits when its parent goes away.
"""
import argparse
import base64
import http.server
import json
import os
import socketserver
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _common  # noqa: E402
from pdf_page import make_pdf  # noqa: E402

ENV = "http://schemas.xmlsoap.org/soap/envelope/"


class State:
    mode = "pdf"
    fault_text = "Raport inexistent"
    delay = 5.0
    pdf = None
    ns = ""
    recorder = None


def soap(body_inner):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<S:Envelope xmlns:S="%s"><S:Body>%s</S:Body></S:Envelope>' % (ENV, body_inner)).encode("utf-8")


def escape(t):
    return t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def operation_of(body):
    # local name of the first child of Body, found without an XML library's help
    # is fragile; use the standard parser.
    import xml.etree.ElementTree as ET
    try:
        root = ET.fromstring(body)
        b = root.find("{%s}Body" % ENV)
        if b is not None and len(b):
            tag = b[0].tag
            return tag.split("}", 1)[1] if "}" in tag else tag
    except ET.ParseError:
        pass
    return "printDoc"


def document_pdf(body):
    """The fake's own rendering: the report name and the document's key."""
    import xml.etree.ElementTree as ET
    found = {}
    try:
        for e in ET.fromstring(body).iter():
            name = e.tag.split("}", 1)[-1]
            if name in ("reportName", "tipDoc", "nrDoc", "dataDoc", "numeLista", "partener", "dataList"):
                found.setdefault(name, (e.text or "").strip())
    except ET.ParseError:
        pass
    lines = ["Raport %s" % found.get("reportName", "")]
    if "nrDoc" in found or "tipDoc" in found:
        lines.append("Document %s nr. %s" % (found.get("tipDoc", ""), found.get("nrDoc", "")))
        lines.append("Data %s" % found.get("dataDoc", "")[:10])
    else:
        lines.append("Lista %s %s" % (found.get("numeLista", ""), found.get("partener", "")))
        lines.append("Data %s" % found.get("dataList", "")[:10])
    lines.append("Document de proba generat de serviciul de rapoarte local")
    return make_pdf(lines)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send(self, status, content_type, data):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if State.mode != "trickle":
            self.wfile.write(data)
            return
        try:
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(State.delay)
        except OSError:
            pass  # the client gave up

    def do_GET(self):
        self.send(405, "text/plain", b"method not allowed")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_mode":
            cfg = json.loads(body or b"{}")
            State.mode = cfg.get("mode", State.mode)
            State.fault_text = cfg.get("fault_text", State.fault_text)
            State.delay = float(cfg.get("delay", State.delay))
            self.send(200, "application/json", b"{}")
            return
        State.recorder.add({
            "event": "request",
            "method": "POST",
            "path": url.path,
            "query": url.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "soapaction": self.headers.get("SOAPAction"),
            "body_b64": base64.b64encode(body).decode("ascii"),
        })
        op = operation_of(body)
        mode = State.mode
        ns = State.ns
        if mode == "stall":
            time.sleep(State.delay)
            mode = "pdf"
        if mode == "trickle":
            mode = "pdf"
        if mode == "pdf":
            pdf = State.pdf if State.pdf is not None else document_pdf(body)
            b64 = base64.encodebytes(pdf).decode("ascii")  # 76-character lines
            inner = '<ns2:%sResponse xmlns:ns2="%s"><return>%s</return></ns2:%sResponse>' % (op, ns, b64, op)
            self.send(200, "text/xml; charset=utf-8", soap(inner))
        elif mode in ("fault", "fault200"):
            t = escape(State.fault_text)
            inner = ('<S:Fault><faultcode>S:Server</faultcode><faultstring>%s</faultstring>'
                     '<detail><ns2:Exception xmlns:ns2="%s"><message>%s</message></ns2:Exception></detail>'
                     '</S:Fault>' % (t, ns, t))
            self.send(500 if mode == "fault" else 200, "text/xml; charset=utf-8", soap(inner))
        elif mode == "nil":
            inner = ('<ns2:%sResponse xmlns:ns2="%s"><return xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
                     ' xsi:nil="true"/></ns2:%sResponse>' % (op, ns, op))
            self.send(200, "text/xml; charset=utf-8", soap(inner))
        elif mode == "emptyreturn":
            inner = '<ns2:%sResponse xmlns:ns2="%s"><return></return></ns2:%sResponse>' % (op, ns, op)
            self.send(200, "text/xml; charset=utf-8", soap(inner))
        elif mode == "noreturn":
            inner = '<ns2:%sResponse xmlns:ns2="%s"></ns2:%sResponse>' % (op, ns, op)
            self.send(200, "text/xml; charset=utf-8", soap(inner))
        elif mode == "empty":
            self.send(200, "text/xml; charset=utf-8", b"")
        elif mode == "html":
            self.send(500, "text/html", b"<html><head><title>Error</title></head><body><h1>HTTP Status 500"
                                        b"</h1><p>Internal Server Error</p></body></html>")
        else:  # garbage
            self.send(200, "text/plain", b"this is not xml at all")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ns", default="http://service.report.nax.ro/")
    p.add_argument("--mode", default="pdf")
    p.add_argument("--pdf")
    p.add_argument("--fault-text", default="Raport inexistent")
    p.add_argument("--delay", type=float, default=5.0)
    p.add_argument("--record")
    a = p.parse_args()

    State.mode = a.mode
    State.fault_text = a.fault_text
    State.delay = a.delay
    State.ns = a.ns
    State.recorder = _common.Recorder(a.record)
    if a.pdf:
        with open(a.pdf, "rb") as f:
            State.pdf = f.read()
    else:
        State.pdf = None  # one made for each request

    srv = Server((a.host, a.port), Handler)
    scheme = "http"
    if a.cert:
        ctx = _common.server_context(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        scheme = "https"
    _common.watch_parent()
    _common.announce({"host": a.host, "port": srv.server_address[1], "scheme": scheme})
    srv.serve_forever()


if __name__ == "__main__":
    main()
