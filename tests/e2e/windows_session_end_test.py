"""The end of the user's session ends a console server with its shutdown texts.

The server has user32 loaded, so Windows sends it no console logoff or shutdown event; it
hears of the logon session's end through a hidden window. wineboot --end-session sends every
top-level window WM_QUERYENDSESSION and WM_ENDSESSION, as a logoff or shutdown does."""
import subprocess
import unittest

from harness import SHUTDOWN_TEXT, WINE, ServerProcess, windows_only


@windows_only
class SessionEndTest(unittest.TestCase):
    def test_end_of_session_shuts_the_server_down(self):
        with ServerProcess() as server:
            subprocess.run([WINE, "wineboot", "--end-session"], check=True,
                           capture_output=True, timeout=60)
            try:
                code = server.process.wait(30)
            except subprocess.TimeoutExpired:
                self.fail("the server still runs after the logon session ended")
            server.stop()
            self.assertEqual(code, 0, server.stderr_text)
            self.assertIn(SHUTDOWN_TEXT, server.stdout_lines)


if __name__ == "__main__":
    unittest.main()
