import os
import tempfile
import unittest

from zubtest import run


def job_file(text):
    f = tempfile.NamedTemporaryFile("w", suffix=".zub", delete=False)
    f.write(text)
    f.close()
    return f.name


class OptionTextTest(unittest.TestCase):
    def test_keywords_and_environment_in_job_file(self):
        ncpus = max(1, os.sysconf("SC_NPROCESSORS_CONF"))
        path = job_file("[job1]\nnumjobs=$ncpus*2\nlockmem=${ZUB_T_LOCK}\n"
                        "description=f.$ncpus-1\n")
        try:
            env = dict(os.environ, ZUB_T_LOCK="8k")
            rc, out, err = run("--showcmd", path, env=env)
        finally:
            os.unlink(path)
        self.assertEqual(rc, 0, err)
        # arithmetic for a number, plain substitution for a text
        self.assertIn("--numjobs=%d " % (2 * ncpus), out)
        self.assertIn("--lockmem=8k ", out)
        self.assertIn('--description="f.%d-1"' % ncpus, out)

    def test_misspelt_option_drops_the_job_with_a_suggestion(self):
        path = job_file("[job1]\niodepht=3\nsize=1m\n")
        try:
            rc, out, err = run("--parse-only", path)
        finally:
            os.unlink(path)
        self.assertNotEqual(rc, 0)
        self.assertIn("Bad option <iodepht=3>\nDid you mean iodepth?\n", out + err)
        self.assertIn("zub: job job1 dropped", out + err)

    def test_cmdhelp_names_alias_and_limits(self):
        rc, out, err = run("--cmdhelp=mem_align")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines()[:3], [
            "         iomem_align: IO memory buffer offset alignment",
            "               alias: mem_align",
            "                type: integer value (opt=100)"])
        self.assertIn("range: min=0, max=4294967295", out)

    def test_normal_start_has_no_option_table_warnings(self):
        rc, out, err = run("--cmdhelp=all")
        self.assertEqual(rc, 0, err)
        self.assertNotIn("Option ", out + err)
        self.assertTrue(out.startswith("description             : Text job description\n"))

    def test_cmdhelp_all_lists_every_refinement(self):
        rc, out, err = run("--cmdhelp=all")
        self.assertEqual(rc, 0, err)
        names = [line.split(":")[0].strip() for line in out.splitlines()]
        self.assertEqual(len(names), len(set(names)))
        # refinements of refinements, and parents named by an alias
        for name in ["bs_is_seq_rand", "softrandommap", "pcr_num_regions", "pcr_op",
                     "pcr_cs", "verify_async_cpus", "iomem_align"]:
            self.assertIn(name, names)
        lines = out.splitlines()
        i = next(k for k, l in enumerate(lines) if l.startswith("  bs "))
        self.assertTrue(lines[i + 1].startswith("    bs_is_seq_rand "))


if __name__ == "__main__":
    unittest.main()
