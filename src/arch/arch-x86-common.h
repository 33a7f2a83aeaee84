#ifndef ZUB_ARCH_X86_COMMON_H
#define ZUB_ARCH_X86_COMMON_H

#include <cstring>
#include "arch/arch-x86_64.h"

/* Vendor text of identification leaf 0, in register order B, D, C. */
static inline void arch_cpu_vendor(char vendor[13])
{
	unsigned int eax, ebx, ecx, edx;

	cpuid(0, &eax, &ebx, &ecx, &edx);
	memcpy(vendor, &ebx, 4);
	memcpy(vendor + 4, &edx, 4);
	memcpy(vendor + 8, &ecx, 4);
	vendor[12] = '\0';
}

/* Bit 8 of EDX of leaf 0x80000007: the counter runs at a constant rate in all states. */
static inline bool arch_invariant_tsc_bit(void)
{
	return (cpuid_edx(0x80000007) & (1U << 8)) != 0;
}

/*
 * Whether the processor declares an invariant cycle counter. The extended
 * leaf is only trusted where the vendor's documentation promises it: on
 * Intel-compatible parts once leaf 1 reports a counter at all, on AMD
 * parts once the extended leaves reach far enough to hold it.
 */
static inline bool arch_tsc_invariant(void)
{
	char vendor[13];

	arch_cpu_vendor(vendor);
	if (!strcmp(vendor, "GenuineIntel") || !strcmp(vendor, "  Shanghai  ") ||
	    !strcmp(vendor, "CentaurHauls")) {
		if (!(cpuid_edx(1) & (1U << 4)))
			return false;
		return arch_invariant_tsc_bit();
	}
	if (!strcmp(vendor, "AuthenticAMD") || !strcmp(vendor, "HygonGenuine")) {
		if (cpuid_eax(0x80000000) <= 0x80000006)
			return false;
		return arch_invariant_tsc_bit();
	}
	return false;
}

#endif
