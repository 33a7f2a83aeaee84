"""Command line, job files and start-up, checked through the binary."""
import os
import unittest

from zubtest import DEBUG_NAMES, ZUB, TempDirTest, run


class StartUpTest(TempDirTest):
    def test_no_arguments(self):
        rc, out, err = run()
        self.assertEqual(rc, 1)
        self.assertEqual(err, "No job(s) defined\n\n")
        self.assertTrue(out.startswith("zub-3.42\n%s [options] [job options] <job file(s)>\n"
                                       % ZUB), out)

    def test_acting_switches_end_the_process(self):
        # (arguments, exit status, exact standard output or None)
        cases = [
            (["--version"], 0, "zub-3.42\n"),
            (["-v"], 0, "zub-3.42\n"),
            (["--debug=?"], 0, "zub: dumping debug options:" + ",".join(DEBUG_NAMES) + ",all\n"),
            (["--debug=help", "--version"], 0,
             "zub: dumping debug options:" + ",".join(DEBUG_NAMES) + ",all\n"),
            (["--help"], 0, None),
            (["-h"], 0, None),
            (["--crctest=md5"], 0, None),
            (["--enghelp"], 0, None),
            (["--enghelp=nosuchengine"], 1, None),
            (["--cmdhelp=nosuchoptionatall"], 0, None),
        ]
        for args, status, expected in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual(rc, status, err)
                self.assertNotIn("No job(s) defined", err)
                if expected is not None:
                    self.assertEqual(out, expected)

    def test_usage_text(self):
        rc, out, _ = run("--help")
        self.assertEqual(rc, 0)
        lines = out.split("\n")
        self.assertEqual(lines[0], "zub-3.42")
        self.assertEqual(lines[2], "  --debug=options\tEnable debug logging. May be one/more of:")
        # The category lines: three tabs, names joined by commas, none past column 79.
        cats = []
        i = 3
        while lines[i].startswith("\t\t\t"):
            self.assertLessEqual(24 + len(lines[i].rstrip(",")) - 3, 79, lines[i])
            cats.append(lines[i][3:])
            i += 1
        self.assertEqual("".join(cats).split(","), DEBUG_NAMES)
        self.assertTrue(all(c.endswith(",") for c in cats[:-1]), cats)
        self.assertEqual(lines[i], "  --parse-only\t\tParse options only, don't start any IO")
        for line in ["  --cmdhelp=cmd\t\tPrint command help, \"all\" for all of them",
                     "            \t\tMay be \"always\", \"never\" or \"auto\"",
                     "  --alloc-size=kb\tSet smalloc pool to this size in kb (def 16384)",
                     "\t\t\tcalibration only (option=calibrate)"]:
            self.assertIn(line, lines)
        self.assertEqual(lines[-2], "  --aux-path=path\tUse this path for zub state generated files")

    def test_refused_switches(self):
        # (arguments, exact standard error); all exit with 1
        cases = [
            (["--latency-log=x"],
             "zub: --latency-log is deprecated. Use per-job latency log options.\n"),
            (["--output-format=bogus"],
             "zub: invalid output format bogus\nzub: failed parsing output-format\n"),
            (["--output-format=json,"],
             "zub: invalid output format \nzub: failed parsing output-format\n"),
            (["--eta-interval=100ms"], "zub: eta interval time too short (250msec min)\n"),
            (["--eta-newline=0"], "zub: eta new line time too short\n"),
            (["--status-interval=999us"], "zub: status interval too small\n"),
            (["--terse-version=6"], "zub: bad terse version format\n"),
            (["--terse-version=3x"], "zub: bad terse version format\n"),
            (["--section=global"], "zub: can't use global as only section\n"),
            (["--idle-prof=bogus"], "zub: incorrect idle-prof option: bogus\n"),
            (["--output=/nonexistent-dir/x"],
             "zub: output file open error: No such file or directory\n"),
            (["--verison"], "%s: unrecognized option '--verison'\nDid you mean version?\n" % ZUB),
            (["--zzzzzzzzzzzzzzzz"], "%s: unrecognized option '--zzzzzzzzzzzzzzzz'\n" % ZUB),
            (["--alloc-size=18446744073709551616"], "zub: bad alloc-size value 18446744073709551616\n"),
            (["--alloc-size=-1"], "zub: bad alloc-size value -1\n"),
            (["--alloc-size=12k"], "zub: bad alloc-size value 12k\n"),
            (["--alloc-size=4294967296"],
             "zub: --alloc-size=4294967296 is too large, at most 4194303 KiB\n"),
            (["--eta-interval"], "zub: option eta-interval requires an argument\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual(rc, 1)
                self.assertEqual(err, expected)

    def test_time_switches_refuse_garbage(self):
        for sw in ["--eta-interval", "--eta-newline", "--status-interval", "--trigger-timeout"]:
            with self.subTest(switch=sw):
                rc, _, err = run(sw + "=abc")
                self.assertEqual(rc, 1)
                self.assertTrue(err.startswith("zub: failed parsing "), err)
                self.assertIn(" abc\n", err)

    def test_accepted_switches_still_need_a_job(self):
        for args in [["--eta-interval=1"], ["--eta-interval=250ms"], ["--eta=always"],
                     ["--eta-newline=2s"], ["--status-interval=1"], ["--alloc-size=32768"],
                     ["--max-jobs=4"], ["--readonly"], ["--warnings-fatal"], ["--minimal"],
                     ["--output-format=json,normal"], ["--terse-version=5"],
                     ["--trigger-timeout=10"], ["--aux-path=/tmp"], ["--append-terse"],
                     ["-r"], ["--debug=bogus,io"]]:
            with self.subTest(args=args):
                rc, _, err = run(*args)
                self.assertEqual(rc, 1)
                self.assertTrue(err.endswith("No job(s) defined\n\n"), err)

    def test_debug_words(self):
        rc, out, err = run("--debug=io,bogus,all")
        self.assertEqual(rc, 1)
        self.assertIn("zub: set debug option io\n", out)
        self.assertIn("zub: debug mask bogus not found\n", out)
        self.assertIn("zub: set all debug options\n", out)

    def test_unknown_profile_fails_the_run(self):
        rc, out, err = run("--profile=nosuchprofile")
        self.assertEqual((rc, err), (1, "zub: profile 'nosuchprofile' not found\n"))

    def test_dry_runs_without_jobs_succeed(self):
        for args in [["--parse-only"], ["--showcmd"]]:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual((rc, err), (0, ""))

    def test_output_file_takes_the_text(self):
        path = os.path.join(self.dir, "out.txt")
        rc, out, err = run("--output=" + path, "--version")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "")
        with open(path) as f:
            self.assertEqual(f.read(), "zub-3.42\n")


class OptionHelpTest(TempDirTest):
    def test_cmdhelp(self):
        rc, out, err = run("--cmdhelp=bs")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("%20s: " % "bs"), out)
        # the short form takes its argument attached; without one it lists everything
        full = run("--cmdhelp=all")
        self.assertEqual(full[0], 0, full[2])
        self.assertEqual(run("-call"), full)
        self.assertEqual(run("-c"), full)
        self.assertEqual(run("-cbs"), (rc, out, err))
        self.assertIn("\nname                    : Name of this job\n", full[1])
        rc, out, err = run("--cmdhelp=nosuchoptionatall")
        self.assertEqual(rc, 0)
        self.assertIn("No such command: nosuchoptionatall", out + err)

    def test_misspelt_job_option_on_the_command_line(self):
        for word in ["--nmae=x", "-nmae=x"]:
            with self.subTest(word=word):
                rc, _, err = run(word)
                self.assertEqual(rc, 1)
                self.assertEqual(err, "%s: unrecognized option '%s'\nDid you mean name?\n"
                                 % (ZUB, word))


class JobFileTest(TempDirTest):
    def showcmd(self, text, *extra, env=None):
        path = self.write("job.zub", text)
        return run("--showcmd", *extra, path, env=env)

    def test_showcmd_forms(self):
        # (job file text, exact standard output)
        cases = [
            ("[global]\nbs=4k\n[job1]\nrw=read\nsize=1m\n",
             "zub --bs=4k --name=job1 --rw=read --size=1m \n"),
            ("; a comment\n# another\n\n   \n[a]\n  size=1m ; trailing\nrw=read # tail\n",
             "zub --name=a --size=1m --rw=read \n"),
            ("[a]\ndescription=hello world\nthread\n",
             "zub --name=a --description=\"hello world\" --thread \n"),
            ("[abc\nsize=1m\n", "zub --name=ab --size=1m \n"),
            ("[globalx]\nbs=8k\n[j]\nsize=1m\n", "zub --bs=8k --name=j --size=1m \n"),
            ("[a]\nsize=1m\n[b]\nsize=2m\n", "zub --name=a --size=1m --name=b --size=2m \n"),
            ("[a]\ndescription=x#y\n", "zub --name=a --description=\"x\" \n"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                rc, out, err = self.showcmd(text)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out, expected)

    def test_environment_variables(self):
        rc, out, err = self.showcmd("[a]\nsize=${ZUB_TEST_SIZE}\n", env={"ZUB_TEST_SIZE": "2m"})
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "zub --name=a --size=2m \n")
        rc, out, err = self.showcmd("[a]\nsize=${ZUB_TEST_UNSET_VARIABLE}\n")
        self.assertEqual(rc, 1)
        self.assertIn("zub: job a dropped\n", err)

    def test_sections_filter(self):
        text = "[global]\nbs=8k\n[a]\nsize=1m\n[b]\nsize=2m\n[c]\nsize=3m\n"
        rc, out, err = self.showcmd(text, "--section=b")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "zub --bs=8k --name=b --size=2m \n")
        rc, out, err = self.showcmd(text, "--section=c", "--section=a")
        self.assertEqual(out, "zub --bs=8k --name=a --size=1m --name=c --size=3m \n")
        # A skipped section takes its lines with it, even ones that would not parse.
        rc, out, err = self.showcmd("[a]\nbogus=1\n[b]\nsize=1m\n", "--section=b")
        self.assertEqual((rc, out, err), (0, "zub --name=b --size=1m \n", ""))

    def test_two_files(self):
        first = self.write("one.zub", "[global]\nbs=8k\n[a]\nsize=1m\n")
        second = self.write("two.zub", "[b]\nsize=2m\n")
        rc, out, err = run("--showcmd", first, second)
        self.assertEqual((rc, err), (0, ""))
        # The second file starts from the built-in defaults, not the first one's globals.
        self.assertEqual(out, "zub --bs=8k --name=a --size=1m \nzub --name=b --size=2m \n")
        # --section filters the first file only.
        rc, out, err = run("--showcmd", "--section=zz", first, second)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "zub --bs=8k \nzub --name=b --size=2m \n")

    def test_failing_file_stops_the_rest(self):
        bad = self.write("bad.zub", "[a]\nnosuchoption=1\n")
        good = self.write("good.zub", "[b]\nsize=1m\n")
        rc, out, err = run("--showcmd", bad, good)
        self.assertEqual(rc, 1)
        self.assertNotIn("--name=b", out)
        self.assertTrue(err.startswith("Bad option <nosuchoption=1>\n"), err)
        self.assertTrue(err.endswith("zub: job a dropped\n"), err)

    def test_includes(self):
        self.write("inc/common.zub", "size=1m\n; comment\nrw=write\n")
        self.write("inc/nested.zub", "include common.zub\nbs=8k\n")
        job = self.write("inc/job.zub", "[a]\ninclude nested.zub\nthread\n")
        # Found next to the including file, wherever the program runs.
        rc, out, err = run("--showcmd", job, cwd="/")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "zub --name=a --size=1m --rw=write --bs=8k --thread \n")

    def test_include_errors(self):
        self.write("self.zub", "include self.zub\n")
        self.write("loop1.zub", "include loop2.zub\n")
        self.write("loop2.zub", "include loop1.zub\n")
        self.write("sect.zub", "[b]\nsize=1m\n")
        for i in range(17):
            self.write("deep%d.zub" % i, "include deep%d.zub\n" % (i + 1))
        self.write("deep17.zub", "size=1m\n")
        # (include line, text that must be in standard error)
        cases = [
            ("include missing.zub",
             "zub: unable to open '%s/missing.zub' job file\n" % self.dir),
            ("include self.zub", "zub: job file %s/self.zub includes itself\n" % self.dir),
            ("include loop1.zub", "includes itself\n"),
            ("include sect.zub", "No new sections in included files\n"),
            ("include deep0.zub", "nested deeper than 16 levels\n"),
            ("include", "zub: error reading job file %s/: Is a directory\n" % self.dir),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                path = self.write("job.zub", "[a]\n%s\nsize=1m\n" % line)
                rc, out, err = run("--parse-only", path)
                self.assertEqual(rc, 1)
                self.assertIn(expected, err)
                self.assertIn("while parsing include file", err)
        # Sixteen levels are allowed.
        self.write("deep16.zub", "size=1m\n")
        path = self.write("job.zub", "[a]\ninclude deep1.zub\n")
        rc, _, err = run("--parse-only", path)
        self.assertEqual((rc, err), (0, ""))

    def test_reader_errors(self):
        # (job file text, exact standard error); all exit with 1
        cases = [
            ("size=1m\n[a]\n", "zub: option <size=1m> outside of [] job section\n"),
            ("[a]\nbogusopt=1\n", "Bad option <bogusopt=1>\nzub: job a dropped\n"),
            ("[a]\nsiz=1m\n", "Bad option <siz=1m>\nDid you mean size?\nzub: job a dropped\n"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                rc, out, err = run("--parse-only", self.write("job.zub", text))
                self.assertEqual((rc, err), (1, expected))
        rc, _, err = run("--parse-only", "/nonexistent/job.zub")
        self.assertEqual((rc, err), (1, "zub: unable to open '/nonexistent/job.zub' job file\n"))

    def test_line_length_limit(self):
        ok = self.write("ok.zub", "[a]\n#" + "x" * 8190 + "\nsize=1m\n")
        rc, _, err = run("--parse-only", ok)
        self.assertEqual((rc, err), (0, ""))
        long = self.write("long.zub", "[a]\n#" + "x" * 8191 + "\nsize=1m\n")
        rc, _, err = run("--parse-only", long)
        self.assertEqual(rc, 1)
        self.assertEqual(err, "zub: %s: line 2 is longer than 8191 characters\n" % long)

    def test_standard_input(self):
        rc, out, err = run("--showcmd", "-", stdin=b"[a]\nsize=1m\n")
        self.assertEqual((rc, out, err), (0, "zub --name=a --size=1m \n", ""))
        rc, out, err = run("--parse-only", "-", stdin=b"[a]\nsize=1m\nread_iolog=-\n")
        self.assertEqual(rc, 1)
        self.assertIn("zub: only one user (read_iolog_file/job file) of stdin is permitted at "
                      "once but more than one was found.\n", err)

    def test_malformed_files_never_crash(self):
        cases = [
            b"\x00\x01\x02\xff\xfe[\x00]\n\x7f=\x80\n",
            b"[a]\nsize=" + b"9" * 400 + b"\n",
            b"[a]\nsize=" + b"(" * 5000 + b"1" + b")" * 5000 + b"\n",
            b"[a]\nbs=" + b"(" * 3000 + b"\n",
            b"[" + b"a" * 10000 + b"\n",
            b"[\n",
            b"[]\nsize=1m\n",
            b"[a]\n=\n==\n=1\n",
            b"[a]\nsize\n",
            b"[a]\nsize=1m,,,,,,,,\nbs=-\nrw=:\n",
            b"[a]\ninclude\n",
            b"[a]\nsize=${\n",
            b"[a]\nsize=${" + b"X" * 9000 + b"}\n",
            bytes(range(256)) * 40,
        ]
        for text in cases:
            with self.subTest(text=text[:40]):
                rc, _, err = run("--parse-only", self.write("bad.zub", text), timeout=60)
                self.assertClean(rc, err)
                self.assertIn(rc, (0, 1))


class CommandLineJobTest(TempDirTest):
    def test_command_line_jobs(self):
        # (arguments, exit status, text in standard error)
        cases = [
            (["--parse-only", "--name=a", "--size=1m"], 0, ""),
            (["--parse-only", "--bs=8k", "--name=a", "--size=1m", "--name=global", "--bs=4k"], 0, ""),
            (["--parse-only", "--name=a", "--size"], 1, "zub: option size requires an argument\n"),
            (["--parse-only", "--name="], 1, "zub: option name requires an argument\n"),
            (["--parse-only", "--name=a", "--rw=bogus"], 1, "zub: failed parsing rw=bogus\n"),
            (["--parse-only", "--section=b", "--name=a", "--name=b", "--size=1m"], 0, ""),
            # The options of a filtered-out job are dropped with it.
            (["--parse-only", "--section=b", "--name=a", "--size=bogus", "--name=b",
              "--size=1m"], 0, ""),
            (["--parse-only", "--section=b", "--name=a", "--name=b", "--size=bogus"], 1,
             "zub: failed parsing size=bogus\n"),
        ]
        for args, status, expected in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args, cwd=self.dir)
                self.assertEqual(rc, status, err)
                self.assertIn(expected, err)

    def test_failing_command_line_job_fails_the_run(self):
        # The first job is completed when the second one starts; it must not run alone.
        rc, out, err = run("--name=a", "--size=1m", "--name=b", "--rw=bogus", cwd=self.dir)
        self.assertEqual(rc, 1)
        self.assertNotIn("zub-3.42", out)

    def test_version_line_before_the_run(self):
        rc, out, err = run("--name=a", "--size=1m", cwd=self.dir)
        self.assertEqual(rc, 0, err)
        # the version line follows the job line and comes before the run starts
        self.assertIn("\nzub-3.42\nStarting 1 process\n", out)
        rc, out, err = run("--output-format=json", "--name=a", "--size=1m", cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("{"), out)

    def test_numjobs_copies(self):
        path = self.write("n.zub", "[a]\nsize=1m\nnumjobs=3\n")
        rc, out, err = run(path, cwd=self.dir)
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(sum(1 for l in lines if l.startswith("a: (g=0)")), 1, out)
        self.assertEqual(lines.count("..."), 1, out)


if __name__ == "__main__":
    unittest.main()
