#!/usr/bin/python3
"""Fake SMTP server on loopback, one process listening in up to three modes.

    smtp_server.py [--host H] [--plain P] [--starttls P] [--implicit P]
                   [--cert F --key F] [--auth USER:PASSWORD]
                   [--refuse-rcpt REGEX] [--reject-data] [--stall S]
                   [--record FILE]

Each of --plain/--starttls/--implicit opens a listener (port 0 = any free
port); prints one JSON line {"host", "plain", "starttls", "implicit"} with the
ports once listening. plain offers no STARTTLS; starttls offers it and refuses
MAIL and AUTH before it; implicit speaks TLS from the first byte. With --auth,
AUTH PLAIN and LOGIN are offered and required before MAIL.

The record file gets one JSON line per event: "connection", "auth" (user and
whether the password matched; the password itself is never written),
"rcpt_refused", "message" (envelope, TLS mode, raw data in base64, and the
parsed headers, text body and attachments). Exits when its parent goes away.
"""
import argparse
import base64
import email
import email.policy
import os
import re
import socket
import socketserver
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _common  # noqa: E402


class Cfg:
    ctx = None
    auth = None  # (user, password)
    refuse_rcpt = None
    reject_data = False
    stall = 0.0
    recorder = None


def parse_message(data):
    out = {"headers": {}, "body": None, "attachments": [], "parse_error": None}
    try:
        msg = email.message_from_bytes(data, policy=email.policy.default)
        for k in ("From", "To", "Subject", "Date", "MIME-Version", "Content-Type"):
            v = msg.get(k)
            out["headers"][k] = None if v is None else str(v)
        for part in msg.walk():
            if part.is_multipart():
                continue
            disp = part.get_content_disposition()
            if disp == "attachment" or part.get_filename():
                payload = part.get_payload(decode=True) or b""
                out["attachments"].append({
                    "filename": part.get_filename(),
                    "content_type": part.get_content_type(),
                    "encoding": part.get("Content-Transfer-Encoding"),
                    "data_b64": base64.b64encode(payload).decode("ascii"),
                })
            elif part.get_content_type() == "text/plain" and out["body"] is None:
                out["body"] = part.get_content()
    except Exception as e:  # a broken message is recorded, not fatal
        out["parse_error"] = repr(e)
    return out


class Session:
    def __init__(self, sock, listener, peer):
        self.sock = sock
        self.listener = listener
        self.peer = peer
        self.tls = "none"
        self.rfile = None
        self.reset_all()

    def reset_all(self):
        self.authed_user = None
        self.reset_mail()

    def reset_mail(self):
        self.mail_from = None
        self.rcpts = []

    def send(self, line):
        self.sock.sendall((line + "\r\n").encode("utf-8"))

    def readline(self):
        line = self.rfile.readline(65536)
        if not line:
            raise EOFError
        return line

    def wrap(self):
        self.sock = Cfg.ctx.wrap_socket(self.sock, server_side=True)
        self.rfile = self.sock.makefile("rb")

    def run(self):
        if self.listener == "implicit":
            try:
                self.wrap()
            except (ssl.SSLError, OSError) as e:
                Cfg.recorder.add({"event": "tls_failed", "listener": self.listener, "error": str(e)})
                return
            self.tls = "implicit"
        else:
            self.rfile = self.sock.makefile("rb")
        Cfg.recorder.add({"event": "connection", "listener": self.listener, "tls": self.tls})
        self.send("220 fake.smtp.test ESMTP ready")
        stalled = False
        while True:
            raw = self.readline()
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            if cmd == "EHLO":
                self.reset_all() if self.tls == "none" else self.reset_mail()
                lines = ["fake.smtp.test", "8BITMIME", "SMTPUTF8", "SIZE 52428800"]
                if self.listener == "starttls" and self.tls == "none":
                    lines.append("STARTTLS")
                if Cfg.auth and not (self.listener == "starttls" and self.tls == "none"):
                    lines.append("AUTH PLAIN LOGIN")
                for l in lines[:-1]:
                    self.send("250-" + l)
                self.send("250 " + lines[-1])
                if Cfg.stall and not stalled:
                    stalled = True
                    time.sleep(Cfg.stall)
            elif cmd == "HELO":
                self.send("250 fake.smtp.test")
            elif cmd == "STARTTLS":
                if self.listener != "starttls" or self.tls != "none":
                    self.send("502 5.5.1 STARTTLS not available")
                    continue
                self.send("220 2.0.0 Ready to start TLS")
                try:
                    self.wrap()
                except (ssl.SSLError, OSError) as e:
                    Cfg.recorder.add({"event": "tls_failed", "listener": self.listener, "error": str(e)})
                    return
                self.tls = "starttls"
                self.reset_all()
            elif cmd == "AUTH":
                self.auth(arg)
            elif cmd == "MAIL":
                if self.listener == "starttls" and self.tls == "none":
                    self.send("530 5.7.0 Must issue a STARTTLS command first")
                elif Cfg.auth and not self.authed_user:
                    self.send("530 5.7.0 Authentication required")
                else:
                    self.reset_mail()
                    self.mail_from = arg
                    self.send("250 2.1.0 OK")
            elif cmd == "RCPT":
                if self.mail_from is None:
                    self.send("503 5.5.1 Need MAIL first")
                    continue
                m = re.search(r"<([^>]*)>", arg)
                addr = m.group(1) if m else arg
                if Cfg.refuse_rcpt and re.search(Cfg.refuse_rcpt, addr):
                    Cfg.recorder.add({"event": "rcpt_refused", "rcpt": addr})
                    self.send("550 5.1.1 No such user")
                else:
                    self.rcpts.append(arg)
                    self.send("250 2.1.5 OK")
            elif cmd == "DATA":
                if not self.rcpts:
                    self.send("503 5.5.1 Need RCPT first")
                    continue
                self.send("354 End data with <CR><LF>.<CR><LF>")
                chunks = []
                while True:
                    l = self.readline()
                    if l in (b".\r\n", b".\n"):
                        break
                    if l.startswith(b".."):
                        l = l[1:]
                    chunks.append(l)
                data = b"".join(chunks)
                if Cfg.reject_data:
                    self.send("554 5.6.0 Message rejected")
                    continue
                rec = {
                    "event": "message",
                    "listener": self.listener,
                    "tls": self.tls,
                    "auth_user": self.authed_user,
                    "mail_from": self.mail_from,
                    "rcpt_to": self.rcpts,
                    "bare_lf": bool(re.search(rb"(?<!\r)\n", data)),
                    "data_b64": base64.b64encode(data).decode("ascii"),
                }
                rec.update(parse_message(data))
                Cfg.recorder.add(rec)
                self.reset_mail()
                self.send("250 2.0.0 OK queued")
            elif cmd in ("RSET",):
                self.reset_mail()
                self.send("250 2.0.0 OK")
            elif cmd == "NOOP":
                self.send("250 2.0.0 OK")
            elif cmd == "QUIT":
                self.send("221 2.0.0 Bye")
                return
            else:
                self.send("502 5.5.2 Command not recognized")

    def auth(self, arg):
        if not Cfg.auth:
            self.send("502 5.5.1 AUTH not available")
            return
        if self.listener == "starttls" and self.tls == "none":
            self.send("530 5.7.0 Must issue a STARTTLS command first")
            return
        parts = arg.split()
        mech = parts[0].upper() if parts else ""
        try:
            if mech == "PLAIN":
                if len(parts) > 1:
                    blob = parts[1]
                else:
                    self.send("334 ")
                    blob = self.readline().decode("ascii").strip()
                _, user, password = base64.b64decode(blob).decode("utf-8").split("\0", 2)
            elif mech == "LOGIN":
                if len(parts) > 1:
                    user = base64.b64decode(parts[1]).decode("utf-8")
                else:
                    self.send("334 VXNlcm5hbWU6")
                    user = base64.b64decode(self.readline().strip()).decode("utf-8")
                self.send("334 UGFzc3dvcmQ6")
                password = base64.b64decode(self.readline().strip()).decode("utf-8")
            else:
                self.send("504 5.5.4 Unrecognized authentication type")
                return
        except (ValueError, UnicodeDecodeError):
            self.send("501 5.5.2 Cannot decode response")
            return
        ok = (user, password) == Cfg.auth
        Cfg.recorder.add({"event": "auth", "listener": self.listener, "tls": self.tls, "mechanism": mech,
                          "user": user, "ok": ok})
        if ok:
            self.authed_user = user
            self.send("235 2.7.0 Authentication successful")
        else:
            self.send("535 5.7.8 Authentication credentials invalid")


def make_server(host, port, listener):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            s = Session(self.request, listener, self.client_address)
            try:
                s.run()
            except (EOFError, ConnectionError, ssl.SSLError, OSError):
                pass

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    return Server((host, port), Handler)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--plain", type=int)
    p.add_argument("--starttls", type=int)
    p.add_argument("--implicit", type=int)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--auth")
    p.add_argument("--refuse-rcpt")
    p.add_argument("--reject-data", action="store_true")
    p.add_argument("--stall", type=float, default=0.0)
    p.add_argument("--record")
    a = p.parse_args()

    Cfg.recorder = _common.Recorder(a.record)
    if a.cert:
        Cfg.ctx = _common.server_context(a.cert, a.key)
    if a.auth:
        user, _, password = a.auth.partition(":")
        Cfg.auth = (user, password)
    Cfg.refuse_rcpt = a.refuse_rcpt
    Cfg.reject_data = a.reject_data
    Cfg.stall = a.stall

    ports = {"host": a.host}
    for name in ("plain", "starttls", "implicit"):
        port = getattr(a, name)
        if port is None:
            continue
        if name != "plain" and Cfg.ctx is None:
            sys.exit("smtp_server: --%s needs --cert and --key" % name)
        srv = make_server(a.host, port, name)
        ports[name] = srv.server_address[1]
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    _common.watch_parent()
    _common.announce(ports)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
