"""The file and directory operation engines, checked against the file system afterwards:
names, counts and modes, one latency sample per operation, and the calls strace sees."""
import os
import stat
import unittest

from test_fileio import FileIOTest, only_job, run

NR = 20


class FileOpsTest(FileIOTest):
    def job(self, engine, rw, *opts, traced=False, calls=None):
        args = ("--name=f", "--ioengine=" + engine, "--rw=" + rw, "--bs=4k",
                "--nrfiles=%d" % NR, "--filesize=4k", "--directory=" + self.dir,
                "--filename_format=e.$filenum", *opts)
        if traced:
            return self.traced(*args, calls=calls, strsize=4096)
        return self.zub_json(*args)

    def names(self):
        return sorted(n for n in os.listdir(self.dir) if n.startswith("e."))

    def samples(self, out, rw):
        return only_job(out)["read" if rw == "read" else "write"]["clat_ns"]["N"]

    def test_files_are_created_stated_and_deleted(self):
        want = sorted("e.%d" % i for i in range(NR))
        for rw in ("write", "read"):
            with self.subTest(rw=rw):
                rc, out, err = self.job("filecreate", rw)
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.names(), want)
                umask = os.umask(0)
                os.umask(umask)
                for n in want:
                    st = os.stat(os.path.join(self.dir, n))
                    self.assertEqual((stat.S_IFMT(st.st_mode), st.st_mode & 0o777, st.st_size),
                                     (stat.S_IFREG, 0o600 & ~umask, 0))
                # one sample per creation, in the job's direction
                self.assertEqual(self.samples(out, rw), NR)

                rc, out, err = self.job("filestat", rw, "--size=%dk" % (4 * NR))
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.samples(out, rw), NR)

                rc, out, err = self.job("filedelete", rw, "--size=%dk" % (4 * NR))
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.names(), [])

    def test_stat_types_make_their_calls(self):
        for n in range(NR):
            self.make_file("e.%d" % n, 4096)
        # the call and how its flags end the arguments (statx: before the record it fills)
        kinds = {"stat": ("newfstatat", ", 0"), "lstat": ("newfstatat", "AT_SYMLINK_NOFOLLOW"),
                 "statx": ("statx", "AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, {")}
        counts = {}
        for stat_type in kinds:
            rc, out, err, procs = self.job("filestat", "read", "--stat_type=" + stat_type,
                                           traced=True, calls=["newfstatat", "statx"])
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.samples(out, "read"), NR)
            counts[stat_type] = {k: len([c for p in procs for c in procs[p] if c.name == call
                                         and "/e." in c.args and
                                         (c.args.endswith(mark) or mark.endswith("{") and
                                          mark in c.args)])
                                 for k, (call, mark) in kinds.items()}
        # the core stats the files too: each type adds one call of its kind per file
        for stat_type in kinds:
            others = [t for t in kinds if t != stat_type]
            for other in others:
                self.assertEqual(counts[stat_type][stat_type] - counts[other][stat_type], NR,
                                 counts)

    def test_statx_resolves_a_relative_name(self):
        self.make_file("rel", 4096)
        cwd = os.getcwd()
        os.chdir(self.dir)
        try:
            rc, out, err, procs = self.traced("--name=s", "--ioengine=filestat",
                                              "--stat_type=statx", "--rw=read", "--bs=4k",
                                              "--size=4k", "--filename=rel", calls=["statx"],
                                              strsize=4096)
        finally:
            os.chdir(cwd)
        self.assertEqual(rc, 0, err)
        paths = [c.args.split(", ")[1] for p in procs for c in procs[p] if c.name == "statx"]
        self.assertIn('"%s"' % os.path.join(os.path.realpath(self.dir), "rel"), paths)

    def test_directories(self):
        os.mkdir(os.path.join(self.dir, "e.3"))
        rc, out, err = self.job("dirstat", "read")
        self.assertEqual(rc, 0, err)
        # missing ones are made first, the existing one is accepted
        self.assertEqual(len(self.names()), NR)
        self.assertEqual(self.samples(out, "read"), NR)
        rc, out, err = self.job("dirdelete", "read")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.names(), [])

        umask = os.umask(0o027)
        try:
            rc, out, err = self.job("dircreate", "write")
        finally:
            os.umask(umask)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.samples(out, "write"), NR)
        modes = {stat.S_IMODE(os.stat(os.path.join(self.dir, n)).st_mode) for n in self.names()}
        self.assertEqual(modes, {0o700 & ~0o027})
        self.assertEqual(len(self.names()), NR)

    def test_no_samples_without_latency(self):
        rc, out, err = self.job("filecreate", "write", "--disable_lat=1")
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(self.names()), NR)
        self.assertEqual(self.samples(out, "write"), 0)

    def test_only_regular_files(self):
        # "-" names the standard streams, which are no regular file either
        for name in ("-", "/dev/null"):
            with self.subTest(name=name):
                rc, out, err = run("--name=f", "--ioengine=filecreate", "--rw=write",
                                   "--bs=4k", "--size=4k", "--filename=" + name)
                self.assertClean(rc, err)
                self.assertNotEqual(rc, 0)
                self.assertIn("zub: only files are supported\n", err)


if __name__ == "__main__":
    unittest.main()
