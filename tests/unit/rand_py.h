/*
 * Joins the model and the caller's script in a temporary file, runs python3 on it and collects
 * standard output through a pipe. If the file cannot be created or written, the result is empty.
 */
#ifndef ZUB_TEST_RAND_PY_H
#define ZUB_TEST_RAND_PY_H

/*
 * An independent Python model of the generators, run from the tests to
 * check exact outputs. The script given to run_py is appended to the model
 * and prints its results; run_py returns the printed text.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

/* Python integers do not wrap, so the masks with M32 and M64 stand in for unsigned overflow. In
   Taus, rs raises only words below mn: rs(3, 7) gives 10, rs(7, 7) stays 7. fill emits four lanes
   per 32 bytes, then continues on lane 0 alone: for n = 45 that is one full round, one 8-byte word
   from seed * G, and the low 5 bytes of seed * G * G. */
static const char rand_py_model[] = R"PY(
import math, sys
M32 = (1 << 32) - 1
M64 = (1 << 64) - 1
G = 0x61c8864680b583eb

def T(s, a, b, c, d, m):
    return ((((s & c) << d) & m) ^ ((((s << a) & m) ^ s) >> b))

class Taus:
    def __init__(self, seed, use64):
        self.use64 = use64
        rs = lambda x, mn: x + mn if x < mn else x
        if use64:
            seed &= M64
            s = [rs(0x553b6f2811 ^ seed, 1)]
            for mn in (7, 15, 33, 49):
                s.append(rs(((s[-1] * 6906969069) & M64) ^ seed, mn))
        else:
            seed &= M32
            s = [rs((0x37db71 ^ seed) & M32, 1)]
            for mn in (7, 15):
                s.append(rs(((s[-1] * 69069) & M32) ^ seed, mn))
        self.s = s
        for _ in range(6):
            self.next()

    def next(self):
        s = self.s
        if self.use64:
            p = [(1, 53, 0xfffffffffffffffe, 10), (24, 50, 0xfffffffffffffe00, 5),
                 (3, 23, 0xfffffffffffff000, 29), (5, 24, 0xfffffffffffe0000, 23),
                 (3, 33, 0xffffffffff800000, 8)]
            m = M64
        else:
            p = [(13, 19, 0xfffffffe, 12), (2, 25, 0xfffffff8, 4), (3, 11, 0xfffffff0, 17)]
            m = M32
        r = 0
        for i, (a, b, c, d) in enumerate(p):
            s[i] = T(s[i], a, b, c, d, m)
            r ^= s[i]
        return r

def fill(n, seed):
    lanes = [seed & M64, (2 * seed) & M64, (3 * seed) & M64, (5 * seed) & M64]
    out = bytearray()
    while n - len(out) >= 32:
        for i in range(4):
            out += lanes[i].to_bytes(8, 'little')
            lanes[i] = (lanes[i] * G) & M64
    while n - len(out) >= 8:
        out += lanes[0].to_bytes(8, 'little')
        lanes[0] = (lanes[0] * G) & M64
    out += lanes[0].to_bytes(8, 'little')[:n - len(out)]
    return bytes(out)
)PY";

static inline std::string run_py(const std::string &script)
{
	char path[] = "/tmp/zub_rand_py_XXXXXX";
	int fd = mkstemp(path);
	std::string out;

	if (fd < 0)
		return out;
	/* The model ends in a newline, so the script begins at column zero and must be unindented
	   top-level code. */
	std::string text = std::string(rand_py_model) + script;
	if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
		close(fd);
		unlink(path);
		return out;
	}
	close(fd);

	std::string cmd = std::string("python3 ") + path;
	FILE *p = popen(cmd.c_str(), "r");
	if (p) {
		char buf[4096];
		size_t n;

		while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
			out.append(buf, n);
		/* pclose waits for python3 to exit, so the unlink cannot remove the file before it is
		   read. */
		pclose(p);
	}
	unlink(path);
	return out;
}

#endif
