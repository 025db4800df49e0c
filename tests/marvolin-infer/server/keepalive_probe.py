#!/usr/bin/python3
"""Opens an HTTP/2 connection, then stays silent: answers the server's SETTINGS but never a
PING. Prints the seconds until the first PING and until the server closes the connection."""
import socket
import sys
import time

import h2.config
import h2.connection
import h2.events


def main():
    port = int(sys.argv[1])
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    start = time.monotonic()
    ping_at = None
    while True:
        try:
            data = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            data = b""
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.PingReceived) and ping_at is None:
                ping_at = time.monotonic() - start
            if isinstance(ev, h2.events.ConnectionTerminated):
                pass
        out = conn.data_to_send()
        if ping_at is None:
            sock.sendall(out)  # the SETTINGS acknowledgement; nothing after the first PING
    closed_at = time.monotonic() - start
    print(f"{ping_at if ping_at is not None else -1:.1f} {closed_at:.1f}")


main()
