/*
 * Generic option engine: finds descriptors, splits values into per-direction
 * parts, parses numbers with size and time suffixes, checks limits and
 * stores into the target record. Runs on the main thread only.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "parse.h"
#include "log.h"
#include "exp/expression-parser.h"

// Either hook may be null: record_kb_base then uses 1024, and help_selected then takes no profile
// as active.
struct parse_hooks parse_hooks;

// Indexed directly by the type value, so the names must stand in the order of enum zub_opt_type; a
// kind added there needs its name at the same place here.
static const char *opt_type_names[] = {
	"OPT_INVALID", "OPT_STR", "OPT_STR_ULL", "OPT_STR_MULTI", "OPT_STR_VAL",
	"OPT_STR_VAL_TIME", "OPT_STR_STORE", "OPT_RANGE", "OPT_INT", "OPT_ULL",
	"OPT_BOOL", "OPT_FLOAT_LIST", "OPT_STR_SET", "OPT_STR_VAL_ZONE",
	"OPT_DEPRECATED", "OPT_SOFT_DEPRECATED", "OPT_UNSUPPORTED",
};

const char *opt_type_name(const struct zub_option *o)
{
	// The cast turns a negative type into a large index, so one comparison covers both ends and a
	// corrupt type still gets a printable name.
	if ((unsigned int) o->type < ZUB_ARRAY_SIZE(opt_type_names))
		return opt_type_names[o->type];
	return "OPT_UNKNOWN?";
}

typedef size_t (*log_fn)(const char *format, ...);

static size_t log_err_sz(const char *format, ...) zub_printf_fmt(1, 2);
// Gives log_err the signature of log_fn, so help output can go to either log through one pointer.
// The text is formatted first and handed on through "%s", so a percent sign in it is not read as a
// format again; text beyond 1023 bytes is cut.
static size_t log_err_sz(const char *format, ...)
{
	char buf[1024];
	va_list args;

	va_start(args, format);
	vsnprintf(buf, sizeof(buf), format, args);
	va_end(args);
	return (size_t) log_err("%s", buf);
}

static log_fn pick_log(int is_err)
{
	return is_err ? log_err_sz : log_info;
}

static bool is_str_kind(enum zub_opt_type t)
{
	return t == ZUB_OPT_STR || t == ZUB_OPT_STR_ULL || t == ZUB_OPT_STR_MULTI ||
	       t == ZUB_OPT_STR_STORE;
}

static bool is_ull_kind(enum zub_opt_type t)
{
	return t == ZUB_OPT_STR_VAL || t == ZUB_OPT_STR_VAL_TIME || t == ZUB_OPT_STR_VAL_ZONE ||
	       t == ZUB_OPT_INT || t == ZUB_OPT_ULL;
}

/* Only the callback whose signature fits the kind counts. */
static bool has_cb(const struct zub_option *o)
{
	// The callback member depends on the kind: str for text, ull for numbers, i for flags. Ranges
	// and float lists have none, so options_init expects an offset for them.
	if (is_str_kind(o->type))
		return o->cb.str != nullptr;
	if (is_ull_kind(o->type))
		return o->cb.ull != nullptr;
	if (o->type == ZUB_OPT_BOOL || o->type == ZUB_OPT_STR_SET)
		return o->cb.i != nullptr;
	return false;
}

// A posval entry with a null or empty name is an unused slot, which the loops over the choices all
// skip. An option with unused slots only has no fixed choices.
static bool has_choices(const struct zub_option *o)
{
	for (const auto &vp : o->posval)
		if (vp.ival && vp.ival[0])
			return true;
	return false;
}

static void show_option_values(const struct zub_option *o, int is_err)
{
	log_fn out = pick_log(is_err);
	bool first = true;

	for (const auto &vp : o->posval) {
		if (!vp.ival || !vp.ival[0])
			continue;
		out("%20s: %-10s", first ? "valid values" : "", vp.ival);
		if (vp.help)
			out(" %s", vp.help);
		out("\n");
		first = false;
	}
	out("\n");
}

static const char *type_help(enum zub_opt_type t)
{
	switch (t) {
	case ZUB_OPT_INVALID:
		return "invalid";
	case ZUB_OPT_STR:
	case ZUB_OPT_STR_ULL:
	case ZUB_OPT_STR_VAL:
	case ZUB_OPT_STR_STORE:
		return "string (opt=bla)";
	case ZUB_OPT_STR_MULTI:
		return "string with possible k/m/g postfix (opt=4k)";
	case ZUB_OPT_STR_VAL_TIME:
		return "string with time postfix (opt=10s)";
	case ZUB_OPT_RANGE:
		return "one to three ranges (opt=1k-4k[,4k-8k[,1k-8k]])";
	case ZUB_OPT_INT:
	case ZUB_OPT_ULL:
		return "integer value (opt=100)";
	case ZUB_OPT_BOOL:
		return "boolean value (opt=1)";
	case ZUB_OPT_FLOAT_LIST:
		return "list of floating point values separated by ':' (opt=5.9:7.8)";
	case ZUB_OPT_STR_SET:
		return "empty or boolean value ([0|1])";
	case ZUB_OPT_STR_VAL_ZONE:
		return "size with possible k/m/g postfix or zone count (opt=4k, opt=8z)";
	case ZUB_OPT_DEPRECATED:
	case ZUB_OPT_SOFT_DEPRECATED:
		return "deprecated";
	case ZUB_OPT_UNSUPPORTED:
		return "unsupported";
	}
	return "unknown";
}

void show_option_help(const struct zub_option *o, int is_err)
{
	log_fn out = pick_log(is_err);

	if (o->alias)
		out("%20s: %s\n", "alias", o->alias);
	out("%20s: %s\n", "type", type_help(o->type));
	out("%20s: %s\n", "default", o->def ? o->def : "no default");
	if (o->prof_name)
		out("%20s: only for profile '%s'\n", "valid", o->prof_name);

	if (o->type == ZUB_OPT_FLOAT_LIST) {
		// Both bounds at zero mean no limits, the same test as in handle_float_list. A bound of
		// DBL_MIN or DBL_MAX is not printed, and min_shown keeps the comma out when the maximum
		// stands alone.
		if (o->minfp != 0.0 || o->maxfp != 0.0) {
			bool min_shown = false;

			out("%20s: ", "range");
			if (o->minfp != DBL_MIN) {
				out("min=%f", o->minfp);
				min_shown = true;
			}
			if (o->maxfp != DBL_MAX)
				out("%smax=%f", min_shown ? ", " : "", o->maxfp);
			out("\n");
		}
	} else if (!has_choices(o) && (o->minval || o->maxval)) {
		out("%20s: min=%d", "range", o->minval);
		if (o->maxval)
			out(", max=%llu", o->maxval);
		out("\n");
	}
	show_option_values(o, is_err);
}

/* ---- number parsing ---- */

static unsigned int record_kb_base(void *data)
{
	// Without a hook a kilobyte is 1024 bytes, and a hook answer other than 1000 counts as 1024
	// too, so get_mult_bytes has just two bases to deal with.
	unsigned int kb = parse_hooks.kb_base ? parse_hooks.kb_base(data) : 1024;

	return kb == 1000 ? 1000 : 1024;
}

// The largest power asked for is 1024^5, for a 'p' suffix; that is 2^50, so the product cannot
// overflow.
static unsigned long long ipow(unsigned long long base, int n)
{
	unsigned long long r = 1;

	while (n-- > 0)
		r *= base;
	return r;
}

/* Suffix text after the digits, lower-cased and cut at a list separator. */
static std::string size_suffix(const char *str)
{
	const char *p = str;
	std::string s;

	// The sign and the digits are skipped: "4k" gives "k", "16" gives nothing, and "0x10" gives
	// "x10", which matches no unit. A lone character bypasses this and comes back whole; a digit
	// matches no unit either.
	if (strlen(str) >= 2) {
		if (*p == '+' || *p == '-')
			p++;
		while (isdigit((unsigned char) *p))
			p++;
		if (!isalpha((unsigned char) *p) && *p != '%')
			return s;
	}
	for (; *p; p++) {
		// Stopping at a separator lets a text such as "1k-4k" be read for its first number:
		// strtoll takes the 1 and the suffix is "k".
		if (*p == ':' || *p == '-' || *p == ',' || *p == '/')
			break;
		s.push_back((char) tolower((unsigned char) *p));
	}
	return s;
}

static unsigned long long get_mult_bytes(const char *str, void *data, bool *percent)
{
	unsigned long long kb_base = record_kb_base(data);
	unsigned long long other = kb_base == 1000 ? 1024 : 1000;
	static const char pows[] = "kmgtp";
	std::string s = size_suffix(str);

	*percent = false;
	if (s.empty())
		return 1;
	if (s[0] == '%') {
		*percent = true;
		return 1;
	}

	const char *hit = strchr(pows, s[0]);
	if (!hit)
		return 1;
	// The place in pows is the exponent: 'k' is 1, 'm' is 2, 'g' is 3, so "2m" at base 1024 is 2 *
	// 1048576.
	int n = (int) (hit - pows) + 1;
	// The "ib" spelling selects the other base. With kb_base 1024, "4k" is 4096 and "4kib" is
	// 4000; with kb_base 1000, "4k" is 4000 and "4kib" is 4096.
	if (s.size() >= 3 && s[1] == 'i' && s[2] == 'b')
		return ipow(other, n);
	return ipow(kb_base, n);
}

// The result is a factor to microseconds. A bare number counts as seconds when is_seconds is set,
// so "10" becomes 10000000, and as microseconds otherwise; "10ms" is 10000 either way.
static unsigned long long get_mult_time(const char *str, int is_seconds)
{
	const char *p = str;

	while (isdigit((unsigned char) *p) || *p == '+' || *p == '-')
		p++;
	if (!isalpha((unsigned char) *p))
		return is_seconds ? 1000000ULL : 1;

	std::string s;
	for (; *p; p++)
		s.push_back((char) tolower((unsigned char) *p));

	// Only the first two letters count here, so "usec" and "msec" work as well. The units below
	// must match whole: "5m" is five minutes, or 300000000.
	if (!s.compare(0, 2, "us"))
		return 1;
	if (!s.compare(0, 2, "ms"))
		return 1000;
	if (s == "s")
		return 1000000ULL;
	if (s == "m")
		return 60ULL * 1000000ULL;
	if (s == "h")
		return 3600ULL * 1000000ULL;
	if (s == "d")
		return 86400ULL * 1000000ULL;
	return 1;
}

/*
 * The parsed number before any percentage encoding; `percent` tells the
 * caller that `*val` holds the complement of a percentage.
 */
static int __str_to_decimal(const char *str, long long *val, int kilo, void *data,
			    int is_seconds, int is_time, bool *percent)
{
	long long v = 0;
	bool from_expr = false;

	*percent = false;
	if (!str || !*str)
		return 1;

	if (str[0] == '(') {
		long long ival;
		double dval;

		// An expression that cannot be evaluated falls through to strtoll, which finds no digit at
		// '(' and so fails the value.
		if (!evaluate_arithmetic_expression(str, &ival, &dval,
						    is_seconds ? 1000000.0 : 1.0, is_time)) {
			// A '(' is not a letter, so get_mult_time below answers 1000000 when is_seconds is
			// set. The evaluator was already given that factor; dividing here keeps it from being
			// applied twice.
			if (!kilo && is_seconds)
				ival /= 1000000LL;
			v = ival;
			from_expr = true;
		}
	}

	if (!from_expr) {
		int base = (strstr(str, "0x") || strstr(str, "0X")) ? 16 : 10;
		char *end;

		// strtoll clamps an overflowing number to the limit and tells so only through errno, which
		// must therefore be cleared before the call.
		errno = 0;
		v = strtoll(str, &end, base);
		if (end == str)
			return 1;
		if (errno == ERANGE) {
			log_err("zub: value '%s' is out of range\n", str);
			return 1;
		}
		/* "1.5g" would silently become 1 byte */
		if (base == 10 && *end == '.') {
			log_err("zub: value '%s' is not an integer\n", str);
			return 1;
		}
	}

	unsigned long long mult;
	if (kilo) {
		mult = get_mult_bytes(str, data, percent);
		// A percentage is held as 2^64 - 1 minus the number, far above any real size: "20%"
		// becomes 18446744073709551595, which reads as -21 in a long long.
		if (*percent) {
			if (v < 0 || v > 100) {
				log_err("zub: percentage '%s' is out of range (0-100)\n", str);
				return 1;
			}
			*val = (long long) (~0ULL - (unsigned long long) v);
			return 0;
		}
	} else {
		mult = get_mult_time(str, is_seconds);
	}

	long long res;
	// A number that fits by itself can still overflow with its unit: "9000p" at base 1024 is 9000
	// * 2^50, above the limit of 2^63.
	if (__builtin_mul_overflow(v, (long long) mult, &res)) {
		log_err("zub: value '%s' is out of range\n", str);
		return 1;
	}
	*val = res;
	return 0;
}

// Answers 0 on success and 1 on failure. The percent flag is dropped here, so with kilo set a
// caller gets "20%" as -21 with nothing to mark it.
int str_to_decimal(const char *str, long long *val, int kilo, void *data, int is_seconds,
		   int is_time)
{
	bool percent;

	return __str_to_decimal(str, val, kilo, data, is_seconds, is_time, &percent);
}

// With kilo 0 the suffix goes through get_mult_time, which needs no record; that is why data can
// be null.
int check_str_time(const char *p, long long *val, int is_seconds)
{
	return str_to_decimal(p, val, 0, nullptr, is_seconds, 1);
}

// Answers 1 on success and 0 on failure, the reverse of str_to_decimal. Infinity and NaN count as
// failure for expressions and plain numbers alike.
int str_to_float(const char *str, double *val, int is_time)
{
	if (!str)
		return 0;
	if (str[0] == '(') {
		long long ival;
		double dval;

		if (!evaluate_arithmetic_expression(str, &ival, &dval, 1.0, is_time)) {
			*val = dval;
			return std::isfinite(dval) ? 1 : 0;
		}
	}
	double d;
	if (sscanf(str, "%lf", &d) != 1 || !std::isfinite(d))
		return 0;
	*val = d;
	return 1;
}

/* ---- white space ---- */

void strip_blank_front(char **p)
{
	// Only the caller's pointer moves and the text is not changed, so a heap string must still be
	// freed through its earlier address.
	char *s = *p;

	if (!s || !*s)
		return;
	while (isspace((unsigned char) *s))
		s++;
	*p = s;
}

void strip_blank_end(char *p)
{
	char *start = p, *s;

	if (!p || !*p)
		return;
	// Comments are cut before blanks are trimmed, so the blanks in front of one become trailing
	// blanks: "bs  ; size" ends as "bs".
	s = strchr(p, ';');
	if (s)
		*s = '\0';
	s = strchr(p, '#');
	if (s)
		*s = '\0';
	if (!*p)
		return;

	s = p + strlen(p);
	// The start bound stops a text of blanks only from running off the front of the buffer; it
	// ends up empty.
	while (s > start && isspace((unsigned char) s[-1]))
		s--;
	*s = '\0';
}

/* ---- storing ---- */

static void *field(const struct zub_option *o, void *data, unsigned int off)
{
	// A profile option writes to the record its own descriptor points to, and the caller's data is
	// ignored for it.
	char *base = (char *) (o->prof_opts ? o->prof_opts : data);

	return base + off;
}

static void store_u32(const struct zub_option *o, void *data, unsigned int off, uint32_t v,
		      bool orval)
{
	uint32_t *p;

	// Offset 0 means that the descriptor has no such field, so the first member of a record cannot
	// be set by offset. With orval the bits are added to those already there, which lets several
	// choices build one mask.
	if (!off)
		return;
	p = (uint32_t *) field(o, data, off);
	if (orval)
		*p |= v;
	else
		*p = v;
}

// As store_u32, for 64-bit fields. The caller has to choose by the real width of the field: eight
// bytes written to a 32-bit one would overwrite its neighbour.
static void store_u64(const struct zub_option *o, void *data, unsigned int off, uint64_t v,
		      bool orval)
{
	uint64_t *p;

	if (!off)
		return;
	p = (uint64_t *) field(o, data, off);
	if (orval)
		*p |= v;
	else
		*p = v;
}

/*
 * Per-direction placement: part k goes to direction k; the last part also
 * fills the directions after it, so one value serves read, write and trim.
 */
static void store_dirs(const struct zub_option *o, void *data, int curr, bool more,
		       uint64_t v, bool is32)
{
	const unsigned int offs[3] = { o->off1, o->off2, o->off3 };

	if (curr > 2)
		return;
	// With "4k" at base 1024, curr is 0 and more is false, so all three fields get 4096. With
	// "4k,8k" the first part sets off1 only, and the second sets off2 and off3 to 8192.
	for (int d = curr; d < 3; d++) {
		if (is32)
			store_u32(o, data, offs[d], (uint32_t) v, false);
		else
			store_u64(o, data, offs[d], v, false);
		if (more)
			break;
	}
}

/*
 * Kinds with a low and a high field: the first part sets off1 and, alone,
 * off2 too; a second part sets off2 (so "1k-4k" is a range).
 */
static void store_pair(const struct zub_option *o, void *data, int curr, bool more,
		       uint64_t v, bool is32)
{
	if (curr == 0) {
		if (is32)
			store_u32(o, data, o->off1, (uint32_t) v, false);
		else
			store_u64(o, data, o->off1, v, false);
	}
	// Parts from the third on meet neither condition and are not stored.
	if (curr == 1 || (curr == 0 && !more)) {
		if (is32)
			store_u32(o, data, o->off2, (uint32_t) v, false);
		else
			store_u64(o, data, o->off2, v, false);
	}
}

static bool ends_with_z(const char *s)
{
	size_t len = strlen(s);

	return len && s[len - 1] == 'z';
}

/* "<count>z": a zone count held as 2^63 + count. */
static int parse_zone_value(const struct zub_option *o, const char *ptr,
			    unsigned long long *val)
{
	// What follows the digits must be exactly "z": "8z" becomes 9223372036854775816, while "z",
	// "8kz" and counts above 4294967295 are refused.
	const char *p = ptr;
	unsigned long long n = 0;

	while (isdigit((unsigned char) *p)) {
		// The arithmetic is checked because a wrapped count could land back below the 32-bit limit
		// tested after the loop.
		if (__builtin_mul_overflow(n, 10ULL, &n) ||
		    __builtin_add_overflow(n, (unsigned long long) (*p - '0'), &n))
			goto bad;
		p++;
	}
	/* the count must fit the 32 bits consumers decode */
	if (p == ptr || strcmp(p, "z") || n > UINT32_MAX)
		goto bad;
	*val = (1ULL << 63) + n;
	return 0;
bad:
	log_err("%s: unexpected zone value '%s'\n", o->name, ptr);
	return 1;
}


/*
 * First `c` at or after `from` outside parentheses: "(8k-4k)" is one
 * expression, not two values.
 */
static size_t find_top(const std::string &s, char c, size_t from, size_t skip = 0)
{
	// Skipped characters still count for nesting but cannot be the hit: with skip 1, the search
	// for '-' in "-4k-8k" passes position 0 and answers 3. An unmatched ')' is ignored rather than
	// taking depth below zero.
	int depth = 0;

	for (size_t i = from; i < s.size(); i++) {
		if (s[i] == '(')
			depth++;
		else if (s[i] == ')' && depth > 0)
			depth--;
		else if (s[i] == c && !depth && i >= from + skip)
			return i;
	}
	return std::string::npos;
}

/* Only text before the first ',' is a number of its own. */
static std::string cut_at_comma(const char *ptr)
{
	std::string s(ptr);
	size_t c = find_top(s, ',', 0);

	return c == std::string::npos ? s : s.substr(0, c);
}

static int check_number(const struct zub_option *o, long long sval, bool percent)
{
	unsigned long long ull = (unsigned long long) sval;
	bool is_int = o->type == ZUB_OPT_INT;

	// Zero has no bit set and would pass the mask test, so it is refused separately.
	if (o->pow2 && (!ull || (ull & (ull - 1)))) {
		log_err("%s: must be a power-of-2\n", o->name);
		return 1;
	}

	/*
	 * A negative number only makes sense for options whose lower limit is
	 * negative; elsewhere it would become a huge unsigned value. minval is
	 * an int, so this also keeps INT values inside 32 bits.
	 */
	if (!percent && sval < 0) {
		if (sval < (long long) o->minval) {
			log_err("%s: min value out of range: %lld (%d min)\n", o->name, sval,
				o->minval);
			return 1;
		}
	} else {
		unsigned long long max = o->maxval;

		/* a 32-bit field cannot hold more, whatever the table says */
		if (is_int && !percent && (!max || max > UINT32_MAX))
			max = UINT32_MAX;
		// A percentage is close to 2^64 at this point, so it passes only when maxval is 0 or lies
		// above the encoded number.
		if (max && ull > max) {
			log_err("%s: max value out of range: %llu (%llu max)\n", o->name, ull, max);
			return 1;
		}
		if (o->minval > 0 && ull < (unsigned long long) o->minval) {
			log_err("%s: min value out of range: %lld (%d min)\n", o->name, sval,
				o->minval);
			return 1;
		}
	}

	if (has_choices(o)) {
		// The number itself must be among the choices, so one inside the limits can still be
		// refused; the listing then shows what is valid.
		for (const auto &vp : o->posval)
			if (vp.ival && vp.ival[0] && vp.oval == ull)
				return 0;
		log_err("zub: value %llu not allowed:\n", ull);
		show_option_values(o, 1);
		return 1;
	}
	return 0;
}

static int handle_str(const struct zub_option *o, const char *ptr, void *data)
{
	std::vector<const struct value_pair *> vps;

	for (const auto &vp : o->posval)
		if (vp.ival && vp.ival[0])
			vps.push_back(&vp);

	if (!vps.empty()) {
		bool matched = false;

		if (ptr) {
			/* longest first, so the store order follows the most specific text */
			std::stable_sort(vps.begin(), vps.end(), [](auto *a, auto *b) {
				return strlen(a->ival) > strlen(b->ival);
			});
			// Only the text before ',' or ':' is compared, so "read:8" matches a choice "read".
			// The callback below still gets the whole text.
			std::string token(ptr, strcspn(ptr, ",:"));
			// The loop does not stop at the first hit: choices that share a name are all stored,
			// and with orval their bits gather in the field.
			for (const auto *vp : vps) {
				if (token != vp->ival)
					continue;
				matched = true;
				if (o->type == ZUB_OPT_STR_ULL)
					store_u64(o, data, o->off1, vp->oval, vp->orval);
				else
					store_u32(o, data, o->off1, (uint32_t) vp->oval, vp->orval);
			}
		}
		if (!matched) {
			// A missing value also ends here when the option has choices, since nothing can match.
			show_option_values(o, 1);
			return 1;
		}
	}

	// The callback runs after the store, so it can already read the new field value. An option
	// with neither choices nor a callback gives the text no meaning and fails.
	if (o->cb.str)
		return o->cb.str(data, ptr);
	return vps.empty() ? 1 : 0;
}

static int handle_str_store(const struct zub_option *o, const char *ptr, void *data)
{
	if (!*ptr)
		return 1;

	if (o->off1) {
		char **cp = (char **) field(o, data, o->off1);

		// The earlier text is released, which is how a user's value replaces a default. The field
		// must therefore hold null or a heap string before the first parse, never uninitialized
		// memory or a literal.
		free(*cp);
		*cp = strdup(ptr);
		if (!*cp) {
			log_err("zub: out of memory storing %s\n", o->name);
			return 1;
		}
		/* the text stays stored; the failure ends the job anyway */
		if (o->maxlen && strlen(ptr) > o->maxlen - 1) {
			// maxlen counts the terminator: a maxlen of 16 admits 15 characters.
			log_err("value exceeds max length of %d\n", (int) o->maxlen - 1);
			return 1;
		}
	}

	// With a callback its answer is final and the choices below are not consulted.
	if (o->cb.str)
		return o->cb.str(data, ptr);

	std::string token(ptr, strcspn(ptr, ",:"));
	// A text that matches no choice is accepted as well and stays as stored.
	for (const auto &vp : o->posval) {
		if (!vp.ival || !vp.ival[0] || token != vp.ival)
			continue;
		if (o->off1) {
			char **cp = (char **) field(o, data, o->off1);
			char *colon = *cp ? strchr(*cp, ':') : nullptr;

			/* "choice:argument": the choice is stored, the argument handed on */
			if (colon) {
				*colon = '\0';
				// The argument lies in the stored copy, right behind the new terminator, so it is
				// valid only until the field is set again or freed.
				if (vp.cb)
					return vp.cb(data, colon + 1);
			}
		}
		break;
	}
	return 0;
}

static int handle_range(const struct zub_option *o, const char *ptr, void *data, int curr,
			bool more)
{
	std::string s = cut_at_comma(ptr);
	/* a leading '-' is the sign of the low end, not the separator */
	size_t sep = s.size() > 1 ? find_top(s, '-', 0, 1) : std::string::npos;

	// Both "1k-4k" and "1k:4k" are ranges. A text with neither separator fails, so a single size
	// is not accepted for this kind.
	if (sep == std::string::npos)
		sep = find_top(s, ':', 0);
	if (sep == std::string::npos)
		return 1;

	std::string lo_s = s.substr(0, sep), hi_s = s.substr(sep + 1);
	long long lo, hi;
	bool p1, p2;

	if (__str_to_decimal(lo_s.c_str(), &lo, 1, data, 0, 0, &p1) ||
	    __str_to_decimal(hi_s.c_str(), &hi, 1, data, 0, 0, &p2))
		return 1;
	if (check_number(o, lo, p1) || check_number(o, hi, p2))
		return 1;

	unsigned long long ulo = (unsigned long long) lo, uhi = (unsigned long long) hi;
	// Bounds given in the wrong order are swapped: "4k-1k" at base 1024 is stored as 1024 and
	// 4096, so the low field never exceeds the high one.
	if (ulo > uhi)
		std::swap(ulo, uhi);

	const unsigned int pairs[3][2] = {
		{ o->off1, o->off2 }, { o->off3, o->off4 }, { o->off5, o->off6 },
	};
	// Placement follows store_dirs with one pair per direction: "1k-4k,8k-16k" puts the first
	// range in direction 0 and the second in 1 and 2. A pair is written only when both its offsets
	// are given.
	for (int d = curr; d < 3; d++) {
		if (pairs[d][0] && pairs[d][1]) {
			store_u64(o, data, pairs[d][0], ulo, false);
			store_u64(o, data, pairs[d][1], uhi, false);
		}
		if (more)
			break;
	}
	return 0;
}

/* Unsigned 32-bit flag value: hexadecimal after "0x", else decimal. */
static int parse_flag_value(const struct zub_option *o, const char *ptr, int *out)
{
	int base = (strstr(ptr, "0x") || strstr(ptr, "0X")) ? 16 : 10;
	const char *p = ptr;
	char *end;

	while (isspace((unsigned char) *p))
		p++;
	// strtoull accepts a sign and would wrap "-1" to a huge number; asking for a digit first keeps
	// signs out.
	if (!isdigit((unsigned char) *p)) {
		log_err("%s: not a number: '%s'\n", o->name, ptr);
		return 1;
	}
	errno = 0;
	unsigned long long v = strtoull(p, &end, base);
	// Nothing but blanks may follow the number, so "1k" fails: flags take no suffix.
	while (isspace((unsigned char) *end))
		end++;
	if (*end) {
		log_err("%s: not a number: '%s'\n", o->name, ptr);
		return 1;
	}
	if (errno == ERANGE || v > UINT32_MAX) {
		log_err("max value out of range: %s (%llu max)\n", ptr,
			o->maxval ? o->maxval : (unsigned long long) UINT32_MAX);
		return 1;
	}
	*out = (int) (unsigned int) v;
	return 0;
}

static int handle_flag(const struct zub_option *o, const char *ptr, void *data, int curr,
		       bool more)
{
	// Without a value the flag is 1, as for an STR_SET option given by name alone. A BOOL without
	// one has already been refused in __handle_option.
	int il = 1;

	if (ptr) {
		if (!*ptr)
			return 1;
		if (parse_flag_value(o, ptr, &il))
			return 1;
	}
	if (o->maxval && (unsigned long long) (unsigned int) il > o->maxval) {
		log_err("max value out of range: %u (%llu max)\n", (unsigned int) il, o->maxval);
		return 1;
	}
	if (o->minval && il < o->minval) {
		log_err("min value out of range: %d (%d min)\n", il, o->minval);
		return 1;
	}
	// Negation comes after the limits, which therefore apply to what the user wrote: "0" for a
	// negated option stores 1.
	if (o->neg)
		il = !il;

	if (o->cb.i)
		return o->cb.i(data, &il);
	store_pair(o, data, curr, more, (uint32_t) il, true);
	return 0;
}

static int handle_float_list(const struct zub_option *o, const char *ptr, void *data,
			     int curr)
{
	// The first part clears the whole array and the digit count, so nothing of an earlier, longer
	// list remains: "3" after "1.5:2.5" gives 3 and then zeros. The array at off1 must have room
	// for maxlen elements.
	if (curr == 0) {
		if (o->off2)
			*(uint32_t *) field(o, data, o->off2) = 0;
		if (o->off1)
			memset(field(o, data, o->off1), 0, sizeof(zub_fp64_t) * o->maxlen);
	}
	// This must come before the write to list[curr]. Parts count from 0, so a maxlen of 2 refuses
	// the third one.
	if ((unsigned int) curr >= o->maxlen) {
		log_err("the list exceeding max length %d\n", o->maxlen);
		return 1;
	}

	/* an empty part only clears the list; it is not a value */
	if (!*ptr)
		return 1;

	double d;
	if (!str_to_float(ptr, &d, 0)) {
		log_err("not a floating point value: %s\n", ptr);
		return 1;
	}
	if (o->minfp != 0.0 || o->maxfp != 0.0) {
		if (d > o->maxfp) {
			log_err("value out of range: %f (range max: %f)\n", d, o->maxfp);
			return 1;
		}
		if (d < o->minfp) {
			log_err("value out of range: %f (range min: %f)\n", d, o->minfp);
			return 1;
		}
	}

	if (o->off1) {
		zub_fp64_t *list = (zub_fp64_t *) field(o, data, o->off1);
		list[curr].f = d;
	}
	const char *dot = strchr(ptr, '.');
	// The field at off2 keeps the largest number of digits after a point in the list: "5.9:7.85"
	// sets it to 1 and then to 2.
	if (dot && o->off2) {
		uint32_t digits = 0;
		uint32_t *prec = (uint32_t *) field(o, data, o->off2);

		for (const char *p = dot + 1; isdigit((unsigned char) *p); p++)
			digits++;
		if (digits > *prec)
			*prec = digits;
	}
	return 0;
}

static int handle_number(const struct zub_option *o, const char *ptr, void *data, int curr,
			 bool more)
{
	long long sval;
	bool percent = false;

	if (ends_with_z(ptr)) {
		if (o->type != ZUB_OPT_STR_VAL_ZONE) {
			log_err("%s: 'z' suffix isn't applicable\n", o->name);
			return 1;
		}
		unsigned long long zv;
		// A zone count does not go through check_number, so minval, maxval and the choices are not
		// applied to it.
		if (parse_zone_value(o, ptr, &zv))
			return 1;
		sval = (long long) zv;
	} else {
		std::string s = cut_at_comma(ptr);
		bool as_time = o->type == ZUB_OPT_STR_VAL_TIME || o->is_time;

		// On the time path percent stays false and 'm' means minutes; on the size path 'm' is the
		// square of the kilobyte base.
		if (as_time) {
			if (__str_to_decimal(s.c_str(), &sval, 0, data, o->is_seconds, 1, &percent))
				return 1;
		} else if (__str_to_decimal(s.c_str(), &sval, 1, data, 0, 0, &percent)) {
			return 1;
		}
		if (check_number(o, sval, percent))
			return 1;
	}

	unsigned long long ull = (unsigned long long) sval;
	// A callback replaces the store. It is called once per part and is not told which part it
	// gets.
	if (o->cb.ull)
		return o->cb.ull(data, &ull);
	// INT and ULL hold one field per direction, 32 and 64 bits wide. The other number kinds fill a
	// low and a high 64-bit field.
	if (o->type == ZUB_OPT_INT)
		store_dirs(o, data, curr, more, ull, true);
	else if (o->type == ZUB_OPT_ULL)
		store_dirs(o, data, curr, more, ull, false);
	else
		store_pair(o, data, curr, more, ull, false);
	return 0;
}

static int __handle_option(const struct zub_option *o, const char *ptr, void *data,
			   bool more, int curr)
{
	int ret;

	dprint(FD_PARSE, "__handle_option=%s, type=%s, ptr=%s\n", o->name, opt_type_name(o),
	       ptr ? ptr : "(null)");

	// Only these two kinds can stand without a value. The handlers for the others use ptr without
	// testing it, so they depend on this check.
	if (!ptr && o->type != ZUB_OPT_STR && o->type != ZUB_OPT_STR_SET) {
		log_err("Option %s requires an argument\n", o->name);
		return 1;
	}

	switch (o->type) {
	case ZUB_OPT_STR:
	case ZUB_OPT_STR_ULL:
	case ZUB_OPT_STR_MULTI:
		ret = handle_str(o, ptr, data);
		break;
	case ZUB_OPT_STR_VAL_TIME:
	case ZUB_OPT_STR_VAL:
	case ZUB_OPT_INT:
	case ZUB_OPT_ULL:
	case ZUB_OPT_STR_VAL_ZONE:
		ret = handle_number(o, ptr, data, curr, more);
		break;
	case ZUB_OPT_STR_STORE:
		ret = handle_str_store(o, ptr, data);
		break;
	case ZUB_OPT_RANGE:
		ret = handle_range(o, ptr, data, curr, more);
		break;
	case ZUB_OPT_BOOL:
	case ZUB_OPT_STR_SET:
		ret = handle_flag(o, ptr, data, curr, more);
		break;
	case ZUB_OPT_FLOAT_LIST:
		ret = handle_float_list(o, ptr, data, curr);
		break;
	case ZUB_OPT_DEPRECATED:
		// A deprecated option fails the parse, while a soft-deprecated one only prints the notice
		// and goes on. Neither stores anything.
		log_info("Option %s is deprecated\n", o->name);
		ret = 1;
		break;
	case ZUB_OPT_SOFT_DEPRECATED:
		log_info("Option %s is deprecated\n", o->name);
		ret = 0;
		break;
	default:
		log_err("Bad option type %u\n", (unsigned int) o->type);
		ret = 1;
		break;
	}

	if (ret)
		return ret;

	if (o->verify) {
		// verify looks at the record after the store, so a value it refuses is already in place
		// and is not rolled back.
		ret = o->verify(o, data);
		if (ret) {
			log_err("Correct format for offending option\n");
			log_err("%20s: %s\n", o->name, o->help ? o->help : "");
			show_option_help(o, 1);
		}
	}
	return ret;
}

/* Where the next part starts, or npos when this is the last one. */
static size_t next_separator(const struct zub_option *o, const std::string &s, size_t from)
{
	size_t pos;

	switch (o->type) {
	// These kinds keep their separators, as the handlers look for the ',' or ':' themselves, for
	// example in "choice:argument".
	case ZUB_OPT_STR:
	case ZUB_OPT_STR_ULL:
	case ZUB_OPT_STR_STORE:
		return std::string::npos;
	case ZUB_OPT_FLOAT_LIST:
		return find_top(s, ':', from);
	case ZUB_OPT_STR_MULTI:
	case ZUB_OPT_RANGE:
		return find_top(s, ',', from);
	default:
		// The separators are tried in turn, not together: in "1:2,3" the comma wins and the first
		// part is "1:2". Only when no comma is left does ':' split, and after it '-'.
		pos = find_top(s, ',', from);
		if (pos == std::string::npos)
			pos = find_top(s, ':', from);
		/* a '-' at the start of a part is a sign, not a separator */
		if (pos == std::string::npos && from + 1 < s.size())
			pos = find_top(s, '-', from, 1);
		return pos;
	}
}

int handle_option(const struct zub_option *o, const char *ptr, void *data)
{
	if (!ptr)
		return __handle_option(o, nullptr, data, false, 0);

	std::string s(ptr);
	std::vector<std::string> parts;
	size_t from = 0;

	// There is at least one part, and a trailing separator adds an empty one. For an INT option
	// "4k," yields "4k" and "", so direction 0 is set and the others keep their values.
	for (;;) {
		size_t sep = next_separator(o, s, from);

		if (sep == std::string::npos) {
			parts.push_back(s.substr(from));
			break;
		}
		parts.push_back(s.substr(from, sep - from));
		from = sep + 1;
	}

	/*
	 * An empty part leaves its direction alone; any other part that
	 * fails fails the option, so a bad value is never silently dropped.
	 */
	bool any_ok = false, any_bad = false;
	for (size_t k = 0; k < parts.size(); k++) {
		bool more = k + 1 < parts.size();
		// Later parts are handled even after one has failed, so some fields may hold new values
		// although the option as a whole fails.
		int r = __handle_option(o, parts[k].c_str(), data, more, (int) k);

		if (!r)
			any_ok = true;
		else if (!parts[k].empty() || parts.size() == 1)
			any_bad = true;
	}
	// One part has to succeed, so a text of separators only, such as ",", fails too.
	return (any_ok && !any_bad) ? 0 : 1;
}

/* ---- lookup ---- */

static const struct zub_option *__find_option(const struct zub_option *options,
					      const char *name, bool report)
{
	if (!options)
		return nullptr;
	// An entry with a null name ends the table. An unsupported entry is reported and passed over,
	// so a later entry with the same name can still be found.
	for (const struct zub_option *o = options; o->name; o++) {
		if (strcmp(o->name, name) && (!o->alias || strcmp(o->alias, name)))
			continue;
		if (o->type == ZUB_OPT_UNSUPPORTED) {
			if (report)
				log_err("Option <%s>: %s\n", o->name, o->help ? o->help : "");
			continue;
		}
		return o;
	}
	return nullptr;
}

const struct zub_option *find_option(const struct zub_option *options, const char *opt)
{
	if (!options || !opt)
		return nullptr;
	return __find_option(options, opt, true);
}

/* The option name of a text: up to the first '=', blanks and comments cut. */
static std::string option_name(const char *text, const char **value)
{
	const char *eq = strchr(text, '=');
	std::string name = eq ? std::string(text, eq - text) : std::string(text);

	// The value points into text, right after the '=', with its blanks: "bs = 4k" gives the name
	// "bs" and the value " 4k". Without '=' it is null, which handle_option takes as an option
	// given by name alone.
	if (value)
		*value = eq ? eq + 1 : nullptr;
	std::vector<char> buf(name.begin(), name.end());
	buf.push_back('\0');
	strip_blank_end(buf.data());
	return std::string(buf.data());
}

static void add_to_dump_list(const struct zub_option *o, struct flist_head *dump_list,
			     const char *post)
{
	struct print_option *p;

	if (!dump_list)
		return;
	p = (struct print_option *) calloc(1, sizeof(*p));
	if (!p)
		return;
	// The entry gets its own copies, so the list does not depend on the caller's text. When memory
	// runs out the option is just missing from the dump; the parse itself has already succeeded.
	p->name = strdup(o->name);
	p->value = post ? strdup(post) : nullptr;
	if (!p->name || (post && !p->value)) {
		free(p->name);
		free(p->value);
		free(p);
		return;
	}
	flist_add_tail(&p->list, dump_list);
}

int parse_option(char *opt, const char *input, const struct zub_option *options,
		 const struct zub_option **o, void *data, struct flist_head *dump_list)
{
	const char *post;

	if (o)
		*o = nullptr;
	if (!opt)
		return 1;

	/* the caller's text is left untouched so it can report it as given */
	std::string name = option_name(opt, &post);
	const struct zub_option *found = __find_option(options, name.c_str(), true);
	if (!found)
		return 1;
	// Set before the value is handled, so after a failure a caller can tell an unknown name, with
	// *o null, from a bad value.
	if (o)
		*o = found;

	if (handle_option(found, post, data)) {
		log_err("zub: failed parsing %s\n", input ? input : opt);
		return 1;
	}
	add_to_dump_list(found, dump_list, post);
	return 0;
}

int parse_cmd_option(const char *opt, const char *val, const struct zub_option *options,
		     void *data, struct flist_head *dump_list)
{
	// Name and value arrive apart, so unlike in parse_option neither is searched for '=' and the
	// name is not cut at comment signs.
	const struct zub_option *o = find_option(options, opt);

	if (!o) {
		log_err("Bad option <%s>\n", opt);
		return 1;
	}
	if (handle_option(o, val, data)) {
		log_err("zub: failed parsing %s=%s\n", opt, val ? val : "");
		return 1;
	}
	add_to_dump_list(o, dump_list, val);
	return 0;
}

static int text_prio(const char *text, const struct zub_option *options)
{
	if (!text)
		return 0;
	std::string name = option_name(text, nullptr);
	const struct zub_option *o = __find_option(options, name.c_str(), true);
	// An unknown name gets priority 0 instead of an error, which is left to the parse itself.
	return o ? o->prio : 0;
}

void sort_options(char **opts, const struct zub_option *options, int num_opts)
{
	if (!opts || num_opts <= 1)
		return;

	std::vector<std::pair<int, char *>> v;
	for (int i = 0; i < num_opts; i++)
		v.emplace_back(text_prio(opts[i], options), opts[i]);
	// Higher priorities come first. The sort has to be stable: options of equal priority keep
	// their given order, so the later of two plain settings of one field is parsed last and
	// overwrites the first.
	std::stable_sort(v.begin(), v.end(),
			 [](const auto &a, const auto &b) { return a.first > b.first; });
	for (int i = 0; i < num_opts; i++)
		opts[i] = v[i].second;
}

/* ---- suggestions ---- */

int string_distance(const char *s1, const char *s2)
{
	size_t n1 = strlen(s1), n2 = strlen(s2);
	// Levenshtein distance with two rows: prev[j] is the cost of turning the characters of s1
	// handled so far into the first j of s2. "bs" and "bsz" are 1 apart.
	std::vector<int> prev(n2 + 1), cur(n2 + 1);

	for (size_t j = 0; j <= n2; j++)
		prev[j] = (int) j;
	for (size_t i = 1; i <= n1; i++) {
		cur[0] = (int) i;
		for (size_t j = 1; j <= n2; j++) {
			int cost = s1[i - 1] == s2[j - 1] ? 0 : 1;
			cur[j] = std::min({ prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost });
		}
		std::swap(prev, cur);
	}
	// The swap leaves the finished row in prev. With an empty s1 the loop does not run and the
	// answer is the length of s2.
	return prev[n2];
}

bool string_distance_ok(const char *opt, int distance)
{
	size_t len = strlen(opt);

	// Up to half the length, rounded up, may differ: 2 for a name of four letters, 3 for one of
	// five.
	return distance >= 0 && (size_t) distance <= (len + 1) / 2;
}

/* ---- help ---- */

static bool help_selected(const struct zub_option *o)
{
	const char *profile = parse_hooks.profile ? parse_hooks.profile() : nullptr;

	if (o->type == ZUB_OPT_DEPRECATED || o->type == ZUB_OPT_SOFT_DEPRECATED ||
	    o->type == ZUB_OPT_INVALID)
		return false;
	// With an active profile only its own options are listed, otherwise only those that belong to
	// none; the two sets are never mixed.
	if (profile)
		return o->prof_name && !strcmp(o->prof_name, profile);
	return !o->prof_name;
}

static bool names_option(const char *parent, const struct zub_option *o)
{
	return parent && (!strcmp(parent, o->name) || (o->alias && !strcmp(parent, o->alias)));
}

static void print_tree_line(const struct zub_option *o, int level)
{
	std::string label(2 * level, ' ');

	label += o->name;
	log_info("%-24s: %s\n", label.c_str(), o->help ? o->help : "");
}

/*
 * Every option that refines `parent` is listed under it, then its own
 * refinements under it in turn, so each option of the tree is shown. A
 * child stands after its parent in the table, which also bounds the walk.
 */
static void print_descendants(const struct zub_option *options, size_t parent, int level)
{
	for (size_t i = parent + 1; options[i].name; i++) {
		const struct zub_option *o = &options[i];

		if (!help_selected(o) || !names_option(o->parent, &options[parent]))
			continue;
		print_tree_line(o, level);
		print_descendants(options, i, level + 1);
	}
}

int show_cmd_help(const struct zub_option *options, const char *name)
{
	bool show_all = !name || !strcmp(name, "all");
	const struct zub_option *closest = nullptr;
	int best = INT_MAX;
	bool found = false;

	if (!options)
		return 1;
	for (size_t i = 0; options[i].name; i++) {
		const struct zub_option *o = &options[i];

		if (!help_selected(o))
			continue;
		if (show_all) {
			// An option with a parent is printed by print_descendants below that parent; listing
			// it here too would show it twice.
			if (o->parent)
				continue;
			print_tree_line(o, 0);
			print_descendants(options, i, 1);
			found = true;
			continue;
		}
		if (!strcmp(o->name, name) || (o->alias && !strcmp(o->alias, name))) {
			log_info("%20s: %s\n", o->name, o->help ? o->help : "");
			show_option_help(o, 0);
			// The scan goes on after a hit, so several entries that share the name or alias are
			// all shown.
			found = true;
			continue;
		}
		int d = string_distance(name, o->name);
		// The strict comparison lets the earlier entry win a tie.
		if (d < best) {
			best = d;
			closest = o;
		}
	}

	if (found || show_all)
		return 0;

	// The line is left open here, and both branches below end it.
	log_info("No such command: %s", name);
	// The limit is a fixed two edits, whatever the length of the name; string_distance_ok is not
	// used here.
	if (closest && best <= 2) {
		log_info(" - showing closest match\n");
		log_info("%20s: %s\n", closest->name, closest->help ? closest->help : "");
		show_option_help(closest, 0);
	} else {
		log_info("\n");
	}
	return 1;
}

/* ---- table and record life cycle ---- */

void fill_default_options(void *data, const struct zub_option *options)
{
	// Defaults take the same path as user text, so limits, callbacks and verify apply to them as
	// well, in table order.
	for (const struct zub_option *o = options; o->name; o++)
		if (o->def && o->type != ZUB_OPT_INVALID)
			handle_option(o, o->def, data);
}

void options_init(struct zub_option *options)
{
	for (struct zub_option *o = options; o->name; o++) {
		if (o->type == ZUB_OPT_DEPRECATED || o->type == ZUB_OPT_SOFT_DEPRECATED ||
		    o->type == ZUB_OPT_UNSUPPORTED)
			continue;
		// Mistakes in the table are only reported; the setup goes on with the remaining checks and
		// entries.
		if (!o->lname)
			log_err("Option %s: missing long option name\n", o->name);
		if (o->type == ZUB_OPT_BOOL) {
			// A boolean is limited to 0 and 1 whatever the table says; handle_flag enforces this
			// through maxval.
			o->minval = 0;
			o->maxval = 1;
		}
		// A zero maxval stands for no limit. Filling in the largest value of the type makes the
		// limit explicit, so show_option_help prints it too.
		if (o->type == ZUB_OPT_INT && !o->maxval)
			o->maxval = UINT32_MAX;
		if (o->type == ZUB_OPT_ULL && !o->maxval)
			o->maxval = ULLONG_MAX;
		if (o->type == ZUB_OPT_STR_SET && o->def && !o->no_warn_def)
			log_err("Option %s: string set option with default will always be true\n",
				o->name);
		if (!has_cb(o) && !o->off1)
			log_err("Option %s: neither cb nor offset given\n", o->name);
		if (!o->category) {
			log_err("Option %s: no category defined. Setting to misc\n", o->name);
			o->category = ZUB_OPT_C_GENERAL;
			o->group = ZUB_OPT_G_INVALID;
		}
	}

	// A second pass, as an inverse may stand before or after its option. inv_opt points into the
	// table, which must therefore stay where it is; it remains null when no name matches.
	for (struct zub_option *o = options; o->name; o++) {
		if (!o->inverse)
			continue;
		o->inv_opt = nullptr;
		for (struct zub_option *p = options; p->name; p++) {
			if (!strcmp(p->name, o->inverse)) {
				o->inv_opt = p;
				break;
			}
		}
	}
}

/*
 * Strings the engine owns in a record. Profile options live in their
 * profile's record, not in `data`; no_free strings belong to someone else.
 * Two descriptors naming the same field own it once.
 */
static std::vector<unsigned int> owned_string_offsets(const struct zub_option *options)
{
	std::vector<unsigned int> offs;

	for (const struct zub_option *o = options; o->name; o++) {
		if (o->type != ZUB_OPT_STR_STORE || !o->off1 || o->no_free || o->prof_opts)
			continue;
		// A second visit to the same field would make options_mem_dupe copy its own copy and lose
		// the first.
		if (std::find(offs.begin(), offs.end(), o->off1) == offs.end())
			offs.push_back(o->off1);
	}
	return offs;
}

void options_mem_dupe(const struct zub_option *options, void *data)
{
	// For a record that was copied as plain memory and so shares its strings with the source. The
	// old pointer is replaced but not freed, because the source still owns it. Call this once per
	// copy, before either record is freed.
	for (unsigned int off : owned_string_offsets(options)) {
		char **cp = (char **) ((char *) data + off);

		if (*cp)
			*cp = strdup(*cp);
	}
}

void options_free(const struct zub_option *options, void *data)
{
	for (unsigned int off : owned_string_offsets(options)) {
		char **cp = (char **) ((char *) data + off);

		// The field is set to null afterwards, so a second call frees nothing and handle_str_store
		// can fill the record again.
		free(*cp);
		*cp = nullptr;
	}
}
