"""An SMSC stand-in for the tests, written from SMPP 3.4: takes bind_transmitter, submit_sm,
unbind and enquire_link_resp, decodes each field, reassembles concatenated messages by their
user data headers and records everything as JSON lines.

usage: smpp_smsc.py PORT MODE OUTFILE
MODE: ok, fail_first (submit_sm to the first number answered 0x0000000B), enquire (an
      enquire_link sent while the first submit_sm is outstanding).
"""
import json
import socket
import struct
import sys

# GSM 03.38 default alphabet (code order) and extension table.
GSM = ("@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞ\x1bÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
       "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà")
GSM_EXT = {0x14: "^", 0x28: "{", 0x29: "}", 0x2F: "\\", 0x3C: "[", 0x3D: "~", 0x3E: "]",
           0x40: "|", 0x65: "€"}
assert len(GSM) == 128


def gsm_decode(data):
    out, i = [], 0
    while i < len(data):
        if data[i] == 0x1B:
            out.append(GSM_EXT.get(data[i + 1], "?"))
            i += 2
        else:
            out.append(GSM[data[i]])
            i += 1
    return "".join(out)


def cstring(body, at):
    end = body.index(b"\0", at)
    return body[at:end].decode("latin-1"), end + 1


def pdu(command, status, seq, body=b""):
    return struct.pack(">IIII", 16 + len(body), command, status, seq) + body


def serve(conn, mode, out):
    buffer = b""
    pending = {}  # (dest, ref) -> {index: bytes}
    first_dest = None
    enquired = False
    while True:
        data = conn.recv(4096)
        if not data:
            return
        buffer += data
        while len(buffer) >= 16:
            length, command, status, seq = struct.unpack(">IIII", buffer[:16])
            if len(buffer) < length:
                break
            body, buffer = buffer[16:length], buffer[length:]
            if command == 0x00000002:
                system_id, at = cstring(body, 0)
                password, at = cstring(body, at)
                system_type, at = cstring(body, at)
                version, ton, npi = body[at], body[at + 1], body[at + 2]
                address_range, at = cstring(body, at + 3)
                out.write(json.dumps({"pdu": "bind_transmitter", "seq": seq,
                                      "system_id": system_id, "password": password,
                                      "system_type": system_type, "interface_version": version,
                                      "addr_ton": ton, "addr_npi": npi,
                                      "address_range": address_range,
                                      "rest": len(body) - at}) + "\n")
                conn.sendall(pdu(0x80000002, 0, seq, b"smsc\0"))
            elif command == 0x00000004:
                service_type, at = cstring(body, 0)
                src_ton, src_npi = body[at], body[at + 1]
                source, at = cstring(body, at + 2)
                dst_ton, dst_npi = body[at], body[at + 1]
                dest, at = cstring(body, at + 2)
                esm, protocol, priority = body[at], body[at + 1], body[at + 2]
                schedule, at = cstring(body, at + 3)
                validity, at = cstring(body, at)
                registered, replace, coding, default_id, sm_length = body[at:at + 5]
                message = body[at + 5:at + 5 + sm_length]
                record = {"pdu": "submit_sm", "seq": seq, "service_type": service_type,
                          "source_ton": src_ton, "source_npi": src_npi, "source": source,
                          "dest_ton": dst_ton, "dest_npi": dst_npi, "dest": dest, "esm_class": esm,
                          "protocol_id": protocol, "priority": priority, "schedule": schedule,
                          "validity": validity, "registered_delivery": registered,
                          "replace": replace, "data_coding": coding, "default_msg_id": default_id,
                          "sm_length": sm_length, "rest": len(body) - (at + 5 + sm_length)}
                if esm & 0x40:
                    udhl = message[0]
                    ref, total, index = message[3], message[4], message[5]
                    record.update({"udh": list(message[:udhl + 1]), "payload": len(message) - 6})
                    parts = pending.setdefault((dest, ref), {})
                    parts[index] = message[udhl + 1:]
                    whole = (b"".join(parts[i] for i in range(1, total + 1))
                             if len(parts) == total else None)
                else:
                    total, whole = 1, message
                out.write(json.dumps(record) + "\n")
                if whole is not None:
                    text = gsm_decode(whole) if coding == 0 else whole.decode("utf-16-be")
                    out.write(json.dumps({"message": dest, "text": text, "parts": total}) + "\n")
                if first_dest is None:
                    first_dest = dest
                if mode == "enquire" and not enquired:
                    enquired = True
                    conn.sendall(pdu(0x00000015, 0, 77))
                refused = mode == "fail_first" and dest == first_dest
                conn.sendall(pdu(0x80000004, 0x0B if refused else 0, seq, b"" if refused else b"id\0"))
            elif command == 0x80000015:
                out.write(json.dumps({"pdu": "enquire_link_resp", "seq": seq}) + "\n")
            elif command == 0x00000006:
                out.write(json.dumps({"pdu": "unbind", "seq": seq}) + "\n")
                conn.sendall(pdu(0x80000006, 0, seq))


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
