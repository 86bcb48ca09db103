#!/usr/bin/env python3
"""A small HTTPS server on 127.0.0.1 for the update tests.

Usage: tls_server.py CERT KEY PORT_FILE [FOLDER]
Writes the port it listens on to PORT_FILE. Files of FOLDER are served by
name; a few fixed routes act out what a server may do. Ends by itself after
ten minutes."""
import http.server
import json
import os
import ssl
import sys
import threading
import time

cert, key, port_file = sys.argv[1:4]
folder = sys.argv[4] if len(sys.argv) > 4 else None


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, status, body=b'', headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        port = self.server.server_address[1]
        path = self.path.split('?')[0]
        if path == '/echo':
            body = json.dumps({'accept': self.headers.get('Accept')}).encode()
            return self.send(200, body, {'Content-Length': str(len(body))})
        if path == '/redirect-http':
            return self.send(302, headers={'Location': f'http://127.0.0.1:{port}/echo', 'Content-Length': '0'})
        if path == '/redirect-https':
            return self.send(302, headers={'Location': f'https://127.0.0.1:{port}/echo', 'Content-Length': '0'})
        if path == '/big-announced':
            return self.send(200, b'x' * (2 << 20), {'Content-Length': str(2 << 20)})
        if path == '/big-unannounced':
            self.send_response(200)
            self.end_headers()
            for _ in range(64):
                self.wfile.write(b'y' * 65536)
            return
        if path in ('/stall', '/trickle'):
            # Headers, then one byte every half second (a stall), or 2 KiB
            # every quarter second for three seconds (slow but moving).
            stall = path == '/stall'
            size = 1000 if stall else 12 * 2048
            self.send_response(200)
            self.send_header('Content-Length', str(size))
            self.end_headers()
            for _ in range(size if stall else 12):
                self.wfile.write(b's' if stall else b't' * 2048)
                self.wfile.flush()
                time.sleep(0.5 if stall else 0.25)
            return
        if path == '/nothing':
            return self.send(204)
        if path == '/teapot':
            return self.send(418, b'short and stout', {'Content-Length': '15'})
        if folder:
            name = os.path.basename(path)
            full = os.path.join(folder, name)
            if name and os.path.isfile(full):
                with open(full, 'rb') as f:
                    data = f.read()
                return self.send(200, data, {'Content-Length': str(len(data)), 'Content-Type': 'application/octet-stream'})
        return self.send(404, b'not found', {'Content-Length': '9'})


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that stop reading on purpose


server = Server(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.daemon_threads = True
threading.Timer(600, server.shutdown).start()
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
