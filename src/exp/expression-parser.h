#ifndef ZUB_EXPRESSION_PARSER_H
#define ZUB_EXPRESSION_PARSER_H

/*
 * Evaluates an arithmetic option value such as "(4k*2)". Returns 0 on
 * success with the integer and floating results; 1 on failure with both 0.
 * Process-wide state: only the main thread may call it.
 */
int evaluate_arithmetic_expression(const char *buffer, long long *ival, double *dval,
				   double implied_units, int is_time);

#endif
