"""A hostile server for the tests: it never lets an exchange finish, keeping each read busy
with a little, or floods it with a line or a packet that never ends. Binds port 0 on
127.0.0.1, prints the port and serves each connection in a thread of its own until the
client leaves or SECONDS have passed.

usage: hostile_peer.py MODE [SECONDS]
MODE: irc-ping   a PING and a NOTICE every 0.2 s, never the registration reply
      xmpp-x     the stream header, then <x/> every 0.2 s instead of the features
      smtp-greet a greeting continuation line "220-" every 0.2 s, never its last line
      line-flood "a" x 64 KiB again and again, no line feed
      mqtt-huge  after CONNECT, a CONNACK head with remaining length 268,435,455, then zeros
"""
import socket
import sys
import threading
import time

XMPP_HEADER = (b"<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
               b"xmlns:stream='http://etherx.jabber.org/streams' id='h1' from='localhost' "
               b"version='1.0'>")


def trickle(conn, piece, until):
    while time.monotonic() < until:
        conn.sendall(piece)
        time.sleep(0.2)


def flood(conn, piece, until):
    while time.monotonic() < until:
        conn.sendall(piece)


def serve(conn, mode, until):
    conn.settimeout(max(0.1, until - time.monotonic()))
    try:
        if mode == "irc-ping":
            trickle(conn, b"PING :keep\r\n:srv NOTICE * :still registering\r\n", until)
        elif mode == "xmpp-x":
            conn.recv(4096)
            conn.sendall(XMPP_HEADER)
            trickle(conn, b"<x/>", until)
        elif mode == "smtp-greet":
            trickle(conn, b"220-still greeting\r\n", until)
        elif mode == "line-flood":
            flood(conn, b"a" * 65536, until)
        elif mode == "mqtt-huge":
            conn.recv(4096)
            conn.sendall(b"\x20\xff\xff\xff\x7f")
            flood(conn, b"\0" * 65536, until)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    mode = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        until = time.monotonic() + seconds
        threading.Thread(target=serve, args=(conn, mode, until), daemon=True).start()


if __name__ == "__main__":
    main()
