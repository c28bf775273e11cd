"""What the command-line tools share: one line for a malformed command line."""

from __future__ import annotations

import argparse


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, like every other input error of the tools, instead of usage plus error.
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")
