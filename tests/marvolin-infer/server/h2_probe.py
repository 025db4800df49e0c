#!/usr/bin/python3
"""Sends one gRPC request over plain HTTP/2 and prints every header of the response and the
number of body bytes, one per line, so that a test can check the exact frames."""
import socket
import sys

import h2.config
import h2.connection
import h2.events


def main():
    port, path, body_hex = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    extra = [tuple(h.split(":", 1)) for h in sys.argv[4:]]
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":path", path),
                          (":authority", "127.0.0.1"), ("content-type", "application/grpc"),
                          ("te", "trailers")] + extra)
    conn.send_data(1, bytes.fromhex(body_hex), end_stream=True)
    sock.sendall(conn.data_to_send())
    body, header_blocks, done = 0, 0, False
    while not done:
        data = sock.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                header_blocks += 1
                for k, v in ev.headers:
                    print(f"{k.decode()}: {v.decode()}")
            elif isinstance(ev, h2.events.DataReceived):
                body += len(ev.data)
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                done = True
        sock.sendall(conn.data_to_send())
    print(f"header blocks: {header_blocks}")
    print(f"body bytes: {body}")


main()
