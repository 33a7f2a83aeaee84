#ifndef ZUB_JSON_H
#define ZUB_JSON_H

#include <cstdint>

/*
 * JSON tree for reports: built depth-first, printed once with fixed
 * indentation, freed from the root. Every node is owned by its parent;
 * names and strings are private, escaped copies, so the printed text is
 * valid JSON whatever bytes the caller's text holds.
 */

enum {
	JSON_TYPE_STRING = 0,
	JSON_TYPE_INTEGER = 1,
	JSON_TYPE_FLOAT = 2,
	JSON_TYPE_OBJECT = 3,
	JSON_TYPE_ARRAY = 4,
};

enum {
	JSON_PARENT_TYPE_PAIR = 0,
	JSON_PARENT_TYPE_ARRAY = 1,
};

struct json_pair;
struct json_array;
struct json_object;
struct buf_output;

struct json_value {
	int type;
	union {
		char *string;
		long long integer_number;
		double float_number;
		struct json_object *object;
		struct json_array *array;
	};
	int parent_type;
	union {
		struct json_pair *parent_pair;
		struct json_array *parent_array;
	};
};

struct json_pair {
	char *name;
	struct json_value *value;
	struct json_object *parent;
};

struct json_object {
	struct json_pair **pairs;
	int pair_cnt;
	struct json_value *parent;
};

struct json_array {
	struct json_value **values;
	int value_cnt;
	struct json_value *parent;
};

struct json_object *json_create_object(void);
struct json_array *json_create_array(void);

struct json_value *json_create_value_int(long long number);
struct json_value *json_create_value_float(double number);
struct json_value *json_create_value_string(const char *str);
struct json_value *json_create_value_object(struct json_object *obj);
struct json_value *json_create_value_array(struct json_array *array);

/*
 * Append a pair or an element made from the template value: a string is
 * copied (escaped), a number copied, an object or array is taken over by
 * the tree. Return 0, EINVAL for a null container, name or string, or
 * ENOMEM; on failure nothing is added and an object or array stays the
 * caller's.
 */
int json_object_add_value_type(struct json_object *obj, const char *name,
			       const struct json_value *arg);
int json_array_add_value_type(struct json_array *array, const struct json_value *arg);

int json_object_add_value_int(struct json_object *obj, const char *name, long long val);
int json_object_add_value_float(struct json_object *obj, const char *name, double val);
int json_object_add_value_string(struct json_object *obj, const char *name, const char *val);
int json_object_add_value_object(struct json_object *obj, const char *name,
				 struct json_object *val);
int json_object_add_value_array(struct json_object *obj, const char *name,
				struct json_array *val);
int json_array_add_value_int(struct json_array *array, long long val);
int json_array_add_value_object(struct json_array *array, struct json_object *val);

void json_free_object(struct json_object *obj);
void json_free_value(struct json_value *value);

/* Prints the tree under obj into out, or as normal output when out is null. */
void json_print_object(struct json_object *obj, struct buf_output *out);

#endif
