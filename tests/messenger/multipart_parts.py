# Reads a multipart/form-data body with Python's own e-mail parser and prints its parts as
# JSON: name, file name, Content-Type (null when the part has none), size and text.
import email
import email.policy
import json
import sys

content_type, path = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    data = f.read()
message = email.message_from_bytes(
    b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + data, policy=email.policy.HTTP)
parts = []
for part in message.iter_parts():
    payload = part.get_payload(decode=True) or b""
    parts.append({
        "name": part.get_param("name", header="content-disposition"),
        "filename": part.get_filename(),
        "content_type": part.get("Content-Type"),
        "size": len(payload),
        "text": payload[:4096].decode("utf-8", "replace"),
    })
print(json.dumps(parts))
