#ifndef ZUB_EXPRESSION_PARSER_H
#define ZUB_EXPRESSION_PARSER_H

/*
 * Evaluates an arithmetic option value such as "(4k*2)" or "(1m+30s)".
 * Returns 0 on success with the integer and floating results; 1 on failure
 * (syntax error, a value out of the 64-bit range, input longer than 997
 * characters or nested too deeply) with both 0.
 *
 * When the text names no unit suffix, both results are scaled by
 * implied_units (1.0 for sizes and plain numbers, 1000000.0 for times whose
 * bare numbers are seconds). is_time makes "m" a minute in microseconds
 * instead of a mebibyte. Keeps no state between calls.
 */
int evaluate_arithmetic_expression(const char *buffer, long long *ival, double *dval,
				   double implied_units, int is_time);

#endif
