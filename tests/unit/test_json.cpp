/*
 * Builds small JSON trees and compares the printed text byte for byte, with Python's parser as a
 * second judge of escaping and numbers. The text goes to a growing buffer, or to f_out when none
 * is given; the last test checks how that buffer grows. Attached values are freed through their
 * root. The numeric locale and f_out belong to the whole process, so the tests changing them set
 * them back before comparing text.
 */
#include <gtest/gtest.h>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include "json.h"
#include "lib/output_buffer.h"
#include "log.h"

// Copies by length, as a buffer that is exactly full has no terminating zero; one that never got
// memory gives an empty string.
static std::string print(struct json_object *obj)
{
	struct buf_output out;

	buf_output_init(&out);
	json_print_object(obj, &out);
	std::string s(out.buf ? out.buf : "", out.buflen);
	buf_output_free(&out);
	return s;
}

TEST(Json, LayoutFollowsNestingLevels)
{
	struct json_object *root = json_create_object();
	EXPECT_EQ(print(root), "{\n\n}");

	struct json_object *b = json_create_object();
	ASSERT_EQ(json_object_add_value_int(root, "a", 1), 0);
	// b is attached while still empty; the tree keeps the pointer, so the pair added to b
	// afterwards shows up in the output.
	ASSERT_EQ(json_object_add_value_object(root, "b", b), 0);
	ASSERT_EQ(json_object_add_value_float(b, "c", 2.5), 0);
	EXPECT_EQ(print(root), "{\n"
			       "  \"a\" : 1,\n"
			       "  \"b\" : {\n"
			       "    \"c\" : 2.500000\n"
			       "  }\n"
			       "}");
	json_free_object(root);

	root = json_create_object();
	struct json_array *arr = json_create_array(), *inner = json_create_array();
	struct json_object *elem = json_create_object();
	// An array goes into another array through the call that takes a typed value, so both type and
	// the array pointer must be set.
	struct json_value inner_arg = {};
	inner_arg.type = JSON_TYPE_ARRAY;
	inner_arg.array = inner;
	ASSERT_EQ(json_object_add_value_array(root, "arr", arr), 0);
	ASSERT_EQ(json_array_add_value_int(arr, 1), 0);
	ASSERT_EQ(json_array_add_value_object(arr, elem), 0);
	ASSERT_EQ(json_object_add_value_int(elem, "x", -3), 0);
	ASSERT_EQ(json_array_add_value_type(arr, &inner_arg), 0);
	ASSERT_EQ(json_array_add_value_int(inner, 7), 0);
	ASSERT_EQ(json_object_add_value_array(root, "e", json_create_array()), 0);
	EXPECT_EQ(print(root), "{\n"
			       "  \"arr\" : [\n"
			       "    1,\n"
			       "    {\n"
			       "      \"x\" : -3\n"
			       "    },\n"
			       "    [\n"
			       "      7\n"
			       "    ]\n"
			       "  ],\n"
			       "  \"e\" : [\n"
			       "\n"
			       "  ]\n"
			       "}");
	/* A subtree printed alone keeps the depth it has in its tree. */
	EXPECT_EQ(print(elem), "{\n      \"x\" : -3\n    }");
	json_free_object(root);
}

/*
 * Python's parser must accept the text and decode every name and value back
 * to what was put in; non-finite floats must come back as 0.
 */
TEST(Json, OutputParsesAsValidJson)
{
	struct json_object *root = json_create_object();
	struct json_array *arr = json_create_array();
	struct json_object *elem = json_create_object();

	json_object_add_value_string(root, "k\x01\"\\", "a\nb\t\"\\\x1f\x7f\xc3\xa9");
	json_object_add_value_float(root, "f", 2.5);
	json_object_add_value_float(root, "neg", -0.125);
	json_object_add_value_float(root, "nan", NAN);
	json_object_add_value_float(root, "inf", INFINITY);
	json_object_add_value_float(root, "ninf", -INFINITY);
	json_object_add_value_int(root, "min", LLONG_MIN);
	json_object_add_value_array(root, "arr", arr);
	json_array_add_value_int(arr, 1);
	json_array_add_value_object(arr, elem);
	json_object_add_value_int(elem, "x", -3);
	json_object_add_value_object(root, "o", json_create_object());
	std::string text = print(root);
	json_free_object(root);

	// The shell takes the script in single quotes, so it must not contain one; the raw string
	// leaves the escapes for Python to decode. Python holds 0 == 0.0 true, hence the extra check
	// that non-finite values were printed as floats.
	FILE *py = popen(R"(python3 -c '
import json, sys
d = json.loads(sys.stdin.buffer.read())
want = {"k\x01\x22\x5c": "a\nb\t\x22\x5c\x1f\x7f\u00e9", "f": 2.5, "neg": -0.125,
        "nan": 0, "inf": 0, "ninf": 0, "min": -9223372036854775808,
        "arr": [1, {"x": -3}], "o": {}}
ok = d == want and all(type(d[k]) is float for k in ("f", "nan", "inf", "ninf"))
print("" if ok else repr(d), file=sys.stderr, end="")
sys.exit(0 if ok else 1)
')", "w");
	ASSERT_NE(py, nullptr);
	fwrite(text.data(), 1, text.size(), py);
	// Python's read() returns only at end of file, which comes when pclose closes the pipe; pclose
	// then waits for the exit status.
	int status = pclose(py);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

TEST(Json, FloatsUseADotUnderACommaLocale)
{
	static const char *const names[] = { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8",
					     "fr_FR.utf8", "nl_NL.UTF-8", "ru_RU.UTF-8" };
	char probe[16] = "";

	for (const char *name : names) {
		if (setlocale(LC_NUMERIC, name)) {
			snprintf(probe, sizeof(probe), "%.1f", 2.5);
			break;
		}
	}
	// Judged by what printf produces: the probe stays empty if no name loaded, and a dot means the
	// locale is no use here.
	if (std::string(probe) != "2,5") {
		/* None installed: compile one into a private directory. */
		char dir[] = "/tmp/zub-locale-XXXXXX";
		if (mkdtemp(dir)) {
			std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir +
					  "/de_DE.UTF-8 >/dev/null 2>&1";
			if (system(cmd.c_str()) == 0) {
				// glibc looks for compiled locales in LOCPATH, so it must be set before setlocale
				// is tried again.
				setenv("LOCPATH", dir, 1);
				if (setlocale(LC_NUMERIC, "de_DE.UTF-8"))
					snprintf(probe, sizeof(probe), "%.1f", 2.5);
			}
			system((std::string("rm -rf ") + dir).c_str());
		}
	}
	if (std::string(probe) != "2,5") {
		setlocale(LC_NUMERIC, "C");
		GTEST_SKIP() << "no comma-decimal locale available";
	}

	struct json_object *root = json_create_object();
	// This value is exact in binary, so six decimals give .062500 without rounding, and its seven
	// integer digits would reveal a thousands separator.
	json_object_add_value_float(root, "f", 1234567.0625);
	std::string text = print(root);
	setlocale(LC_NUMERIC, "C");
	json_free_object(root);
	EXPECT_EQ(text, "{\n  \"f\" : 1234567.062500\n}");
}

TEST(Json, RejectedAddLeavesTreeUnchanged)
{
	struct json_object *root = json_create_object();
	struct json_object *child = json_create_object();

	EXPECT_EQ(json_object_add_value_string(root, "s", nullptr), EINVAL);
	EXPECT_EQ(json_object_add_value_object(root, nullptr, child), EINVAL);
	EXPECT_EQ(json_object_add_value_int(nullptr, "i", 1), EINVAL);
	EXPECT_EQ(root->pair_cnt, 0);
	EXPECT_EQ(child->parent, nullptr);
	// The refused add left child without a parent, so freeing root would not reach it.
	json_free_object(child);
	json_free_object(root);
}

TEST(Json, PrintWithoutBufferIsNormalOutput)
{
	FILE *out = tmpfile();
	ASSERT_NE(out, nullptr);
	f_out = out;

	struct json_object *root = json_create_object();
	json_object_add_value_string(root, "n", "v");
	json_print_object(root, nullptr);
	json_free_object(root);

	char buf[64] = "";
	// An update stream needs a reposition between writing and reading.
	rewind(out);
	size_t n = fread(buf, 1, sizeof(buf) - 1, out);
	// Restored before fclose, so later output can't go to a closed stream.
	f_out = stdout;
	fclose(out);
	EXPECT_EQ(std::string(buf, n), "{\n  \"n\" : \"v\"\n}");
}

TEST(OutputBuffer, GrowsByAtLeast1KiBAndZeroesTheRest)
{
	struct buf_output out;
	std::string big(3000, 'y');

	buf_output_init(&out);
	EXPECT_EQ(buf_output_add(&out, "0123456789", 10), 10u);
	ASSERT_EQ(out.max_buflen, 1024u);
	EXPECT_EQ(out.buflen, 10u);
	for (size_t i = 10; i < out.max_buflen; i++)
		ASSERT_EQ(out.buf[i], 0) << i;

	/* Exactly full: no growth, no terminating zero. */
	std::string fill(1014, 'x');
	EXPECT_EQ(buf_output_add(&out, fill.data(), fill.size()), 1014u);
	EXPECT_EQ(out.max_buflen, 1024u);

	// The full buffer must grow by the 3000 bytes needed, as 1024 would be too little: 1024 + 3000
	// = 4024.
	EXPECT_EQ(buf_output_add(&out, big.data(), big.size()), 3000u);
	EXPECT_EQ(out.max_buflen, 4024u);
	EXPECT_EQ(std::string(out.buf, out.buflen), "0123456789" + fill + big);

	buf_output_free(&out);
	EXPECT_EQ(out.buf, nullptr);
	EXPECT_EQ(out.buflen, 0u);
	EXPECT_EQ(out.max_buflen, 0u);
}
