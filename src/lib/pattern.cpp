#include "lib/pattern.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/strntol.h"

/*
 * Every token parser below gets the token's first character at beg, the
 * input left (in_len, at least 1) and the output room left (out_len, at
 * least 1; out null when measuring). It returns the bytes the token yields,
 * or -EINVAL, and sets *next to the character after the token.
 */

static const char *find_char(const char *beg, const char *end, char c)
{
	return static_cast<const char *>(memchr(beg, c, end - beg));
}

/* 'name': the file's contents, cut to the room left. */
static int parse_file(const char *beg, unsigned int in_len, char *out, unsigned int out_len,
		      const char **next)
{
	const char *end = find_char(beg + 1, beg + in_len, '\'');
	char name[PATH_MAX];
	size_t name_len;
	unsigned int count = 0;
	int fd;

	if (!end)
		return -EINVAL;
	name_len = end - beg - 1;
	if (name_len >= sizeof(name))
		return -EINVAL;
	memcpy(name, beg + 1, name_len);
	name[name_len] = '\0';

	fd = open(name, O_RDONLY);
	if (fd < 0)
		return -EINVAL;

	if (!out) {
		struct stat st;

		if (fstat(fd, &st) < 0) {
			close(fd);
			return -EINVAL;
		}
		if (st.st_size > 0)
			count = static_cast<uint64_t>(st.st_size) < out_len ?
				static_cast<unsigned int>(st.st_size) : out_len;
	} else {
		while (count < out_len) {
			ssize_t ret = read(fd, out + count, out_len - count);

			if (ret < 0 && errno == EINTR)
				continue;
			if (ret < 0) {
				close(fd);
				return -EINVAL;
			}
			if (!ret)
				break;
			count += static_cast<unsigned int>(ret);
		}
	}
	close(fd);

	if (!count)
		return -EINVAL;
	*next = end + 1;
	return static_cast<int>(count);
}

/* "text": the characters as they stand, no escapes. */
static int parse_string(const char *beg, unsigned int in_len, char *out, unsigned int out_len,
			const char **next)
{
	const char *end = find_char(beg + 1, beg + in_len, '"');
	size_t len;

	if (!end)
		return -EINVAL;
	len = end - beg - 1;
	if (!len || len > out_len)
		return -EINVAL;
	if (out)
		memcpy(out, beg + 1, len);
	*next = end + 1;
	return static_cast<int>(len);
}

static unsigned int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	return (tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

/* 0x...: bytes most significant first; an odd digit count gives a one-digit first byte. */
static int parse_hex(const char *beg, unsigned int in_len, char *out, unsigned int out_len,
		     const char **next)
{
	const char *end = beg + in_len;
	const char *digits = beg + 2;
	const char *run_end = digits;
	size_t ndigits, nbytes;

	while (run_end < end && isxdigit(static_cast<unsigned char>(*run_end)))
		run_end++;
	/* In "0x120x34" the run stops at "120"; its last 0 begins the next number. */
	if (run_end > digits && run_end < end && run_end[-1] == '0' &&
	    (*run_end == 'x' || *run_end == 'X'))
		run_end--;

	ndigits = run_end - digits;
	if (!ndigits)
		return -EINVAL;
	nbytes = (ndigits + 1) / 2;
	if (nbytes > out_len)
		return -EINVAL;

	if (out) {
		const char *d = digits;

		for (size_t i = 0; i < nbytes; i++) {
			unsigned int v = 0;

			if (i || !(ndigits & 1))
				v = hex_value(*d++) << 4;
			v |= hex_value(*d++);
			out[i] = static_cast<char>(v);
		}
	}
	*next = run_end;
	return static_cast<int>(nbytes);
}

/*
 * A signed 32-bit decimal, written little-endian in as few bytes as hold its
 * two's-complement pattern.
 */
static int parse_decimal(const char *beg, unsigned int in_len, char *out, unsigned int out_len,
			 const char **next)
{
	unsigned int span = 0, nbytes = 1;
	char *end;
	long val;
	uint32_t pattern;

	/*
	 * Hand strntol only what can belong to the number, so that a long
	 * token after it (a string, a file name) does not make it unreadable.
	 */
	while (span < in_len && isspace(static_cast<unsigned char>(beg[span])))
		span++;
	if (span < in_len && (beg[span] == '+' || beg[span] == '-'))
		span++;
	while (span < in_len && isdigit(static_cast<unsigned char>(beg[span])))
		span++;
	/* "120x34" is 12 followed by 0x34. */
	if (span && span < in_len && beg[span - 1] == '0' &&
	    (beg[span] == 'x' || beg[span] == 'X'))
		span--;

	val = strntol(beg, span, &end, 10);
	if (end == beg || val < INT32_MIN || val > INT32_MAX)
		return -EINVAL;

	pattern = static_cast<uint32_t>(static_cast<int32_t>(val));
	while (nbytes < sizeof(pattern) && (pattern >> (8 * nbytes)))
		nbytes++;
	if (nbytes > out_len)
		return -EINVAL;
	if (out) {
		for (unsigned int i = 0; i < nbytes; i++)
			out[i] = static_cast<char>(pattern >> (8 * i));
	}
	*next = end;
	return static_cast<int>(nbytes);
}

int parse_and_fill_pattern(const char *in, unsigned int in_len, char *out, unsigned int out_len,
			   const struct pattern_fmt_desc *fmt_desc, struct pattern_fmt *fmt,
			   unsigned int *fmt_sz_out)
{
	const char *p = in, *end = in + in_len;
	unsigned int fmt_room = fmt_sz_out ? *fmt_sz_out : 0;
	unsigned int nr_fmt = 0, total = 0;

	if (!in || !in_len || !out_len)
		return -EINVAL;

	while (p < end) {
		unsigned int in_left = static_cast<unsigned int>(end - p);
		const char *next = p;
		unsigned int out_left;
		char *o;
		int ret;

		if (total >= out_len)
			return -EINVAL;
		out_left = out_len - total;
		o = out ? out + total : nullptr;

		if (*p == '%') {
			const struct pattern_fmt_desc *d = fmt_desc;

			if (!fmt_desc || !fmt || nr_fmt >= fmt_room || !fmt_desc->fmt)
				return -EINVAL;
			for (; d->fmt; d++) {
				size_t flen = strlen(d->fmt);

				if (flen <= in_left && !memcmp(p, d->fmt, flen))
					break;
			}
			if (!d->fmt || d->len > out_left)
				return -EINVAL;
			fmt[nr_fmt].off = total;
			fmt[nr_fmt].desc = d;
			nr_fmt++;
			if (o)
				memset(o, 0, d->len);
			next = p + strlen(d->fmt);
			ret = static_cast<int>(d->len);
		} else if (*p == '\'') {
			ret = parse_file(p, in_left, o, out_left, &next);
		} else if (*p == '"') {
			ret = parse_string(p, in_left, o, out_left, &next);
		} else if (in_left >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
			ret = parse_hex(p, in_left, o, out_left, &next);
		} else {
			ret = parse_decimal(p, in_left, o, out_left, &next);
		}

		if (ret < 0)
			return ret;
		total += static_cast<unsigned int>(ret);
		p = next;
	}

	if (fmt_sz_out)
		*fmt_sz_out = nr_fmt;
	return static_cast<int>(total);
}

int parse_and_fill_pattern_alloc(const char *in, unsigned int in_len, char **out,
				 const struct pattern_fmt_desc *fmt_desc, struct pattern_fmt *fmt,
				 unsigned int *fmt_sz_out)
{
	/* Measuring overwrites the room with the count found; the fill needs it again. */
	unsigned int fmt_room = fmt_sz_out ? *fmt_sz_out : 0;
	char *buf;
	int size, ret;

	*out = nullptr;
	size = parse_and_fill_pattern(in, in_len, nullptr, PATTERN_MAX_ALLOC, fmt_desc, fmt,
				      fmt_sz_out);
	if (size < 0)
		return size;

	buf = static_cast<char *>(malloc(size ? size : 1));
	if (!buf)
		return -ENOMEM;
	if (fmt_sz_out)
		*fmt_sz_out = fmt_room;
	ret = parse_and_fill_pattern(in, in_len, buf, static_cast<unsigned int>(size), fmt_desc,
				     fmt, fmt_sz_out);
	if (ret < 0) {
		free(buf);
		return ret;
	}
	*out = buf;
	return ret;
}

/* Doubles the filled prefix of out until out_len bytes are filled. */
static void repeat_prefix(char *out, unsigned int filled, unsigned int out_len)
{
	while (filled < out_len) {
		unsigned int n = filled < out_len - filled ? filled : out_len - filled;

		memcpy(out + filled, out, n);
		filled += n;
	}
}

int cpy_pattern(const char *pattern, unsigned int pattern_len, char *out, unsigned int out_len)
{
	unsigned int len;

	if (!pattern || !pattern_len || !out || !out_len)
		return -EINVAL;
	len = pattern_len < out_len ? pattern_len : out_len;
	memcpy(out, pattern, len);
	repeat_prefix(out, len, out_len);
	return 0;
}

int cmp_pattern(const char *pattern, unsigned int pattern_size, unsigned int off, const char *buf,
		unsigned int len)
{
	unsigned int n;

	if (!len)
		return 0;
	if (!pattern_size)
		return -EILSEQ;
	/* A position past the pattern's end is the same position in its repetition. */
	off %= pattern_size;

	/* Periodic with the pattern's period: then only one period needs checking. */
	if (len > pattern_size && memcmp(buf, buf + pattern_size, len - pattern_size))
		return -EILSEQ;

	n = pattern_size - off < len ? pattern_size - off : len;
	if (memcmp(buf, pattern + off, n))
		return -EILSEQ;
	if (off) {
		buf += n;
		len -= n;
		n = off < len ? off : len;
		if (n && memcmp(buf, pattern, n))
			return -EILSEQ;
	}
	return 0;
}

int paste_format_inplace(char *pattern, unsigned int pattern_len, struct pattern_fmt *fmt,
			 unsigned int fmt_sz, void *priv)
{
	if (!pattern || !pattern_len || (fmt_sz && !fmt))
		return -EINVAL;

	for (unsigned int i = 0; i < fmt_sz; i++) {
		const struct pattern_fmt *f = &fmt[i];
		unsigned int len;
		int ret;

		if (f->off >= pattern_len)
			continue;
		/* A placeholder cut by the end of the buffer gets only the room there is. */
		len = f->desc->len < pattern_len - f->off ? f->desc->len : pattern_len - f->off;
		ret = f->desc->paste(pattern + f->off, len, priv);
		if (ret)
			return ret;
	}
	return 0;
}

int paste_format(const char *pattern, unsigned int pattern_len, struct pattern_fmt *fmt,
		 unsigned int fmt_sz, char *out, unsigned int out_len, void *priv)
{
	unsigned int len;
	int ret;

	if (!pattern || !pattern_len || !out || !out_len)
		return -EINVAL;

	len = pattern_len < out_len ? pattern_len : out_len;
	memcpy(out, pattern, len);
	ret = paste_format_inplace(out, len, fmt, fmt_sz, priv);
	if (ret)
		return ret;
	repeat_prefix(out, len, out_len);
	return 0;
}
