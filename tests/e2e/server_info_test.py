"""Server information: the names of all connected clients, collected across connections."""
import unittest

from harness import ServerProcess
from wire import (HANDSHAKE, NOTIFICATION, RESPONSE, SERVER_INFO, Connection)


class ServerInfoTest(unittest.TestCase):
    def setUp(self):
        self.server = ServerProcess()
        self.addCleanup(self.server.__exit__, None, None, None)

    def tearDown(self):
        code, _ = self.server.stop()
        self.assertEqual(code, 0, self.server.stderr_text)
        self.assertEqual(self.server.stderr_text, "")

    def connect(self, name=None):
        connection = Connection(self.server.port, self.server.ca_path)
        self.addCleanup(connection.close)
        if name is not None:
            self.assertEqual(connection.handshake(name=name), [HANDSHAKE, RESPONSE, 0, 0])
        return connection

    def test_single_connection_gets_its_own_name(self):
        self.assertEqual(self.connect("solo").server_info(), ["solo"])

    def test_closing_connection_is_left_out(self):
        first, second, closing = self.connect("first"), self.connect("second"), self.connect("x")
        closing.send(SERVER_INFO, NOTIFICATION, None)
        self.assertTrue(closing.wait_closed())
        self.assertCountEqual(first.server_info(), ["first", "second"])
        self.assertCountEqual(second.server_info(), ["first", "second"])

    def test_clients_asking_at_once_each_get_their_own_answer_listing_everyone(self):
        # Requests that arrive while a fan-out is under way share the next one; each answer
        # must still carry its own request's id.
        names = ["asker-%d" % number for number in range(50)]
        askers = [self.connect(name) for name in names]
        for round_number, asker in enumerate(askers):
            for _ in range(round_number % 3 + 1):
                asker.request(SERVER_INFO)
        for round_number, asker in enumerate(askers):
            for request_id in range(1, round_number % 3 + 2):
                answer = asker.receive_skipping_heartbeats()
                self.assertEqual(answer[:3], [SERVER_INFO, RESPONSE, request_id])
                self.assertCountEqual(answer[3], names)

    def test_requester_that_disconnects_at_once_harms_nobody(self):
        stayer = self.connect("stayer")
        for _ in range(5):
            leaver = self.connect("leaver")
            leaver.request(SERVER_INFO)
            leaver.close()
        names = stayer.server_info()
        self.assertIn("stayer", names)
        self.assertEqual(stayer.server_info().count("stayer"), 1)

    def test_connection_still_in_its_handshake_is_not_waited_for(self):
        asker = self.connect("asker")
        late = Connection(self.server.port, self.server.ca_path)
        self.addCleanup(late.close)
        # Only clients that have identified themselves are listed, and nobody waits for
        # one that has not.
        self.assertEqual(asker.server_info(timeout=1), ["asker"])
        self.assertEqual(late.handshake(name="late"), [HANDSHAKE, RESPONSE, 0, 0])
        self.assertCountEqual(asker.server_info(), ["asker", "late"])

if __name__ == "__main__":
    unittest.main()
