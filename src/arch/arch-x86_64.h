#ifndef ZUB_ARCH_X86_64_H
#define ZUB_ARCH_X86_64_H

#include <cstdint>

/* Processor primitives for x86-64. */

static inline void do_cpuid(unsigned int *eax, unsigned int *ebx,
			    unsigned int *ecx, unsigned int *edx)
{
	__asm__ __volatile__("cpuid"
			     : "=a" (*eax), "=b" (*ebx), "=c" (*ecx), "=d" (*edx)
			     : "0" (*eax), "2" (*ecx)
			     : "memory");
}

/* Identification leaf `op` (sub-leaf 0). */
static inline void cpuid(unsigned int op, unsigned int *eax, unsigned int *ebx,
			 unsigned int *ecx, unsigned int *edx)
{
	*eax = op;
	*ecx = 0;
	do_cpuid(eax, ebx, ecx, edx);
}

static inline unsigned int cpuid_eax(unsigned int op)
{
	unsigned int eax, ebx, ecx, edx;

	cpuid(op, &eax, &ebx, &ecx, &edx);
	return eax;
}

static inline unsigned int cpuid_edx(unsigned int op)
{
	unsigned int eax, ebx, ecx, edx;

	cpuid(op, &eax, &ebx, &ecx, &edx);
	return edx;
}

/* Cycle counter; not ordered against surrounding loads and stores. */
static inline uint64_t get_cpu_clock(void)
{
	unsigned int lo, hi;

	__asm__ __volatile__("rdtsc" : "=a" (lo), "=d" (hi));
	return ((uint64_t) hi << 32) | lo;
}

/*
 * Makes a following counter read happen after every earlier load and
 * store is globally visible: mfence orders memory, and lfence keeps the
 * counter read from starting before the fence has completed.
 */
static inline void tsc_barrier(void)
{
	__asm__ __volatile__("mfence; lfence" : : : "memory");
}

/* Spin-wait hint for busy loops. */
static inline void cpu_relax(void)
{
	__asm__ __volatile__("pause" : : : "memory");
}

#endif
