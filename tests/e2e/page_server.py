#!/usr/bin/env python3
"""The bank's pages for the browser test, on 127.0.0.1.

  page_server.py SITE RESULTS CERT KEY LISTEN...

Serves the folder SITE on every LISTEN, http:PORT or https:PORT (with CERT and KEY). A page reports what it saw with POST /result?case=NAME: the body lands in
RESULTS/NAME, whole or not at all (written aside, then renamed), so the test can wait for
the file instead of reading a browser's document. Browsers without a way to dump their
document (Firefox) report the same way as the others.
"""
import http.server
import os
import re
import ssl
import sys
import threading
import urllib.parse

MAX_REPORT = 64 * 1024
CASE_NAME = re.compile(r"[A-Za-z0-9_-]{1,64}")


def handler_for(site, results):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=site, **kwargs)

        def log_message(self, format, *args):
            sys.stderr.write("%s %s\n" % (self.server.scheme, format % args))

        def end_headers(self):
            # Every run must fetch the page afresh, never from a previous run's cache.
            self.send_header("Cache-Control", "no-store")
            super().end_headers()

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            case = urllib.parse.parse_qs(url.query).get("case", [""])[0]
            if url.path != "/result" or not CASE_NAME.fullmatch(case):
                self.send_error(404)
                return
            try:
                length = int(self.headers.get("Content-Length", ""))
            except ValueError:
                self.send_error(411)
                return
            if not 0 <= length <= MAX_REPORT:
                self.send_error(413)
                return
            body = self.rfile.read(length)
            path = os.path.join(results, case)
            with open(path + ".part", "wb") as f:
                f.write(body)
            os.replace(path + ".part", path)
            self.send_response(204)
            self.end_headers()

    return Handler


def serve(port, handler, scheme, context=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.scheme = scheme
    if context is not None:
        # The handshake happens in the connection's own thread, on its first read: a
        # browser's idle preconnection must not hold up the accepting one.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return thread


def main():
    if len(sys.argv) < 6:
        sys.exit("usage: page_server.py SITE RESULTS CERT KEY http:PORT|https:PORT...")
    site, results, cert, key = sys.argv[1:5]
    handler = handler_for(site, results)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    threads = []
    for listen in sys.argv[5:]:
        scheme, _, port = listen.partition(":")
        if scheme not in ("http", "https") or not port.isdigit():
            sys.exit(f"page_server.py: {listen} is not http:PORT or https:PORT")
        threads.append(serve(int(port), handler, scheme, context if scheme == "https" else None))
    for thread in threads:
        thread.join()


if __name__ == "__main__":
    main()
