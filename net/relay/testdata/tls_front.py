#!/usr/bin/env python3
"""A loopback TLS front for the relay: what a deployment puts before `relay serve`.

Usage: tls_front.py BACKEND_PORT CERT KEY [CERT KEY ...]
One listener on 127.0.0.1 per certificate and key pair; prints their ports on one line,
space-separated, then passes every TLS connection's bytes to 127.0.0.1:BACKEND_PORT and
back until either side ends. Runs until it is signalled."""
import asyncio
import ssl
import sys


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def serve(backend_port, pairs):
    async def handle(client_reader, client_writer):
        try:
            relay_reader, relay_writer = await asyncio.open_connection("127.0.0.1", backend_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, relay_writer), pipe(relay_reader, client_writer))

    ports = []
    for cert, key in pairs:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=context)
        ports.append(str(server.sockets[0].getsockname()[1]))
    print(" ".join(ports), flush=True)
    await asyncio.Event().wait()


def main():
    backend_port = int(sys.argv[1])
    rest = sys.argv[2:]
    pairs = list(zip(rest[0::2], rest[1::2]))
    asyncio.run(serve(backend_port, pairs))


if __name__ == "__main__":
    main()
