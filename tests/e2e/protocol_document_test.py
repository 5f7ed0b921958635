"""The byte examples of docs/protocol.md, read by the independent client."""
import os
import pathlib
import re
import unittest
import uuid

import cbor2

from harness import SharedServerTestCase
from wire import Closed, Connection, decode_sequence, frame, sequence, split_frames

DOCUMENT = pathlib.Path(os.environ.get("CORVANE_SOURCE_DIR",
                                       pathlib.Path(__file__).parents[2])) / "docs/protocol.md"
UUID = uuid.UUID("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9")


def examples():
    """Each ```hex block by name; a line's bytes end where its comment, after two spaces, starts."""
    blocks = re.findall(r"^```hex (\S+)\n(.*?)^```$", DOCUMENT.read_text(encoding="utf-8"),
                        re.MULTILINE | re.DOTALL)
    return {name: bytes.fromhex(" ".join(line.split("  ")[0] for line in body.splitlines()))
            for name, body in blocks}


# What each example holds, as cbor2 writes it.
EXPECTED = {
    "handshake-request": [0, 0, 0, 0, 0, "corvane-client", UUID],
    "handshake-request-version-1": [0, 0, 0, 1, 0, "corvane-client", UUID],
    "handshake-response": [0, 1, 0, 0],
    "ping-request": [6, 0, 0],
    "ping-response": [6, 1, 0],
    "heartbeat": [4, 2, None],
    "server-info-request": [5, 0, 1],
    "server-info-response": [5, 1, 1, ["corvane-client", "Zo\u00eb"]],
    "server-info-response-too-large": [5, 1, 1, None],
}


class ProtocolDocumentTest(unittest.TestCase):
    def test_every_example_is_what_an_independent_encoder_writes_and_reads(self):
        documented = examples()
        self.assertEqual(sorted(documented), sorted(EXPECTED))
        for name, items in EXPECTED.items():
            with self.subTest(name):
                self.assertEqual(documented[name], frame(sequence(*items)))
                (payload,) = split_frames(documented[name])
                self.assertEqual(decode_sequence(payload), items)


class LiveProtocolDocumentTest(SharedServerTestCase):
    def test_the_server_answers_the_handshake_examples_as_documented(self):
        documented = examples()
        with Connection(self.server.port, self.server.ca_path) as accepted:
            accepted.send_payload(split_frames(documented["handshake-request"])[0])
            self.assertEqual(frame(accepted.receive_payload()), documented["handshake-response"])
        with Connection(self.server.port, self.server.ca_path) as refused:
            refused.send_payload(split_frames(documented["handshake-request-version-1"])[0])
            with self.assertRaises(Closed):
                refused.receive_payload()


if __name__ == "__main__":
    unittest.main()
