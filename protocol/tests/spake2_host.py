#!/usr/bin/python3
"""An independent host side (B) of the key exchange, for the viewer's interoperability test.

Usage: spake2_host.py PORT SECRET HOST_ID REPLY_HEX

Connects to 127.0.0.1:PORT, runs SPAKE2 as side B, derives both directions' keys with HKDF-SHA256,
sends REPLY_HEX as its first encrypted frame (counter 0), then reads the viewer's first encrypted
frame and prints "opened <plaintext hex>" or "failed".
"""
import socket
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from spake2 import SPAKE2_B


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise EOFError("stream ended")
        data += piece
    return data


def read_frame(sock):
    (length,) = struct.unpack("<I", read_exact(sock, 4))
    return read_exact(sock, length)


def write_frame(sock, body):
    sock.sendall(struct.pack("<I", len(body)) + body)


def nonce(counter):
    return b"\0" * 4 + struct.pack(">Q", counter)


def derive(key, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(key)


def main():
    port, secret, host_id, reply_hex = sys.argv[1:5]
    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
    side = SPAKE2_B(secret.encode(), idA=b"varnholt-viewer", idB=b"varnholt-host:" + host_id.encode())
    write_frame(sock, side.start())
    key = side.finish(read_frame(sock))
    to_host = ChaCha20Poly1305(derive(key, b"varnholt viewer->host"))
    to_viewer = ChaCha20Poly1305(derive(key, b"varnholt host->viewer"))
    write_frame(sock, to_viewer.encrypt(nonce(0), bytes.fromhex(reply_hex), b""))
    frame = read_frame(sock)
    try:
        print("opened", to_host.decrypt(nonce(0), frame, b"").hex())
    except InvalidTag:
        print("failed")
    sock.close()


if __name__ == "__main__":
    main()
