"""An APRS-IS server stand-in for the tests: sends a "#" banner, reads the login line, answers
with a logresp line and records every line it receives as "seconds|line" (arrival time on the
monotonic clock), one connection after another.

usage: aprs_server.py PORT MODE OUTFILE
MODE: check (verified when the passcode fits the call sign, else unverified),
      other (the logresp names another call sign), short (a banner without a line feed).
"""
import socket
import sys
import time


def passcode(call):
    call = call.upper().split("-")[0]
    value = 0x73E2
    for i in range(0, len(call), 2):
        value ^= ord(call[i]) << 8
        if i + 1 < len(call):
            value ^= ord(call[i + 1])
    return value & 0x7FFF


def serve(conn, mode, out):
    conn.sendall(b"# aprsc 2.1.10" if mode == "short" else b"# aprsc 2.1.10\r\n")
    buffer = b""
    answered = False
    while True:
        data = conn.recv(4096)
        if not data:
            return
        buffer += data
        while b"\n" in buffer:
            raw, buffer = buffer.split(b"\n", 1)
            line = raw.rstrip(b"\r").decode("utf-8", "replace")
            out.write(f"{time.monotonic():.3f}|{line}\n")
            if answered:
                continue
            answered = True
            words = line.split()
            call = words[1] if len(words) > 1 else ""
            if mode == "short":
                conn.close()
                return
            if mode == "other":
                status, call = "verified", "N0OTHER"
            else:
                fits = len(words) > 3 and words[3] == str(passcode(call))
                status = "verified" if fits else "unverified"
            conn.sendall(f"# logresp {call} {status}, server T2TEST\r\n".encode())


def main():
    mode, outfile = sys.argv[1], sys.argv[2]
    out = open(outfile, "a", buffering=1)
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        try:
            serve(conn, mode, out)
        except OSError:
            pass
        conn.close()


if __name__ == "__main__":
    main()
