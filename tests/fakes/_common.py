"""Shared bits of the fake servers: records, parent watch, TLS context."""
import json
import os
import ssl
import sys
import threading
import time

_lock = threading.Lock()


class Recorder:
    """Appends one JSON object per line to a file (or nowhere)."""

    def __init__(self, path):
        self.path = path

    def add(self, obj):
        if not self.path:
            return
        with _lock:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(json.dumps(obj, ensure_ascii=False) + "\n")
                f.flush()


def watch_parent():
    """Exit when the process that started us goes away: stdin reaches end of
    file (the parent held the pipe) or we get a new parent."""
    start_ppid = os.getppid()

    def poll():
        while True:
            if os.getppid() != start_ppid:
                os._exit(0)
            time.sleep(0.5)

    def stdin_eof():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except Exception:
            pass
        os._exit(0)

    threading.Thread(target=poll, daemon=True).start()
    if not sys.stdin.isatty():
        threading.Thread(target=stdin_eof, daemon=True).start()


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def announce(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
