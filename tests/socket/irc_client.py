"""A second IRC client for the tests: registers under a nickname, joins channels (a channel
written "#name:key" with its key), writes "ready" once every join is confirmed, then records
every PRIVMSG it receives as "sender|target|text", one line each, until it is stopped.

usage: irc_client.py PORT NICK CHANNELS OUTFILE [SERVER_PASSWORD]
"""
import socket
import sys


def main():
    port, nick, channels, outfile = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    password = sys.argv[5] if len(sys.argv) > 5 else ""
    wanted = [c for c in channels.split(",") if c]
    out = open(outfile, "a", buffering=1)
    sock = socket.create_connection(("127.0.0.1", port))
    first = f"PASS {password}\r\n" if password else ""
    sock.sendall(f"{first}NICK {nick}\r\nUSER {nick} 0 * :receiver\r\n".encode())
    pending = set()
    buffer = b""
    while True:
        data = sock.recv(4096)
        if not data:
            return
        buffer += data
        while b"\n" in buffer:
            raw, buffer = buffer.split(b"\n", 1)
            line = raw.rstrip(b"\r").decode("utf-8", "replace")
            prefix = ""
            if line.startswith(":"):
                prefix, _, line = line[1:].partition(" ")
            head, _, trailing = line.partition(" :")
            words = head.split()
            if not words:
                continue
            command, params = words[0], words[1:]
            if command == "PING":
                sock.sendall(f"PONG :{trailing}\r\n".encode())
            elif command == "001":
                for channel in wanted:
                    name, _, key = channel.partition(":")
                    pending.add(name)
                    sock.sendall(f"JOIN {name} {key}\r\n".encode() if key else
                                 f"JOIN {name}\r\n".encode())
                if not pending:
                    out.write("ready\n")
            elif command == "366" and len(params) > 1 and params[1] in pending:
                pending.discard(params[1])
                if not pending:
                    out.write("ready\n")
            elif command == "PRIVMSG" and params:
                sender = prefix.split("!", 1)[0]
                out.write(f"{sender}|{params[0]}|{trailing}\n")


if __name__ == "__main__":
    main()
