#ifndef ZUB_PATTERN_H
#define ZUB_PATTERN_H

#include <cstdint>

/*
 * Byte patterns for written and expected data: hexadecimal numbers
 * (0x1234), double-quoted strings, file contents in single quotes, decimal
 * numbers and named placeholders such as "%o", concatenated.
 */

/*
 * One placeholder kind, supplied by the caller; a table of kinds ends with an
 * entry whose fmt is null. paste writes the value into len bytes at buf; len
 * is below the kind's len when the placeholder is cut by the end of the
 * buffer, and then only the value's first len bytes belong there.
 */
struct pattern_fmt_desc {
	const char *fmt;
	uint32_t len;
	int (*paste)(char *buf, unsigned int len, void *priv);
};

/* One placeholder found in a parsed pattern. */
struct pattern_fmt {
	uint32_t off;
	const struct pattern_fmt_desc *desc;
};

/* Patterns parsed into a new buffer are at most this long. */
#define PATTERN_MAX_ALLOC	(128U * 1024 * 1024)

/*
 * Parses in_len characters of in into at most out_len bytes at out (with out
 * null, only measures). *fmt_sz_out is the room in fmt on entry and the number
 * of placeholders found on return. Returns the pattern length or -EINVAL.
 */
int parse_and_fill_pattern(const char *in, unsigned int in_len, char *out, unsigned int out_len,
			   const struct pattern_fmt_desc *fmt_desc, struct pattern_fmt *fmt,
			   unsigned int *fmt_sz_out);

/* As above into a buffer of exactly the pattern's length, stored in *out (free()). */
int parse_and_fill_pattern_alloc(const char *in, unsigned int in_len, char **out,
				 const struct pattern_fmt_desc *fmt_desc, struct pattern_fmt *fmt,
				 unsigned int *fmt_sz_out);

/* Lets every placeholder write its value at its place within the pattern itself. */
int paste_format_inplace(char *pattern, unsigned int pattern_len, struct pattern_fmt *fmt,
			 unsigned int fmt_sz, void *priv);

/* Copies the pattern into out, pastes the placeholders, then repeats it to fill out_len. */
int paste_format(const char *pattern, unsigned int pattern_len, struct pattern_fmt *fmt,
		 unsigned int fmt_sz, char *out, unsigned int out_len, void *priv);

/* Fills out_len bytes with the pattern repeated from its first byte. */
int cpy_pattern(const char *pattern, unsigned int pattern_len, char *out, unsigned int out_len);

/*
 * 0 when buf holds the repeated pattern starting at pattern position off,
 * -EILSEQ otherwise.
 */
int cmp_pattern(const char *pattern, unsigned int pattern_size, unsigned int off, const char *buf,
		unsigned int len);

#endif
