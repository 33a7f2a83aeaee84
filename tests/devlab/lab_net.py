"""The network engines over vsock: a receiver and a sender in one run in the guest, whose
kernel has the vsock loopback transport (CID 1) that the build machine may lack."""
import json
import unittest

import devlab

PAIR = ("zub --output-format=json --ioengine=net --protocol=vsock --port=40000 --bs=4k "
        "--size=1m --name=recv --listen --rw=read --name=send --hostname=1 --rw=write")


class VsockLab(devlab.LabTest):
    guest_tests = [
        devlab.GuestTest("pair", "run pair %s\nrun thread %s --thread\n" % (PAIR, PAIR)),
    ]

    def test_both_sides_use_the_port(self):
        r = self.result("pair")
        for label in ("pair", "thread"):
            out = self.cmd_ok(r, label)
            jobs = {j["jobname"]: j for j in json.loads(out[out.index("{"):])["jobs"]}
            self.assertEqual((jobs["recv"]["read"]["io_bytes"],
                              jobs["send"]["write"]["io_bytes"]), (1 << 20, 1 << 20), label)


if __name__ == "__main__":
    unittest.main()
