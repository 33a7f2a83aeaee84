/*
 * Arithmetic in option values: a hand-written scanner and a
 * precedence-climbing parser. Binding, loosest first: "+" "-"; a unit
 * suffix (so 2*3k is (2*3)k and 1+2k is 1+(2k)); "*" "/"; "^" (right
 * associative); "%" (so 2^3%2 is 2^(3%2)); unary minus (so -2^2 is (-2)^2).
 *
 * Every value carries an integer and a double. Integer arithmetic is
 * checked: a result outside the signed 64-bit range, or a double that must
 * become an integer and cannot, fails the whole expression.
 */
#include "exp/expression-parser.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "compiler.h"

/* Longer input is refused rather than cut, so a truncated value is never used. */
#define EXPR_MAX_LEN	997
/* Nesting of sub-expressions; keeps the recursion small whatever the input. */
#define EXPR_MAX_DEPTH	256

struct parser_value_type {
	double dval;
	int64_t ival;
	int has_dval;	/* from a floating literal; ival follows dval */
};

enum token_kind {
	TOK_END,
	TOK_NUMBER,
	TOK_SUFFIX,
	TOK_OP,
	TOK_BAD,
};

struct token {
	enum token_kind kind;
	char op;
	struct parser_value_type val;	/* NUMBER; SUFFIX: the unit in ival */
};

struct expr_parser {
	const char *pos;
	int is_time;
	int depth;
	int units_specified;
	struct token tok;	/* lookahead */
};

enum {
	PREC_LOWEST = 0,
	PREC_ADD = 1,
	PREC_SUFFIX = 2,
	PREC_MUL = 3,
	PREC_POW = 4,
	PREC_MOD = 5,
	PREC_UNARY = 6,
};

struct unit_suffix {
	const char *name;
	int64_t value;
	int64_t time_value;	/* when scanning a time; 0: same as value */
};

/* Longest names first, so the first match is the longest one. */
static const struct unit_suffix unit_suffixes[] = {
	{ "kib", 1000LL, 0 },
	{ "mib", 1000000LL, 0 },
	{ "gib", 1000000000LL, 0 },
	{ "tib", 1000000000000LL, 0 },
	{ "pib", 1000000000000000LL, 0 },
	{ "kb", 1LL << 10, 0 },
	{ "mb", 1LL << 20, 0 },
	{ "gb", 1LL << 30, 0 },
	{ "tb", 1LL << 40, 0 },
	{ "pb", 1LL << 50, 0 },
	{ "ms", 1000LL, 0 },
	{ "us", 1LL, 0 },
	{ "k", 1LL << 10, 0 },
	{ "m", 1LL << 20, 60000000LL },
	{ "g", 1LL << 30, 0 },
	{ "t", 1LL << 40, 0 },
	{ "p", 1LL << 50, 0 },
	{ "s", 1000000LL, 0 },
	{ "h", 3600000000LL, 0 },
	{ "d", 86400000000LL, 0 },
};

static bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

static int hex_digit(char c)
{
	if (is_digit(c))
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

static bool is_alpha(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* Truncates toward zero; false for NaN and values outside int64_t. */
static bool dbl_to_i64(double d, int64_t *out)
{
	if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
		return false;
	*out = (int64_t)d;
	return true;
}

/*
 * Integer literals are 32-bit: hexadecimal ones up to 0xffffffff are
 * sign-extended, anything beyond either range is refused instead of wrapped.
 */
static bool scan_number(const char *s, const char **end, struct parser_value_type *v)
{
	const char *p = s;
	uint64_t acc = 0;

	v->has_dval = 0;
	if (s[0] == '0' && s[1] == 'x' && hex_digit(s[2]) >= 0) {
		for (p = s + 2; hex_digit(*p) >= 0; p++) {
			acc = acc * 16 + hex_digit(*p);
			if (acc > UINT32_MAX)
				return false;
		}
		v->ival = (int32_t)(uint32_t)acc;
		v->dval = (double)v->ival;
		*end = p;
		return true;
	}

	bool is_float = false;
	while (is_digit(*p))
		p++;
	if (*p == '.') {
		is_float = true;
		p++;
		while (is_digit(*p))
			p++;
		if (p == s + 1)
			return false;	/* a lone "." */
	}
	if (*p == 'e' || *p == 'E') {
		const char *q = p + 1;

		if (*q == '+' || *q == '-')
			q++;
		/* Without exponent digits the "e" is not part of the literal. */
		if (is_digit(*q)) {
			while (is_digit(*q))
				q++;
			p = q;
			is_float = true;
		}
	}
	*end = p;

	if (is_float) {
		char *e;

		v->dval = strtod(s, &e);
		v->has_dval = 1;
		/* A numeric locale with another decimal point stops early. */
		return e == p && dbl_to_i64(v->dval, &v->ival);
	}

	for (const char *q = s; q < p; q++) {
		acc = acc * 10 + (uint64_t)(*q - '0');
		if (acc > INT32_MAX)
			return false;
	}
	v->ival = (int64_t)acc;
	v->dval = (double)acc;
	return true;
}

static const struct unit_suffix *scan_suffix(const char *s, size_t *len)
{
	for (size_t i = 0; i < ZUB_ARRAY_SIZE(unit_suffixes); i++) {
		size_t n = strlen(unit_suffixes[i].name);

		if (!strncasecmp(s, unit_suffixes[i].name, n)) {
			*len = n;
			return &unit_suffixes[i];
		}
	}
	return NULL;
}

static void next_token(struct expr_parser *p)
{
	const char *s = p->pos;
	struct token *t = &p->tok;

	while (*s == ' ' || *s == '\t')
		s++;

	t->kind = TOK_BAD;
	if (*s == '\0' || *s == '\n') {
		t->kind = TOK_END;
	} else if (strchr("+-*/%^()", *s)) {
		t->kind = TOK_OP;
		t->op = *s++;
	} else if (is_digit(*s) || *s == '.') {
		if (scan_number(s, &s, &t->val))
			t->kind = TOK_NUMBER;
	} else if (is_alpha(*s)) {
		const struct unit_suffix *u;
		size_t len;

		u = scan_suffix(s, &len);
		if (u) {
			t->kind = TOK_SUFFIX;
			t->val.ival = (p->is_time && u->time_value) ? u->time_value : u->value;
			s += len;
		}
	}
	/* A bad token fails the parse wherever it stands, so s need not move. */
	p->pos = s;
}

/* Once either side is floating, the integer result is the truncated double. */
static int apply_binary(char op, struct parser_value_type *a, const struct parser_value_type *b)
{
	int fl = a->has_dval || b->has_dval;

	a->has_dval = fl;
	switch (op) {
	case '+':
		a->dval += b->dval;
		if (!fl && __builtin_add_overflow(a->ival, b->ival, &a->ival))
			return 1;
		break;
	case '-':
		a->dval -= b->dval;
		if (!fl && __builtin_sub_overflow(a->ival, b->ival, &a->ival))
			return 1;
		break;
	case '*':
		a->dval *= b->dval;
		if (!fl && __builtin_mul_overflow(a->ival, b->ival, &a->ival))
			return 1;
		break;
	case '/':
		/* A zero divisor leaves the dividend as it is. */
		if (!fl && b->ival != 0) {
			if (a->ival == INT64_MIN && b->ival == -1)
				return 1;
			a->ival /= b->ival;
		}
		if (fabs(b->dval) >= 1e-20)
			a->dval /= b->dval;
		break;
	case '%':
		if (b->ival != 0) {
			/* INT64_MIN % -1 traps on x86 although the result is 0. */
			a->ival = b->ival == -1 ? 0 : a->ival % b->ival;
			a->dval = (double)a->ival;
		}
		return 0;
	case '^':
		a->dval = pow(a->dval, b->dval);
		if (fl || b->ival < 0)
			return !dbl_to_i64(a->dval, &a->ival);
		{
			int64_t base = a->ival, e = b->ival, r = 1;

			/* By squaring, so a huge exponent costs 63 steps at most. */
			while (e > 0) {
				if ((e & 1) && __builtin_mul_overflow(r, base, &r))
					return 1;
				e >>= 1;
				/* |r| >= 1 unless base is 0, so an overflowing square means the result overflows. */
				if (e && __builtin_mul_overflow(base, base, &base))
					return 1;
			}
			a->ival = r;
		}
		return 0;
	}
	if (fl)
		return !dbl_to_i64(a->dval, &a->ival);
	return 0;
}

/* A floating value is scaled before truncation, so 1.5k is 1536. */
static int apply_unit(struct parser_value_type *v, int64_t unit)
{
	if (v->has_dval) {
		v->dval *= (double)unit;
		return !dbl_to_i64(v->dval, &v->ival);
	}
	if (__builtin_mul_overflow(v->ival, unit, &v->ival))
		return 1;
	v->dval = (double)v->ival;
	return 0;
}

static int apply_implied_unit(struct parser_value_type *v, double unit)
{
	int64_t iunit;

	v->dval *= unit;
	if (v->has_dval)
		return !dbl_to_i64(v->dval, &v->ival);
	if (dbl_to_i64(unit, &iunit) && (double)iunit == unit)
		return __builtin_mul_overflow(v->ival, iunit, &v->ival);
	return !dbl_to_i64((double)v->ival * unit, &v->ival);
}

static int parse_expr(struct expr_parser *p, int min_prec, struct parser_value_type *v);

static int parse_operand(struct expr_parser *p, struct parser_value_type *v)
{
	struct token *t = &p->tok;

	if (t->kind == TOK_NUMBER) {
		*v = t->val;
		next_token(p);
		return 0;
	}
	if (t->kind != TOK_OP)
		return 1;
	if (t->op == '-') {
		next_token(p);
		if (parse_expr(p, PREC_UNARY, v))
			return 1;
		/* -INT64_MIN does not exist, as integer or as truncated double. */
		if (v->ival == INT64_MIN)
			return 1;
		v->ival = -v->ival;
		v->dval = -v->dval;
		return 0;
	}
	if (t->op == '(') {
		next_token(p);
		if (parse_expr(p, PREC_LOWEST, v))
			return 1;
		if (t->kind != TOK_OP || t->op != ')')
			return 1;
		next_token(p);
		return 0;
	}
	return 1;
}

static int binary_prec(char op)
{
	switch (op) {
	case '+':
	case '-':
		return PREC_ADD;
	case '*':
	case '/':
		return PREC_MUL;
	case '^':
		return PREC_POW;
	case '%':
		return PREC_MOD;
	}
	return -1;
}

static int parse_expr_nested(struct expr_parser *p, int min_prec, struct parser_value_type *v)
{
	struct token *t = &p->tok;

	if (parse_operand(p, v))
		return 1;
	for (;;) {
		if (t->kind == TOK_SUFFIX && PREC_SUFFIX >= min_prec) {
			int64_t unit = t->val.ival;

			next_token(p);
			p->units_specified = 1;
			if (apply_unit(v, unit))
				return 1;
			continue;
		}
		if (t->kind != TOK_OP)
			return 0;

		char op = t->op;
		int prec = binary_prec(op);
		struct parser_value_type rhs;

		if (prec < min_prec)
			return 0;
		next_token(p);
		if (parse_expr(p, op == '^' ? prec : prec + 1, &rhs))
			return 1;
		if (apply_binary(op, v, &rhs))
			return 1;
	}
}

/* Every recursion passes here, so the depth bound covers all of it. */
static int parse_expr(struct expr_parser *p, int min_prec, struct parser_value_type *v)
{
	int ret;

	if (p->depth >= EXPR_MAX_DEPTH)
		return 1;
	p->depth++;
	ret = parse_expr_nested(p, min_prec, v);
	p->depth--;
	return ret;
}

static int evaluate(const char *text, struct parser_value_type *v, double implied_units,
		    int is_time)
{
	struct expr_parser p = {};

	if (strnlen(text, EXPR_MAX_LEN + 1) > EXPR_MAX_LEN)
		return 1;
	p.pos = text;
	p.is_time = is_time;
	next_token(&p);
	if (parse_expr(&p, PREC_LOWEST, v) || p.tok.kind != TOK_END)
		return 1;
	if (!p.units_specified)
		return apply_implied_unit(v, implied_units);
	return 0;
}

int evaluate_arithmetic_expression(const char *buffer, long long *ival, double *dval,
				   double implied_units, int is_time)
{
	struct parser_value_type v;

	if (evaluate(buffer, &v, implied_units, is_time)) {
		*ival = 0;
		*dval = 0;
		return 1;
	}
	*ival = v.ival;
	*dval = v.dval;
	return 0;
}
