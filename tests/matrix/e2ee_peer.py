#!/usr/bin/python3
"""The independent side of the Matrix end-to-end encryption tests.

Each command reads and writes files in the directory the test gives, so that the test can
compare what python3-olm, python3-canonicaljson and python3-cryptography make of our bytes.
"""
import base64
import hashlib
import json
import sys

PICKLE_KEY = "tidewing-test"


def b64(data):
    return base64.b64encode(data).decode().rstrip("=")


def unb64(text, urlsafe=False):
    text = text + "=" * (-len(text) % 4)
    return base64.urlsafe_b64decode(text) if urlsafe else base64.b64decode(text)


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)


def canonical(src, dst):
    """One JSON value per line in; the hex of its canonical bytes per line out."""
    import canonicaljson
    with open(src, encoding="utf-8") as f, open(dst, "w") as out:
        for line in f:
            out.write(canonicaljson.encode_canonical_json(json.loads(line)).hex() + "\n")


def vault_key(password, salt):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt.encode(),
                info=b"v1").derive(password.encode())


def vault_open(password, salt, store_key, src, dst):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    record = read_json(src)
    assert sorted(record) == ["c", "n", "sealed"] and record["sealed"] == 1, record
    nonce = base64.b64decode(record["n"], validate=True)
    assert len(nonce) == 12
    plain = AESGCM(vault_key(password, salt)).decrypt(
        nonce, base64.b64decode(record["c"], validate=True), store_key.encode())
    write_json(dst, json.loads(plain))


def vault_seal(password, salt, store_key, src, dst):
    import os
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    nonce = os.urandom(12)
    plain = json.dumps(read_json(src), separators=(",", ":")).encode()
    sealed = AESGCM(vault_key(password, salt)).encrypt(nonce, plain, store_key.encode())
    write_json(dst, {"sealed": 1, "n": base64.b64encode(nonce).decode(),
                     "c": base64.b64encode(sealed).decode()})


def canonical_bytes(obj):
    import canonicaljson
    obj = dict(obj)
    obj.pop("signatures", None)
    obj.pop("unsigned", None)
    return canonicaljson.encode_canonical_json(obj)


def verify_upload(src, user, device):
    """Checks the signatures of a /keys/upload body with olm.ed25519_verify."""
    import olm
    body = read_json(src)
    assert "one_time_keys" not in body, body
    keys = body["device_keys"]
    ed = keys["keys"]["ed25519:" + device]
    olm.ed25519_verify(ed, canonical_bytes(keys), keys["signatures"][user]["ed25519:" + device])
    (key_id, fallback), = body["fallback_keys"].items()
    assert key_id.startswith("signed_curve25519:"), key_id
    assert sorted(fallback) == ["key", "signatures"], fallback
    olm.ed25519_verify(ed, canonical_bytes(fallback),
                       fallback["signatures"][user]["ed25519:" + device])
    print("ok")


def make_device(user, device, dst, count="1"):
    """A recipient device: its signed device keys and `count` signed one-time keys, and its
    pickle."""
    import olm
    account = olm.Account()
    account.generate_one_time_keys(int(count))
    claim = {}
    for key_id, key in sorted(account.one_time_keys["curve25519"].items()):
        signed = {"key": key}
        signed["signatures"] = {user: {"ed25519:" + device:
                                       account.sign(canonical_bytes(signed))}}
        claim["signed_curve25519:" + key_id] = signed
    keys = {"user_id": user, "device_id": device,
            "algorithms": ["m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"],
            "keys": {"curve25519:" + device: account.identity_keys["curve25519"],
                     "ed25519:" + device: account.identity_keys["ed25519"]}}
    keys["signatures"] = {user: {"ed25519:" + device: account.sign(canonical_bytes(keys))}}
    write_json(dst, {"device_keys": keys,
                     "curve25519": account.identity_keys["curve25519"],
                     "ed25519": account.identity_keys["ed25519"],
                     "claim": {"one_time_keys": {user: {device: claim}}},
                     "pickle": account.pickle(PICKLE_KEY).decode()})


def make_cross_signed(user, dst):
    """A /keys/query answer for a user with olm.PkSigning master and self-signing keys and two
    devices of olm.Account: SIGNED carries the self-signing signature, LOOSE does not."""
    import olm
    master = olm.PkSigning(olm.PkSigning.generate_seed())
    ssk = olm.PkSigning(olm.PkSigning.generate_seed())

    def key_object(usage, key):
        return {"user_id": user, "usage": [usage], "keys": {"ed25519:" + key: key}}

    master_obj = key_object("master", master.public_key)
    ssk_obj = key_object("self_signing", ssk.public_key)
    ssk_obj["signatures"] = {user: {"ed25519:" + master.public_key:
                                    master.sign(canonical_bytes(ssk_obj))}}
    devices = {}
    for device in ("SIGNED", "LOOSE"):
        account = olm.Account()
        keys = {"user_id": user, "device_id": device,
                "algorithms": ["m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"],
                "keys": {"curve25519:" + device: account.identity_keys["curve25519"],
                         "ed25519:" + device: account.identity_keys["ed25519"]}}
        signatures = {"ed25519:" + device: account.sign(canonical_bytes(keys))}
        if device == "SIGNED":
            signatures["ed25519:" + ssk.public_key] = ssk.sign(canonical_bytes(keys))
        keys["signatures"] = {user: signatures}
        keys["unsigned"] = {"device_display_name": device.lower()}
        devices[device] = keys
    write_json(dst, {"device_keys": {user: devices}, "master_keys": {user: master_obj},
                     "self_signing_keys": {user: ssk_obj}})


def olm_decrypt(device_file, sender_key, body_file, dst):
    """Opens a pre-key message on the recipient's account; writes the plaintext."""
    import olm
    account = olm.Account.from_pickle(read_json(device_file)["pickle"].encode(), PICKLE_KEY)
    with open(body_file) as f:
        message = olm.OlmPreKeyMessage(f.read().strip())
    session = olm.InboundSession(account, message, sender_key)
    with open(dst, "w", encoding="utf-8") as out:
        out.write(session.decrypt(message))


def megolm_decrypt(session_key, src, dst):
    """Opens each Megolm message (one per line) with the exported key; writes
    [[index, plaintext], ...]. The session checks the MAC and the signature."""
    import olm
    with open(session_key) as f:
        inbound = olm.InboundGroupSession(f.read().strip())
    out = []
    with open(src) as f:
        for line in f:
            plain, index = inbound.decrypt(line.strip())
            out.append([index, plain])
    write_json(dst, {"first_known_index": inbound.first_known_index, "id": inbound.id,
                     "messages": out})


def attachment_decrypt(file_info, src, dst):
    """Opens an encrypted attachment with AES-CTR from the JWK and "iv"; checks "hashes"."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    info = read_json(file_info)
    jwk = info["key"]
    assert jwk["kty"] == "oct" and jwk["alg"] == "A256CTR" and jwk["ext"] is True, jwk
    assert jwk["key_ops"] == ["encrypt", "decrypt"], jwk
    with open(src, "rb") as f:
        ciphertext = f.read()
    assert b64(hashlib.sha256(ciphertext).digest()) == info["hashes"]["sha256"], "hash"
    decryptor = Cipher(algorithms.AES(unb64(jwk["k"], urlsafe=True)),
                       modes.CTR(unb64(info["iv"]))).decryptor()
    with open(dst, "wb") as out:
        out.write(decryptor.update(ciphertext) + decryptor.finalize())


class SasPeer:
    """A second device of the same user verifying ours with olm.sas.Sas. `on_sent` takes one
    event we sent ({"type", "to_user", "to_device", "content"}) and gives the events it answers
    with and notes for the test. With mode "bad-mac" its MAC of its device key is changed in one
    character; with mode "silent" it sends its request and answers nothing after it.
    `our_ed25519` gives our device's Ed25519 key when our MAC is to be checked."""

    def __init__(self, user, device, our_device, our_ed25519, timestamp, mode):
        import olm
        import olm.sas
        self.user, self.device, self.our_device, self.mode = user, device, our_device, mode
        self.our_ed25519 = our_ed25519
        self.timestamp = int(timestamp)
        self.account = olm.Account()
        keys = {"user_id": user, "device_id": device,
                "algorithms": ["m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"],
                "keys": {"curve25519:" + device: self.account.identity_keys["curve25519"],
                         "ed25519:" + device: self.account.identity_keys["ed25519"]}}
        keys["signatures"] = {user: {"ed25519:" + device: self.account.sign(
            canonical_bytes(keys))}}
        self.keys = keys
        self.txn = "peer-txn-1"
        self.sas = olm.sas.Sas()
        self.start = {"from_device": device, "method": "m.sas.v1", "transaction_id": self.txn,
                      "key_agreement_protocols": ["curve25519-hkdf-sha256"],
                      "hashes": ["sha256"],
                      "message_authentication_codes": ["hkdf-hmac-sha256.v2"],
                      "short_authentication_string": ["decimal", "emoji"]}
        self.commitment = None

    def event(self, kind, content):
        return {"type": "m.key.verification." + kind, "sender": self.user, "content": content}

    def request(self):
        return self.event("request", {"from_device": self.device, "methods": ["m.sas.v1"],
                                      "timestamp": self.timestamp, "transaction_id": self.txn})

    def on_sent(self, sent):
        import canonicaljson
        user, device, our_device, txn, sas = (self.user, self.device, self.our_device,
                                              self.txn, self.sas)
        assert sent["to_user"] == user and sent["to_device"] == device, sent
        kind = sent["type"].rsplit(".", 1)[1]
        content = sent["content"]
        assert content["transaction_id"] == txn, content
        if kind == "cancel":
            return [], {"cancel": [content["code"], content["reason"]]}
        if self.mode == "silent":
            return [], {"ignored": kind}
        if kind == "ready":
            assert content["methods"] == ["m.sas.v1"] and content["from_device"] == our_device
            return [self.event("start", self.start)], {}
        if kind == "accept":
            assert content["short_authentication_string"] == ["decimal"], content
            assert content["message_authentication_code"] == "hkdf-hmac-sha256.v2", content
            self.commitment = content["commitment"]
            return [self.event("key", {"transaction_id": txn, "key": sas.pubkey})], {}
        if kind == "key":
            commitment = b64(hashlib.sha256(
                (content["key"]).encode() +
                canonicaljson.encode_canonical_json(self.start)).digest())
            assert commitment == self.commitment, "commitment"
            sas.set_their_pubkey(content["key"])
            info = "MATRIX_KEY_VERIFICATION_SAS|%s|%s|%s|%s|%s|%s|%s" % (
                user, device, sas.pubkey, user, our_device, content["key"], txn)
            data = sas.generate_bytes(info, 5)
            n = int.from_bytes(data, "big")
            numbers = [(n >> 27 & 0x1FFF) + 1000, (n >> 14 & 0x1FFF) + 1000,
                       (n >> 1 & 0x1FFF) + 1000]
            return [], {"numbers": numbers}
        if kind == "mac":
            base = "MATRIX_KEY_VERIFICATION_MAC" + user + our_device + user + device + txn
            key_id = "ed25519:" + our_device
            assert list(content["mac"]) == [key_id], content
            assert content["mac"][key_id] == sas.calculate_mac_fixed_base64(
                self.our_ed25519(), base + key_id), "device key MAC"
            assert content["keys"] == sas.calculate_mac_fixed_base64(
                key_id, base + "KEY_IDS"), "KEY_IDS MAC"
            mine = "MATRIX_KEY_VERIFICATION_MAC" + user + device + user + our_device + txn
            own_id = "ed25519:" + device
            mac = sas.calculate_mac_fixed_base64(self.account.identity_keys["ed25519"],
                                                 mine + own_id)
            if self.mode == "bad-mac":
                mac = ("A" if mac[0] != "A" else "B") + mac[1:]
            return [self.event("mac", {"transaction_id": txn, "mac": {own_id: mac},
                                       "keys": sas.calculate_mac_fixed_base64(
                                           own_id, mine + "KEY_IDS")})], {"our_mac": "ok"}
        if kind == "done":
            return [self.event("done", {"transaction_id": txn})], {"done": True}
        return [], {"unexpected": kind}


def sas_peer(user, device, our_device, our_ed25519, timestamp, mode):
    """The SasPeer over stdin and stdout, one JSON line per event each way: it writes its
    device keys and its request, then reads each event we send and answers with a line
    {"events": [...], "notes": {...}}."""
    peer = SasPeer(user, device, our_device, lambda: our_ed25519, timestamp, mode)

    def answer(events, notes):
        print(json.dumps({"events": events, "notes": notes}), flush=True)

    print(json.dumps({"device_keys": {user: {device: peer.keys}}}), flush=True)
    answer([peer.request()], {})
    while True:
        line = sys.stdin.readline()
        if not line:
            return
        answer(*peer.on_sent(json.loads(line)))


def sas_homeserver_peer(port, ca_file, user, device, our_device, mode, notes_file):
    """The SasPeer as a device of the loopback homeserver stand-in, through its control
    interface: it publishes its device keys, sends its request to our device, then reads the
    to-device events our device sends it and sends its answers, until the verification is
    done or cancelled. Its notes (and "finished") go to `notes_file` after every event."""
    import os
    import ssl
    import time
    import urllib.request
    context = ssl.create_default_context(cafile=ca_file)

    def control(path, body):
        request = urllib.request.Request(
            "https://127.0.0.1:%s/_control/%s" % (port, path), data=json.dumps(body).encode(),
            headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, context=context, timeout=30) as answer:
            return json.loads(answer.read())

    def our_ed25519():
        with urllib.request.urlopen("https://127.0.0.1:%s/_control/state" % port,
                                    context=context, timeout=30) as answer:
            state = json.loads(answer.read())
        return state["device_keys"][user][our_device]["keys"]["ed25519:" + our_device]

    notes = {}

    def write_notes():
        with open(notes_file + ".tmp", "w") as f:
            json.dump(notes, f)
        os.replace(notes_file + ".tmp", notes_file)

    def send(events):
        for e in events:
            control("to_device", {"sender": user, "type": e["type"],
                                  "messages": {user: {our_device: e["content"]}}})

    peer = SasPeer(user, device, our_device, our_ed25519, int(time.time() * 1000), mode)
    control("device", {"user_id": user, "device_id": device, "device_keys": peer.keys})
    send([peer.request()])
    write_notes()
    after = 0
    finished = False
    while not finished:
        answer = control("inbox", {"user_id": user, "device_id": device, "after": after,
                                   "timeout": 1000})
        after = answer["last"]
        for e in answer["events"]:
            sent = {"type": e["type"], "to_user": user, "to_device": device,
                    "content": e["content"]}
            notes.setdefault("received", []).append(e["type"])
            events, new_notes = peer.on_sent(sent)
            notes.update(new_notes)
            send(events)
            finished = finished or "cancel" in new_notes or "done" in new_notes
        notes["finished"] = finished
        write_notes()


COMMANDS = {
    "canonical": canonical,
    "vault-open": vault_open,
    "vault-seal": vault_seal,
    "verify-upload": verify_upload,
    "make-device": make_device,
    "make-cross-signed": make_cross_signed,
    "olm-decrypt": olm_decrypt,
    "megolm-decrypt": megolm_decrypt,
    "attachment-decrypt": attachment_decrypt,
    "sas-peer": sas_peer,
    "sas-homeserver-peer": sas_homeserver_peer,
}

if __name__ == "__main__":
    # argv: the file that receives a traceback, the command, its arguments.
    try:
        COMMANDS[sys.argv[2]](*sys.argv[3:])
    except BaseException:
        import traceback
        with open(sys.argv[1], "w") as f:
            f.write(traceback.format_exc())
        sys.exit(1)
