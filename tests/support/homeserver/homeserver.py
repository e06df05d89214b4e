"""A loopback Matrix homeserver for the tests, written from the client-server API.

It keeps accounts with passwords, access tokens and devices, open or closed registration
(with the m.login.dummy stage), rooms with ids, aliases, members and an encryption state,
account data per user (m.direct among it), a media repository, the device keys, fallback
keys and one-time keys of each device (/keys/upload, /keys/query, /keys/claim), the to-device
messages (/sendToDevice, delivered to the recipient devices by /sync long-polls with
next_batch tokens), and the events of each room
stored per transaction id (a repeated transaction id stores nothing new). It serves
/.well-known/matrix/client, /_matrix/client/versions and /_matrix/identity/v2 as configured.

Every client-API path is served under both /_matrix/client/r0 and /_matrix/client/v3 (the
media repository under /_matrix/media/r0 and /v3).

The control interface lives under /_control/ on the same port and is not recorded:
  POST /_control/reset      {"registration": bool, "server_name": text}: forgets everything
  POST /_control/config     {"well_known": object|null|"404"|status, "versions_status": n,
                             "identity_status": n, "registration": bool}
  POST /_control/account    {"user": localpart, "password": text, "token": text,
                             "device_id": text}: adds an account (and a token when given)
  POST /_control/room       {"room_id": text, "alias": text, "members": [user ids],
                             "encrypted": bool}: adds a room
  POST /_control/account_data {"user_id": text, "type": text, "content": object}
  POST /_control/device     {"user_id": text, "device_id": text, "device_keys": object,
                             "one_time_keys": {key id: signed key}}: a device of another client
  POST /_control/cross_signing {"user_id": text, "master_keys": object,
                             "self_signing_keys": object}: the user's cross-signing keys as
                             /keys/query answers them (a key left out is not answered)
  POST /_control/leave      {"room_id": text, "user_id": text}: the user leaves the room
  POST /_control/inject     {"method": text, "path": regex, "status": n, "body": json,
                             "raw": text, "times": n}: the next `times` requests whose method
                             and path (without the query) match are answered so instead;
                             with "drop": true the connection is closed without an answer
  POST /_control/to_device  {"sender": user id, "type": text, "messages": {user: {device:
                             content}}}: to-device events from another client, for /sync
  POST /_control/inbox      {"user_id": text, "device_id": text, "after": n, "timeout": ms}:
                             the to-device events of that device numbered above `after`
                             (waiting up to `timeout` for one), {"events": [...], "last": n}
  GET  /_control/requests   every recorded request, oldest first (with its arrival "time")
  GET  /_control/state      rooms with their events, account data, uploads

Usage: homeserver.py PORT_FILE CERT KEY   (CERT "-" serves plain HTTP)
"""

import base64
import json
import os
import re
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
# Wakes the /sync and inbox long-polls when a to-device event arrives.
ARRIVED = threading.Condition(LOCK)
STATE = {}
REQUESTS = []
INJECTED = []
CONFIG = {}


def reset(options=None):
    options = options or {}
    STATE.clear()
    STATE.update(
        server_name=options.get("server_name", "hs.test"),
        accounts={},  # user id -> {"password": text}
        tokens={},  # token -> {"user_id": text, "device_id": text}
        rooms={},  # room id -> {"aliases": [], "members": [], "invited": [], "encrypted": bool,
        #                       "events": [], "txns": {(token, txn): event id}, "name": text}
        aliases={},  # alias -> room id
        account_data={},  # user id -> {type: content}
        media={},  # media id -> {"type": text, "size": n, "filename": text}
        device_keys={},  # user id -> device id -> signed device keys
        fallback_keys={},  # user id -> device id -> {key id: signed key}
        one_time_keys={},  # user id -> device id -> {key id: signed key}, claimed once
        cross_signing={},  # "master_keys" / "self_signing_keys" -> user id -> key object
        to_device=[],  # {"type", "txn", "sender", "messages"} per /sendToDevice
        counter=[0],
    )
    REQUESTS.clear()
    INJECTED.clear()
    CONFIG.clear()
    CONFIG.update(
        well_known="404",
        versions_status=200,
        identity_status=200,
        registration=options.get("registration", True),
    )


def next_id(prefix):
    STATE["counter"][0] += 1
    return "%s%d" % (prefix, STATE["counter"][0])


def matrix_error(status, errcode, error=""):
    return status, {"errcode": errcode, "error": error or errcode}


def user_id_of(local):
    return "@%s:%s" % (local, STATE["server_name"])


def new_login(user_id, device_id=None):
    token = "tok_" + uuid.uuid4().hex
    device = device_id or ("DEV" + uuid.uuid4().hex[:8].upper())
    STATE["tokens"][token] = {"user_id": user_id, "device_id": device}
    return {"user_id": user_id, "access_token": token, "device_id": device,
            "home_server": STATE["server_name"]}


def find_room(text):
    if text.startswith("#"):
        return STATE["aliases"].get(text)
    if text in STATE["rooms"]:
        return text
    if ":" not in text:
        for room_id in STATE["rooms"]:
            if room_id.split(":", 1)[0] == text:
                return room_id
    return None


def add_room(room_id=None, alias=None, members=(), encrypted=False, name=None):
    room_id = room_id or "!%s:%s" % (next_id("room"), STATE["server_name"])
    STATE["rooms"][room_id] = {"aliases": [], "members": list(members), "invited": [],
                               "encrypted": bool(encrypted), "events": [], "txns": {},
                               "name": name}
    if alias:
        STATE["aliases"][alias] = room_id
        STATE["rooms"][room_id]["aliases"].append(alias)
    return room_id


def deliver_to_device(sender, kind, messages):
    """Queues the to-device events of one send in the recipients' inboxes; "*" stands for
    every device of the user known by its keys."""
    inboxes = STATE.setdefault("inboxes", {})  # (user, device) -> [{"seq", "type", ...}]
    for user, devices in messages.items():
        if not isinstance(devices, dict):
            continue
        for device, content in devices.items():
            targets = (list(STATE["device_keys"].get(user, {})) if device == "*"
                       else [device])
            for target in targets:
                seq = STATE.setdefault("to_device_seq", [0])
                seq[0] += 1
                inboxes.setdefault((user, target), []).append(
                    {"seq": seq[0], "type": kind, "sender": sender, "content": content})
    ARRIVED.notify_all()


def inbox_after(user, device, after, timeout_ms):
    """The inbox events numbered above `after`, waiting up to `timeout_ms` for one."""
    def pending():
        return [e for e in STATE.get("inboxes", {}).get((user, device), []) if e["seq"] > after]
    events = pending()
    if not events and timeout_ms > 0:
        ARRIVED.wait_for(lambda: bool(pending()), timeout_ms / 1000.0)
        events = pending()
    return events


def since_number(token):
    m = re.match(r"^s(\d+)$", token or "")
    return int(m.group(1)) if m else None


class Api:
    """One client-API request: `route` returns (status, JSON body)."""

    def __init__(self, method, path, query, body, token):
        self.method, self.path, self.query, self.body, self.token = (
            method, path, query, body, token)

    def json_body(self):
        try:
            return json.loads(self.body.decode("utf-8") or "null")
        except ValueError:
            return None

    def login(self):
        return STATE["tokens"].get(self.token) if self.token else None

    def route(self):
        path = self.path
        if path == "/.well-known/matrix/client" and self.method == "GET":
            known = CONFIG["well_known"]
            if known == "404" or known is None:
                return matrix_error(404, "M_NOT_FOUND")
            if isinstance(known, int):
                return known, {}
            return 200, known
        if path == "/_matrix/client/versions" and self.method == "GET":
            return CONFIG["versions_status"], {"versions": ["r0.6.1", "v1.1", "v1.6"]}
        if path == "/_matrix/identity/v2" and self.method == "GET":
            return CONFIG["identity_status"], {}
        m = re.match(r"^/_matrix/media/(r0|v3)/upload$", path)
        if m and self.method == "POST":
            if not self.login():
                return matrix_error(401, "M_MISSING_TOKEN")
            media_id = next_id("media")
            STATE["media"][media_id] = {"size": len(self.body),
                                        "filename": self.query.get("filename"),
                                        "type": self.content_type}
            return 200, {"content_uri": "mxc://%s/%s" % (STATE["server_name"], media_id)}
        m = re.match(r"^/_matrix/client/(r0|v3)(/.*)$", path)
        if not m:
            return matrix_error(404, "M_UNRECOGNIZED")
        return self.client(m.group(2))

    def client(self, path):
        method = self.method
        if path == "/login" and method == "POST":
            return self.do_login()
        if path == "/register" and method == "POST":
            return self.do_register()
        login = self.login()
        if login is None:
            return matrix_error(401, "M_UNKNOWN_TOKEN" if self.token else "M_MISSING_TOKEN")
        me = login["user_id"]
        if path == "/account/whoami" and method == "GET":
            return 200, {"user_id": me, "device_id": login["device_id"]}
        if path == "/logout" and method == "POST":
            STATE["tokens"].pop(self.token, None)
            return 200, {}
        if path == "/joined_rooms" and method == "GET":
            return 200, {"joined_rooms": [r for r, room in STATE["rooms"].items()
                                          if me in room["members"]]}
        m = re.match(r"^/join/([^/]+)$", path)
        if m and method == "POST":
            room_id = find_room(urllib.parse.unquote(m.group(1)))
            if room_id is None:
                return matrix_error(404, "M_NOT_FOUND", "No known servers")
            room = STATE["rooms"][room_id]
            if me not in room["members"]:
                room["members"].append(me)
            return 200, {"room_id": room_id}
        if path == "/createRoom" and method == "POST":
            return self.create_room(me)
        m = re.match(r"^/directory/room/([^/]+)$", path)
        if m and method == "GET":
            room_id = STATE["aliases"].get(urllib.parse.unquote(m.group(1)))
            if room_id is None:
                return matrix_error(404, "M_NOT_FOUND")
            return 200, {"room_id": room_id, "servers": [STATE["server_name"]]}
        m = re.match(r"^/user/([^/]+)/account_data/([^/]+)$", path)
        if m:
            user = urllib.parse.unquote(m.group(1))
            kind = urllib.parse.unquote(m.group(2))
            if user != me:
                return matrix_error(403, "M_FORBIDDEN")
            data = STATE["account_data"].setdefault(me, {})
            if method == "GET":
                if kind not in data:
                    return matrix_error(404, "M_NOT_FOUND")
                return 200, data[kind]
            if method == "PUT":
                content = self.json_body()
                if not isinstance(content, dict):
                    return matrix_error(400, "M_NOT_JSON")
                data[kind] = content
                return 200, {}
        if path == "/keys/upload" and method == "POST":
            return self.keys_upload(login)
        if path == "/keys/query" and method == "POST":
            return self.keys_query()
        if path == "/keys/claim" and method == "POST":
            return self.keys_claim()
        m = re.match(r"^/sendToDevice/([^/]+)/([^/]+)$", path)
        if m and method == "PUT":
            body = self.json_body()
            if not isinstance(body, dict) or not isinstance(body.get("messages"), dict):
                return matrix_error(400, "M_NOT_JSON")
            STATE["to_device"].append({"type": urllib.parse.unquote(m.group(1)),
                                       "txn": urllib.parse.unquote(m.group(2)),
                                       "sender": me, "messages": body["messages"]})
            deliver_to_device(me, urllib.parse.unquote(m.group(1)), body["messages"])
            return 200, {}
        if path == "/sync" and method == "GET":
            return self.sync(login)
        m = re.match(r"^/rooms/([^/]+)/(.*)$", path)
        if m:
            room_id = urllib.parse.unquote(m.group(1))
            room = STATE["rooms"].get(room_id)
            if room is None or me not in room["members"]:
                return matrix_error(403, "M_FORBIDDEN", "not in the room")
            return self.room_call(room_id, room, m.group(2))
        return matrix_error(404, "M_UNRECOGNIZED")

    def do_login(self):
        body = self.json_body()
        if not isinstance(body, dict) or body.get("type") != "m.login.password":
            return matrix_error(400, "M_UNKNOWN")
        identifier = body.get("identifier")
        if isinstance(identifier, dict):
            if identifier.get("type") != "m.id.user":
                return matrix_error(400, "M_UNKNOWN")
            user = identifier.get("user")
        else:
            user = body.get("user")
        if not isinstance(user, str):
            return matrix_error(400, "M_MISSING_PARAM")
        user_id = user if user.startswith("@") else user_id_of(user)
        account = STATE["accounts"].get(user_id)
        if account is None or account["password"] != body.get("password"):
            return matrix_error(403, "M_FORBIDDEN", "Invalid username or password")
        return 200, new_login(user_id, body.get("device_id"))

    def do_register(self):
        if not CONFIG["registration"]:
            return matrix_error(403, "M_FORBIDDEN", "Registration has been disabled")
        if self.query.get("kind", "user") != "user":
            return matrix_error(400, "M_UNKNOWN")
        body = self.json_body()
        if not isinstance(body, dict):
            return matrix_error(400, "M_NOT_JSON")
        auth = body.get("auth")
        if not isinstance(auth, dict) or auth.get("type") != "m.login.dummy":
            return 401, {"flows": [{"stages": ["m.login.dummy"]}], "params": {},
                         "session": uuid.uuid4().hex}
        local = body.get("username") or ("user" + uuid.uuid4().hex[:8])
        user_id = user_id_of(local)
        if user_id in STATE["accounts"]:
            return matrix_error(400, "M_USER_IN_USE", "User ID already taken.")
        STATE["accounts"][user_id] = {"password": body.get("password")}
        return 200, new_login(user_id, body.get("device_id"))

    def keys_upload(self, login):
        body = self.json_body()
        if not isinstance(body, dict):
            return matrix_error(400, "M_NOT_JSON")
        me, device = login["user_id"], login["device_id"]
        keys = body.get("device_keys")
        if keys is not None:
            if keys.get("user_id") != me or keys.get("device_id") != device:
                return matrix_error(400, "M_INVALID_PARAM", "device keys of another device")
            STATE["device_keys"].setdefault(me, {})[device] = keys
        if isinstance(body.get("fallback_keys"), dict):
            STATE["fallback_keys"].setdefault(me, {})[device] = body["fallback_keys"]
        if isinstance(body.get("one_time_keys"), dict):
            STATE["one_time_keys"].setdefault(me, {}).setdefault(device, {}).update(
                body["one_time_keys"])
        count = len(STATE["one_time_keys"].get(me, {}).get(device, {}))
        return 200, {"one_time_key_counts": {"signed_curve25519": count}}

    def keys_query(self):
        body = self.json_body()
        if not isinstance(body, dict) or not isinstance(body.get("device_keys"), dict):
            return matrix_error(400, "M_NOT_JSON")
        answer = {"device_keys": {}, "failures": {}}
        for user, wanted in body["device_keys"].items():
            devices = STATE["device_keys"].get(user, {})
            answer["device_keys"][user] = {d: k for d, k in devices.items()
                                           if not wanted or d in wanted}
            for kind in ("master_keys", "self_signing_keys"):
                if user in STATE["cross_signing"].get(kind, {}):
                    answer.setdefault(kind, {})[user] = STATE["cross_signing"][kind][user]
        return 200, answer

    def keys_claim(self):
        body = self.json_body()
        if not isinstance(body, dict) or not isinstance(body.get("one_time_keys"), dict):
            return matrix_error(400, "M_NOT_JSON")
        answer = {"one_time_keys": {}, "failures": {}}
        for user, devices in body["one_time_keys"].items():
            for device, algorithm in devices.items():
                pool = STATE["one_time_keys"].get(user, {}).get(device, {})
                found = next((k for k in sorted(pool) if k.startswith(algorithm + ":")), None)
                if found is not None:
                    key = {found: pool.pop(found)}
                else:
                    fallback = STATE["fallback_keys"].get(user, {}).get(device, {})
                    key = {k: v for k, v in fallback.items() if k.startswith(algorithm + ":")}
                if key:
                    answer["one_time_keys"].setdefault(user, {})[device] = key
        return 200, answer

    def sync(self, login):
        """The to-device events of the login's device after "since" (all without it), waiting
        up to "timeout" ms for one; next_batch numbers the last event seen."""
        since = self.query.get("since")
        after = 0
        if since is not None:
            after = since_number(since)
            if after is None:
                return matrix_error(400, "M_INVALID_PARAM", "unknown since token")
        try:
            timeout = max(0, int(self.query.get("timeout", "0")))
        except ValueError:
            return matrix_error(400, "M_INVALID_PARAM", "bad timeout")
        events = inbox_after(login["user_id"], login["device_id"], after, timeout)
        last = max([after] + [e["seq"] for e in events])
        return 200, {"next_batch": "s%d" % last,
                     "to_device": {"events": [{"type": e["type"], "sender": e["sender"],
                                               "content": e["content"]} for e in events]}}

    def create_room(self, me):
        body = self.json_body()
        if not isinstance(body, dict):
            return matrix_error(400, "M_NOT_JSON")
        alias = None
        if body.get("room_alias_name"):
            alias = "#%s:%s" % (body["room_alias_name"], STATE["server_name"])
            if alias in STATE["aliases"]:
                return matrix_error(400, "M_ROOM_IN_USE", "Room alias already taken")
        encrypted = any(isinstance(e, dict) and e.get("type") == "m.room.encryption"
                        for e in body.get("initial_state") or [])
        room_id = add_room(alias=alias, members=[me], encrypted=encrypted,
                           name=body.get("name"))
        STATE["rooms"][room_id]["invited"] = list(body.get("invite") or [])
        STATE["rooms"][room_id]["create"] = body
        answer = {"room_id": room_id}
        if alias:
            answer["room_alias"] = alias
        return 200, answer

    def room_call(self, room_id, room, rest):
        method = self.method
        if rest == "state/m.room.encryption" and method == "GET":
            if not room["encrypted"]:
                return matrix_error(404, "M_NOT_FOUND", "Event not found.")
            return 200, {"algorithm": "m.megolm.v1.aes-sha2"}
        if rest == "joined_members" and method == "GET":
            return 200, {"joined": {u: {} for u in room["members"]}}
        m = re.match(r"^send/([^/]+)/([^/]+)$", rest)
        if m and method == "PUT":
            kind = urllib.parse.unquote(m.group(1))
            txn = urllib.parse.unquote(m.group(2))
            key = "%s|%s" % (self.token, txn)
            if key in room["txns"]:
                return 200, {"event_id": room["txns"][key]}
            content = self.json_body()
            if not isinstance(content, dict):
                return matrix_error(400, "M_NOT_JSON")
            event_id = "$" + next_id("event")
            room["txns"][key] = event_id
            room["events"].append({"event_id": event_id, "type": kind, "txn": txn,
                                   "sender": self.login()["user_id"], "content": content})
            return 200, {"event_id": event_id}
        return matrix_error(404, "M_UNRECOGNIZED")


def control(method, path, body):
    if path == "/_control/reset" and method == "POST":
        reset(body if isinstance(body, dict) else {})
        return 200, {}
    if path == "/_control/config" and method == "POST":
        CONFIG.update(body)
        return 200, {}
    if path == "/_control/account" and method == "POST":
        user_id = user_id_of(body["user"])
        STATE["accounts"][user_id] = {"password": body.get("password")}
        if body.get("token"):
            STATE["tokens"][body["token"]] = {"user_id": user_id,
                                              "device_id": body.get("device_id", "DEVCTL")}
        return 200, {"user_id": user_id}
    if path == "/_control/room" and method == "POST":
        room_id = add_room(body.get("room_id"), body.get("alias"), body.get("members", []),
                           body.get("encrypted", False))
        return 200, {"room_id": room_id}
    if path == "/_control/device" and method == "POST":
        user, device = body["user_id"], body["device_id"]
        STATE["device_keys"].setdefault(user, {})[device] = body["device_keys"]
        STATE["one_time_keys"].setdefault(user, {})[device] = dict(body.get("one_time_keys") or {})
        return 200, {}
    if path == "/_control/cross_signing" and method == "POST":
        return control_cross_signing(body)
    if path == "/_control/leave" and method == "POST":
        return control_leave(body)
    if path == "/_control/account_data" and method == "POST":
        STATE["account_data"].setdefault(body["user_id"], {})[body["type"]] = body["content"]
        return 200, {}
    if path == "/_control/inject" and method == "POST":
        rule = {"method": body.get("method"), "path": body["path"],
                "status": body.get("status", 200), "body": body.get("body", {}),
                "raw": body.get("raw"), "times": body.get("times", 1)}
        rule["drop"] = bool(body.get("drop"))
        INJECTED.append(rule)
        return 200, {}
    if path == "/_control/to_device" and method == "POST":
        deliver_to_device(body["sender"], body["type"], body["messages"])
        return 200, {}
    if path == "/_control/inbox" and method == "POST":
        after = int(body.get("after", 0))
        events = inbox_after(body["user_id"], body["device_id"], after,
                             int(body.get("timeout", 0)))
        return 200, {"events": events, "last": max([after] + [e["seq"] for e in events])}
    if path == "/_control/requests" and method == "GET":
        return 200, REQUESTS
    if path == "/_control/state" and method == "GET":
        rooms = {r: {k: v for k, v in room.items() if k != "txns"}
                 for r, room in STATE["rooms"].items()}
        return 200, {"rooms": rooms, "aliases": STATE["aliases"],
                     "account_data": STATE["account_data"], "media": STATE["media"],
                     "device_keys": STATE["device_keys"],
                     "fallback_keys": STATE["fallback_keys"],
                     "to_device": STATE["to_device"],
                     "tokens": {t: v for t, v in STATE["tokens"].items()}}
    return 404, {"error": "unknown control call"}


def control_cross_signing(body):
    user = body["user_id"]
    for kind in ("master_keys", "self_signing_keys"):
        keys = STATE["cross_signing"].setdefault(kind, {})
        if body.get(kind) is not None:
            keys[user] = body[kind]
        else:
            keys.pop(user, None)
    return 200, {}


def control_leave(body):
    room = STATE["rooms"].get(body["room_id"])
    if room is None:
        return 404, {"error": "no such room"}
    if body["user_id"] in room["members"]:
        room["members"].remove(body["user_id"])
    return 200, {}


def injected(method, path):
    for rule in INJECTED:
        if rule["method"] and rule["method"] != method:
            continue
        if not re.search(rule["path"], path):
            continue
        rule["times"] -= 1
        if rule["times"] <= 0:
            INJECTED.remove(rule)
        return rule
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urllib.parse.urlsplit(self.path)
        path = parts.path
        query_pairs = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
        with LOCK:
            if path.startswith("/_control/"):
                try:
                    parsed = json.loads(body.decode("utf-8") or "null")
                except ValueError:
                    parsed = None
                status, reply = control(self.command, path, parsed)
                return self.send(status, json.dumps(reply).encode())
            auth = self.headers.get("Authorization") or ""
            token = auth[7:] if auth.startswith("Bearer ") else None
            entry = {"method": self.command, "path": path, "query": query_pairs,
                     "target": self.path, "headers": list(self.headers.items()),
                     "body": body.decode("utf-8", "replace"), "size": len(body)}
            try:
                entry["json"] = json.loads(body.decode("utf-8")) if body else None
            except ValueError:
                entry["json"] = None
            if (not entry["body"].isprintable() and entry["json"] is None) or \
                    "/_matrix/media/" in path:
                entry["base64"] = base64.b64encode(body).decode()
            REQUESTS.append(entry)
            entry["time"] = time.time()
            rule = injected(self.command, path)
            if rule is not None and rule["drop"]:
                self.close_connection = True
                return None
            if rule is not None:
                data = (rule["raw"] if rule["raw"] is not None
                        else json.dumps(rule["body"])).encode()
                return self.send(rule["status"], data)
            api = Api(self.command, path, dict(query_pairs), body, token)
            api.content_type = self.headers.get("Content-Type")
            status, reply = api.route()
            self.send(status, json.dumps(reply).encode())

    def send(self, status, data):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = answer

    def log_message(self, *args):
        pass


def main():
    port_file, cert, key = sys.argv[1:4]
    reset()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if cert != "-":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
