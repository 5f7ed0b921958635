"""The event log calls of CorvaneServer.exe, read from wine's trace: wine takes the entries
but stores none."""
import os
import re
import subprocess
import unittest

from harness import WINE, SERVER_BINARY, ServerProcess, server_path, windows_only

TRACE = {"WINEDEBUG": "+eventlog"}
# ReportEventW (source, type, category, event id, ...), then the entry's text.
REPORT = re.compile(r"ReportEventW \([0-9A-F]+,0x([0-9a-f]{4}),0x([0-9a-f]{4}),0x([0-9a-f]{8}),")
# The text as wine prints it: escaped, and cut after some length.
TEXT = re.compile(r'eventlog:ReportEventW L"(.*)"(?:\.\.\.)?$', re.MULTILINE)
ERROR, INFORMATION = 0x0001, 0x0004


def reports(trace):
    """(type, event id, start of the text) of every entry the trace shows, in order."""
    calls = [(int(m.group(1), 16), int(m.group(3), 16)) for m in REPORT.finditer(trace)]
    texts = TEXT.findall(trace)
    return [(kind, event, text) for (kind, event), text in zip(calls, texts)]


@windows_only
class WindowsEventLogTest(unittest.TestCase):
    def run_once(self, *arguments):
        return subprocess.run([WINE, SERVER_BINARY, *arguments], capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL, env={**os.environ, **TRACE})

    def test_failures_are_logged_as_errors_with_their_event_ids(self):
        command_line = reports(self.run_once("-x").stderr)
        self.assertEqual([(kind, event) for kind, event, _ in command_line], [(ERROR, 4)])
        self.assertTrue(command_line[0][2].startswith(r"unknown option '-x'\n\nUsage: "))
        missing = server_path("/nonexistent/corvane/config.json")
        fatal = reports(self.run_once("-Config", missing).stderr)
        self.assertEqual([(kind, event) for kind, event, _ in fatal],
                         [(INFORMATION, 1), (ERROR, 3)])
        self.assertTrue(fatal[1][2].startswith("could not open file"), fatal[1][2])

    def test_start_and_shutdown_are_logged_as_information(self):
        with ServerProcess(environment=TRACE) as server:
            code, _ = server.stop()
            self.assertEqual(code, 0)
            logged = reports(server.stderr_text)
        self.assertEqual([(kind, event) for kind, event, _ in logged],
                         [(INFORMATION, 1), (INFORMATION, 12), (INFORMATION, 1), (INFORMATION, 1),
                          (INFORMATION, 2)])
        # Wine shows the start of the text only, its quotes escaped.
        self.assertTrue(logged[1][2].startswith(r'Running with the certificate \"CN=localhost\", '
                                                r'valid until '), logged[1][2])
        self.assertEqual(logged[2][2],
                         "The server holds any number of connections: the system sets no limit.")
        self.assertTrue(logged[3][2].startswith("Listening for incoming connections on port"))
        self.assertEqual(logged[4][2], "The Corvane server was shut down by an administrator.")


if __name__ == "__main__":
    unittest.main()
