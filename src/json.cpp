/*
 * Builds a JSON tree in heap memory, prints it as indented text and frees it from the root. The
 * typed add functions wrap their argument in a stack template, value_from_template turns that into
 * a heap node, and the node is linked to its container only after every allocation has succeeded.
 * Text is escaped when it enters the tree, so printing copies it out unchanged. The parent links
 * set by a successful add give the indentation of a subtree that is printed by itself, and a print
 * that fails is withdrawn whole.
 */
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "json.h"
#include "lib/output_buffer.h"
#include "log.h"

struct json_object *json_create_object(void)
{
	return static_cast<struct json_object *>(calloc(1, sizeof(struct json_object)));
}

struct json_array *json_create_array(void)
{
	return static_cast<struct json_array *>(calloc(1, sizeof(struct json_array)));
}

static struct json_value *new_value(int type)
{
	struct json_value *value = static_cast<struct json_value *>(calloc(1, sizeof(*value)));

	if (value)
		value->type = type;
	return value;
}

/*
 * Copy of str that is a valid JSON string body: quote and backslash get a
 * backslash, control characters become \u00XX. Other bytes pass unchanged.
 */
static char *strdup_escape(const char *str)
{
	static const char hex[] = "0123456789abcdef";
	size_t len = 0;

	// Bytes are read as unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative and
	// fall into the control range below 0x20. The lengths counted here must match what the second
	// loop writes: a quote between two letters and then a newline, 4 bytes, need 1 + 2 + 1 + 6 =
	// 10, plus the terminator.
	for (const unsigned char *p = (const unsigned char *)str; *p; p++) {
		if (*p == '"' || *p == '\\')
			len += 2;
		else if (*p < 0x20)
			len += 6;
		else
			len++;
	}

	char *ret = static_cast<char *>(malloc(len + 1));
	if (!ret)
		return nullptr;

	char *q = ret;
	for (const unsigned char *p = (const unsigned char *)str; *p; p++) {
		if (*p == '"' || *p == '\\') {
			*q++ = '\\';
			*q++ = *p;
		} else if (*p < 0x20) {
			// Four characters without a terminator, then two hex digits: 0x1f ends in 1 and f.
			memcpy(q, "\\u00", 4);
			q[4] = hex[*p >> 4];
			q[5] = hex[*p & 0xf];
			q += 6;
		} else {
			*q++ = *p;
		}
	}
	*q = '\0';
	return ret;
}

struct json_value *json_create_value_int(long long number)
{
	struct json_value *value = new_value(JSON_TYPE_INTEGER);

	if (value)
		value->integer_number = number;
	return value;
}

struct json_value *json_create_value_float(double number)
{
	struct json_value *value = new_value(JSON_TYPE_FLOAT);

	if (value)
		value->float_number = number;
	return value;
}

struct json_value *json_create_value_string(const char *str)
{
	if (!str)
		return nullptr;

	struct json_value *value = new_value(JSON_TYPE_STRING);
	if (!value)
		return nullptr;
	value->string = strdup_escape(str);
	if (!value->string) {
		free(value);
		return nullptr;
	}
	return value;
}

struct json_value *json_create_value_object(struct json_object *obj)
{
	if (!obj)
		return nullptr;

	struct json_value *value = new_value(JSON_TYPE_OBJECT);

	if (value) {
		value->object = obj;
		obj->parent = value;
	}
	return value;
}

struct json_value *json_create_value_array(struct json_array *array)
{
	if (!array)
		return nullptr;

	struct json_value *value = new_value(JSON_TYPE_ARRAY);

	if (value) {
		value->array = array;
		array->parent = value;
	}
	return value;
}

static void json_free_array(struct json_array *array)
{
	if (!array)
		return;
	for (int i = 0; i < array->value_cnt; i++)
		json_free_value(array->values[i]);
	free(array->values);
	free(array);
}

// Frees the value and what hangs below it, recursing once per nesting level. The slot that pointed
// to it is not cleared, so calling this on a value still in a tree leaves its container with a
// dangling pointer.
void json_free_value(struct json_value *value)
{
	if (!value)
		return;
	switch (value->type) {
	case JSON_TYPE_STRING:
		free(value->string);
		break;
	case JSON_TYPE_OBJECT:
		json_free_object(value->object);
		break;
	case JSON_TYPE_ARRAY:
		json_free_array(value->array);
		break;
	}
	free(value);
}

void json_free_object(struct json_object *obj)
{
	if (!obj)
		return;
	for (int i = 0; i < obj->pair_cnt; i++) {
		struct json_pair *pair = obj->pairs[i];

		free(pair->name);
		json_free_value(pair->value);
		free(pair);
	}
	free(obj->pairs);
	free(obj);
}

/*
 * New value from a caller's template. An object or array is only pointed
 * to here; its parent is set once the add cannot fail any more, so a
 * failed add hands it back untouched.
 */
static int value_from_template(const struct json_value *arg, struct json_value **ret)
{
	switch (arg->type) {
	case JSON_TYPE_STRING:
		// Checked here because json_create_value_string also returns null for a null string, which
		// the last line of this function would report as ENOMEM.
		if (!arg->string)
			return EINVAL;
		*ret = json_create_value_string(arg->string);
		break;
	case JSON_TYPE_INTEGER:
		*ret = json_create_value_int(arg->integer_number);
		break;
	case JSON_TYPE_FLOAT:
		*ret = json_create_value_float(arg->float_number);
		break;
	case JSON_TYPE_OBJECT:
		if (!arg->object)
			return EINVAL;
		*ret = new_value(JSON_TYPE_OBJECT);
		if (*ret)
			(*ret)->object = arg->object;
		break;
	case JSON_TYPE_ARRAY:
		if (!arg->array)
			return EINVAL;
		*ret = new_value(JSON_TYPE_ARRAY);
		if (*ret)
			(*ret)->array = arg->array;
		break;
	// The result pointer is left unwritten here; both callers leave on a nonzero return before
	// reading it.
	default:
		return EINVAL;
	}
	return *ret ? 0 : ENOMEM;
}

/* Frees a value that never entered the tree, leaving the caller's node alone. */
static void discard_value(struct json_value *value)
{
	if (value->type == JSON_TYPE_STRING)
		free(value->string);
	free(value);
}

/* The node a container value holds learns its parent only once the add succeeded. */
static void adopt(struct json_value *value)
{
	if (value->type == JSON_TYPE_OBJECT)
		value->object->parent = value;
	else if (value->type == JSON_TYPE_ARRAY)
		value->array->parent = value;
}

/* Grows a pointer array by one slot; false when it cannot. */
static bool append_slot(void ***slots, int cnt, void *item)
{
	// The count is an int, so one more slot would overflow it.
	if (cnt == INT_MAX)
		return false;
	// The result goes to a separate pointer, as on failure the old array is still valid and owned
	// by the container. For the first item the array is null and realloc acts as malloc. Callers
	// raise their count only after success, so it never covers an unfilled slot.
	void **n = static_cast<void **>(realloc(*slots, (cnt + 1) * sizeof(void *)));
	if (!n)
		return false;
	n[cnt] = item;
	*slots = n;
	return true;
}

// Existing names are not searched, so a name added twice gives two pairs.
int json_object_add_value_type(struct json_object *obj, const char *name,
			       const struct json_value *arg)
{
	struct json_value *value;
	struct json_pair *pair;
	int ret;

	if (!obj || !name || !arg)
		return EINVAL;
	ret = value_from_template(arg, &value);
	if (ret)
		return ret;

	pair = static_cast<struct json_pair *>(calloc(1, sizeof(*pair)));
	if (!pair)
		goto fail_value;
	pair->name = strdup_escape(name);
	if (!pair->name)
		goto fail_pair;
	pair->value = value;
	pair->parent = obj;
	// Last step that can fail. Until it succeeds obj holds no trace of the new pair, so the labels
	// below need to free only the new pieces.
	if (!append_slot(reinterpret_cast<void ***>(&obj->pairs), obj->pair_cnt, pair))
		goto fail_name;
	obj->pair_cnt++;

	value->parent_type = JSON_PARENT_TYPE_PAIR;
	value->parent_pair = pair;
	adopt(value);
	return 0;

// The labels undo in reverse order of creation and fall through, so each jump frees just what
// existed at that point.
fail_name:
	free(pair->name);
fail_pair:
	free(pair);
fail_value:
	discard_value(value);
	return ENOMEM;
}

int json_array_add_value_type(struct json_array *array, const struct json_value *arg)
{
	struct json_value *value;
	int ret;

	if (!array || !arg)
		return EINVAL;
	ret = value_from_template(arg, &value);
	if (ret)
		return ret;
	// An element has no pair: the value itself takes the slot and is all there is to discard on
	// failure.
	if (!append_slot(reinterpret_cast<void ***>(&array->values), array->value_cnt, value)) {
		discard_value(value);
		return ENOMEM;
	}
	array->value_cnt++;

	value->parent_type = JSON_PARENT_TYPE_ARRAY;
	value->parent_array = array;
	adopt(value);
	return 0;
}

int json_object_add_value_int(struct json_object *obj, const char *name, long long val)
{
	struct json_value arg = {};

	arg.type = JSON_TYPE_INTEGER;
	arg.integer_number = val;
	return json_object_add_value_type(obj, name, &arg);
}

int json_object_add_value_float(struct json_object *obj, const char *name, double val)
{
	struct json_value arg = {};

	arg.type = JSON_TYPE_FLOAT;
	arg.float_number = val;
	return json_object_add_value_type(obj, name, &arg);
}

int json_object_add_value_string(struct json_object *obj, const char *name, const char *val)
{
	struct json_value arg = {};

	arg.type = JSON_TYPE_STRING;
	/* Only read: the tree stores its own escaped copy. */
	arg.string = const_cast<char *>(val);
	return json_object_add_value_type(obj, name, &arg);
}

int json_object_add_value_object(struct json_object *obj, const char *name,
				 struct json_object *val)
{
	struct json_value arg = {};

	arg.type = JSON_TYPE_OBJECT;
	arg.object = val;
	return json_object_add_value_type(obj, name, &arg);
}

int json_object_add_value_array(struct json_object *obj, const char *name,
				struct json_array *val)
{
	struct json_value arg = {};

	arg.type = JSON_TYPE_ARRAY;
	arg.array = val;
	return json_object_add_value_type(obj, name, &arg);
}

int json_array_add_value_int(struct json_array *array, long long val)
{
	struct json_value arg = {};

	arg.type = JSON_TYPE_INTEGER;
	arg.integer_number = val;
	return json_array_add_value_type(array, &arg);
}

int json_array_add_value_object(struct json_array *array, struct json_object *val)
{
	struct json_value arg = {};

	arg.type = JSON_TYPE_OBJECT;
	arg.object = val;
	return json_array_add_value_type(array, &arg);
}

/*
 * Indentation level of the line a value is printed on: one deeper than the
 * line its container opens on.
 */
static int json_value_level(const struct json_value *value);

// Climbs the parent links to the root, which has level 0. For an object inside an array that is a
// member of the root, the array is at level 1 and the object at 2, the same numbers print_value
// reaches on its way down.
static int json_object_level(const struct json_object *obj)
{
	return obj->parent ? json_value_level(obj->parent) : 0;
}

static int json_value_level(const struct json_value *value)
{
	if (value->parent_type == JSON_PARENT_TYPE_PAIR)
		return json_object_level(value->parent_pair->parent) + 1;
	const struct json_array *array = value->parent_array;
	return (array->parent ? json_value_level(array->parent) : 0) + 1;
}

// Output target plus a sticky failure flag: after the first short write put does nothing more, so
// the print functions need no checks and json_print_object looks at the flag once.
struct json_printer {
	struct buf_output *out;
	bool failed;
};

static void put(struct json_printer *p, const char *s, size_t len)
{
	if (!p->failed && buf_output_add(p->out, s, len) != len)
		p->failed = true;
}

static void puts_lit(struct json_printer *p, const char *s)
{
	put(p, s, strlen(s));
}

static void put_indent(struct json_printer *p, int level)
{
	for (int i = 0; i < level; i++)
		put(p, "  ", 2);
}

/*
 * Fixed notation with six decimals and a "." whatever the process locale;
 * NaN and infinities have no JSON form and print as zero.
 */
static void put_float(struct json_printer *p, double val)
{
	// Room for the widest result: the largest double has 309 digits before the point, and with
	// sign, point and six decimals comes to 317 characters.
	char buf[400];

	if (!std::isfinite(val))
		val = 0.0;
	auto res = std::to_chars(buf, buf + sizeof(buf), val, std::chars_format::fixed, 6);
	if (res.ec != std::errc())
		p->failed = true;
	else
		put(p, buf, res.ptr - buf);
}

static void print_object(struct json_printer *p, const struct json_object *obj, int level);
static void print_array(struct json_printer *p, const struct json_array *array, int level);

static void print_value(struct json_printer *p, const struct json_value *value, int level)
{
	// A long long needs at most 20 characters, sign included, so snprintf never truncates and its
	// result is the true length.
	char buf[32];

	switch (value->type) {
	case JSON_TYPE_STRING:
		put(p, "\"", 1);
		// Already escaped when it was stored; escaping again would double the backslashes.
		puts_lit(p, value->string);
		put(p, "\"", 1);
		break;
	case JSON_TYPE_INTEGER:
		put(p, buf, snprintf(buf, sizeof(buf), "%lld", value->integer_number));
		break;
	case JSON_TYPE_FLOAT:
		put_float(p, value->float_number);
		break;
	case JSON_TYPE_OBJECT:
		print_object(p, value->object, level);
		break;
	case JSON_TYPE_ARRAY:
		print_array(p, value->array, level);
		break;
	}
}

static void print_object(struct json_printer *p, const struct json_object *obj, int level)
{
	// The caller has already written whatever stands before the brace, so only the lines after it
	// are indented. An empty object still gets both newlines, which leaves a blank line between
	// its braces.
	puts_lit(p, "{\n");
	for (int i = 0; i < obj->pair_cnt; i++) {
		if (i)
			puts_lit(p, ",\n");
		put_indent(p, level + 1);
		put(p, "\"", 1);
		puts_lit(p, obj->pairs[i]->name);
		puts_lit(p, "\" : ");
		print_value(p, obj->pairs[i]->value, level + 1);
	}
	puts_lit(p, "\n");
	put_indent(p, level);
	puts_lit(p, "}");
}

static void print_array(struct json_printer *p, const struct json_array *array, int level)
{
	puts_lit(p, "[\n");
	for (int i = 0; i < array->value_cnt; i++) {
		if (i)
			puts_lit(p, ",\n");
		put_indent(p, level + 1);
		print_value(p, array->values[i], level + 1);
	}
	puts_lit(p, "\n");
	put_indent(p, level);
	puts_lit(p, "]");
}

void json_print_object(struct json_object *obj, struct buf_output *out)
{
	struct buf_output local;
	struct json_printer p;

	if (!obj)
		return;
	if (!out) {
		buf_output_init(&local);
		p.out = &local;
	} else {
		p.out = out;
	}
	p.failed = false;

	// Text already in the caller's buffer ends here and is kept if printing fails.
	size_t start = p.out->buflen;
	// An object deeper in a tree is printed with the indentation of its real place, not as a root.
	print_object(&p, obj, json_object_level(obj));

	if (p.failed) {
		/* A cut-off tree would not parse: leave no part of it behind. */
		if (p.out->buflen > start)
			memset(p.out->buf + start, 0, p.out->buflen - start);
		p.out->buflen = start;
	} else if (!out) {
		/* One write, so the tree is not interleaved with other output. */
		log_info_buf(local.buf, local.buflen);
	}
	if (!out)
		buf_output_free(&local);
}
