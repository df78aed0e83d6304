"""An install through the menu of the real program against the test site over HTTPS: Home →
Install a ready model → the model → its format → the install form, whose fields are typed,
→ the Working screen with the install's stages → the Model screen of the running model. The
engine is a signed bundle whose engine is the service tests' stand-in, as in the install
command's own tests (the program is the test-key build that trusts its key). A download
interrupted with Esc ends as "Stopped (code 130)" and an install of the same format again
finishes it; then stop, start and remove through the Model screen's keys. What is expected
comes from the site's files and the state the commands leave: the model files equal the
parts published, state.json records the model, and the site's log shows what was asked."""

import hashlib
import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
from data_test import MenuOnPty  # noqa: E402
import install_command_test  # noqa: E402
from site_test import SiteCase  # noqa: E402


free_port = install_command_test.free_port


class MenuInstall(SiteCase):
    # The site's files, the catalog and the program's environment as the install command's
    # tests have them.
    fill = install_command_test.InstallCommand.__dict__["fill"]
    publish_catalog = install_command_test.InstallCommand.publish_catalog
    env = install_command_test.InstallCommand.env
    run_ai = install_command_test.InstallCommand.run_ai
    state = install_command_test.InstallCommand.state
    model_requests = install_command_test.InstallCommand.model_requests
    assert_model_files = install_command_test.InstallCommand.assert_model_files

    def setUp(self):
        super().setUp()
        self.models = os.path.join(self.home, "models")
        self.engine_log = os.path.join(self.home, "..", os.path.basename(self.home) + ".engine.log")
        self.publish_catalog("build-1")
        self.addCleanup(self.run_ai, ["stop"], 60)
        self.port = free_port()

    def menu(self):
        return MenuOnPty(dict(self.env(), TERM="xterm-256color", LANG="C.UTF-8"))

    def open_form(self, menu):
        """From Home to the install form of Model One · standard, with the port typed in."""
        menu.more(lambda s: "Install a ready model" in s, timeout=60)
        os.write(menu.master, b"\r")  # Install a ready model
        menu.more(lambda s: "Model One" in s and "Choose a model" in s)
        os.write(menu.master, b"\r")  # Model One
        menu.more(lambda s: "choose a format" in s)
        os.write(menu.master, b"\r")  # standard
        shown = menu.more(lambda s: "Install Model One · standard" in s)
        # The port field: the form's first row; five Backspaces empty it, a sixth digit is not taken.
        os.write(menu.master, b"\x7f" * 5 + str(self.port).encode() + b"9")
        shown = menu.more(lambda s: "Port              %d▏" % self.port in s)
        self.assertIn(self.models, shown)
        return shown

    def install(self, menu):
        """Down to the last row (Back), up to Install, Enter."""
        os.write(menu.master, b"\x1b[B" * 12 + b"\x1b[A\r")

    def test_install_stages_then_the_running_model_stops_starts_and_goes(self):
        with self.menu() as menu:
            self.open_form(menu)
            # "Who can connect": the space makes it the network.
            os.write(menu.master, b"\x1b[B \x1b[A")
            self.install(menu)
            shown = menu.more(lambda s: "Installing Model One · standard" in s)
            # The Model screen of the model, once the menu has read the new state.
            shown = menu.more(lambda s: "It runs: chat with it here" in s and "Model One" in s, timeout=120)
            state = self.state()
            self.assertEqual(state["models"]["m1"]["parts"], ["p1", "p2"])
            self.assertIn("standard", state["models"]["m1"]["formats"])
            self.assertEqual(state["service"]["port"], self.port)
            self.assertTrue(state["service"]["public"])
            self.assert_model_files()

            # "s" stops the running model, "s" again starts it.
            os.write(menu.master, b"s")
            # Once the menu has read the new state, its actions offer the start.
            menu.more(lambda s: "Stopped; the model is unloaded from memory." in s and "Start  " in s, timeout=60)
            self.assertNotIn("service", self.state())
            os.write(menu.master, b"s")
            menu.more(lambda s: "It runs: chat with it here" in s and "Stop  " in s, timeout=60)
            self.assertEqual(self.state()["service"]["model"], "m1")

            # "d" asks; "y" removes the model and its files.
            os.write(menu.master, b"d")
            menu.more(lambda s: "Remove Model One?" in s)
            os.write(menu.master, b"y")
            menu.more(lambda s: "Removed; its files are deleted." in s, timeout=60)
            self.assertNotIn("m1", self.state().get("models", {}))
            self.assertFalse(os.path.exists(os.path.join(self.models, "m1")))
            os.write(menu.master, b"q")
            self.assertEqual(menu.proc.wait(timeout=20), 0)

    def test_esc_stops_a_download_and_installing_again_resumes_it(self):
        # One file of the first part comes slowly: Esc arrives while it downloads, after the
        # other file's chunks have come.
        slow, whole = "/models/m1/cuda/p1/sub/b.bin", "/models/m1/cuda/p1/a.bin"
        self.site.knobs(slow, throttle=20_000)
        with self.menu() as menu:
            self.open_form(menu)
            self.install(menu)
            menu.more(lambda s: "Installing Model One · standard" in s)
            deadline = time.monotonic() + 90
            while not (self.site.log(slow) and len(self.site.log(whole)) == 4):
                self.assertLess(time.monotonic(), deadline, "the download did not start")
                time.sleep(0.05)
            time.sleep(0.5)
            os.write(menu.master, b"\x1b")
            shown = menu.more(lambda s: "Stopped (code 130)" in s, timeout=60)
            self.assertIn("Stopped. Install the same format again to resume its download.", shown)
            self.assertEqual(self.state()["models"]["m1"]["parts"], [])

            # Leave the Working screen: back on the formats. Install again, at full speed.
            self.site.control("reset")
            os.write(menu.master, b"\x1b")
            menu.more(lambda s: "choose a format" in s)
            os.write(menu.master, b"\r")
            menu.more(lambda s: "Install Model One · standard" in s)
            os.write(menu.master, b"\x7f" * 5 + str(self.port).encode())
            menu.more(lambda s: "Port              %d▏" % self.port in s)
            self.install(menu)
            menu.more(lambda s: "It runs: chat with it here" in s, timeout=120)
            self.assert_model_files()
            # The file that had come whole was not asked again, nor the engine.
            self.assertEqual(self.site.log(whole), [])
            self.assertEqual(self.site.log("/e/eng1.tar.gz"), [])
            os.write(menu.master, b"\x03")
            self.assertEqual(menu.proc.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()
