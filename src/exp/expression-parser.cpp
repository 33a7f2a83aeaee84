#include "exp/expression-parser.h"

/* Placeholder until the evaluator lands. */
int evaluate_arithmetic_expression(const char *, long long *ival, double *dval, double, int)
{
	*ival = 0;
	*dval = 0;
	return 1;
}
