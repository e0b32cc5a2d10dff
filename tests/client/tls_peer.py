#!/usr/bin/env python3
"""An independent client of the service: Python's ssl module and the frames written out here.

Usage: tls_peer.py MODE PORT CAFILE [SOURCE_ADDRESS]
  session  TLS with certificate and host-name checks (localhost), greeting, D, S, K as G1/kim/pw;
           prints "OK <protocol> <login packet>"
  tls1.0 | tls1.1
           a handshake capped at that version; prints "REFUSED <reason>" or "CONNECTED"
  nocert   a session without a client certificate; "REFUSED <reason>" when the service
           ends it before the greeting, "OK" otherwise
"""
import socket
import ssl
import struct
import sys


def scramble(data, encode):
    out = bytearray()
    for i, b in enumerate(data):
        k = (i % 7) + 1
        if encode:
            b = ~b & 0xFF
            b = ((b << k) | (b >> (8 - k))) & 0xFF
        else:
            b = ((b >> k) | (b << (8 - k))) & 0xFF
            b = ~b & 0xFF
        out.append(b)
    return bytes(out)


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed by the service")
        data += chunk
    return data


def request(sock, command, payload=b""):
    body = command.encode() + payload
    sock.sendall(struct.pack("<q", len(body)) + scramble(body, True))
    return reply(sock)


def reply(sock):
    (length,) = struct.unpack("<q", read_exact(sock, 8))
    body = scramble(read_exact(sock, length), False)
    return chr(body[0]), struct.unpack("<i", body[1:5])[0], body[5:]


def connect(context, port, source):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10,
                                   source_address=(source, 0) if source else None)
    return context.wrap_socket(raw, server_hostname="localhost")


def main():
    mode, port, cafile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    source = sys.argv[4] if len(sys.argv) > 4 else None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(cafile)
    if mode in ("tls1.0", "tls1.1"):
        # The library's own floor and security level would refuse first; lower them so that the
        # refusal seen is the service's.
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = (ssl.TLSVersion.TLSv1 if mode == "tls1.0"
                                   else ssl.TLSVersion.TLSv1_1)
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        try:
            with connect(context, port, source):
                print("CONNECTED")
        except (ssl.SSLError, ConnectionError, OSError) as e:
            print("REFUSED", e)
        return
    try:
        with connect(context, port, source) as s:
            code, value, _ = reply(s)
            if code != "C":
                print("BAD greeting", code, value)
                return
            if mode == "nocert":
                code, _, _ = request(s, "D")
                print("OK" if code == "D" else "BAD")
                return
            assert request(s, "D")[0] == "D"
            code, value, text = request(s, "S", b"\x03")
            assert code == "S", text
            code, value, packet = request(s, "K", b"G1\x03kim\x03pw")
            assert code == "K", packet.decode()
            print("OK", s.version(), value, packet.decode())
    except (ssl.SSLError, ConnectionError, OSError) as e:
        if mode == "nocert":
            print("REFUSED", e)
        else:
            raise


if __name__ == "__main__":
    main()
