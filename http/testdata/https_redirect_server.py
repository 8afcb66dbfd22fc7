#!/usr/bin/env python3
"""A loopback HTTPS server for the HTTPS client's redirect checks.

Usage: https_redirect_server.py CERT KEY PLAIN_PORT
Prints its port, then serves until asked for /quit (at most 60 s):
  /to-plain  -> 302 to http://127.0.0.1:PLAIN_PORT/plain
  /to-secure -> 302 to /final on itself
  /final     -> 200 "secure final"
  /quit      -> 200, then the server stops
"""
import http.server
import socketserver
import ssl
import sys
import threading

done = threading.Event()

cert, key, plain_port = sys.argv[1], sys.argv[2], int(sys.argv[3])


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/to-plain":
            self.send_response(302)
            self.send_header("Location", f"http://127.0.0.1:{plain_port}/plain")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/to-secure":
            self.send_response(302)
            self.send_header("Location", "/final")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/quit":
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            done.set()
        else:
            body = b"secure final"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    # Not HTTPServer: its bind looks the host name up, which hangs without a resolver.
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
done.wait(60)
server.shutdown()
