"""Data verification: the on-medium format, read-back checks, dumps, saved state, trims."""
import json
import os
import signal
import struct
import unittest

import verify_table
from verify_table import check_increment, check_medium, flip, parse_header
from zubtest import TempDirTest, run


class SyncEngineMethodsTest(verify_table.VerifyMethods, TempDirTest):
    """The method table with a synchronous engine."""


class OffloadedMethodsTest(verify_table.VerifyMethods, TempDirTest):
    """The method table with eight writes in flight at once, completed by workers."""
    ENGINE = ["--ioengine=psync", "--io_submit_mode=offload"]
    DEPTH = 8


if __name__ == "__main__":
    unittest.main()
