# A second XMPP account for the tests: logs in, joins the given rooms, writes "ready" and then
# one line "type|from|body" per message it receives, to the output file.
# Usage: xmpp_receiver.py JID PASSWORD HOST PORT ROOMS(comma-separated, may be empty) OUTPUT
import asyncio
import ssl
import sys

import slixmpp

jid, password, host, port, rooms, output = sys.argv[1:7]


def write(line):
    with open(output, "a", encoding="utf-8") as out:
        out.write(line + "\n")


class Receiver(slixmpp.ClientXMPP):
    def __init__(self):
        super().__init__(jid, password)
        self.register_plugin("xep_0045")
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("message", self.on_message)
        self.add_event_handler("groupchat_message", self.on_message)
        # The test's own server: its certificate comes from a CA made for the test.
        self.ssl_context.check_hostname = False
        self.ssl_context.verify_mode = ssl.CERT_NONE

    async def start(self, _):
        self.send_presence()
        await self.get_roster()
        for room in filter(None, rooms.split(",")):
            await self.plugin["xep_0045"].join_muc_wait(room, "bobby", timeout=10)
        write("ready")

    def on_message(self, msg):
        if msg["body"]:
            write("%s|%s|%s" % (msg["type"], msg["from"].bare, msg["body"].replace("\n", "\\n")))


receiver = Receiver()
receiver.connect(address=(host, int(port)))
asyncio.get_event_loop().run_forever()
