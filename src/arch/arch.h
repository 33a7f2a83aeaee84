#ifndef ZUB_ARCH_H
#define ZUB_ARCH_H

#if defined(__x86_64__)
#include "arch/arch-x86_64.h"
#include "arch/arch-x86-common.h"
#else
#error "zub is built for x86-64 only"
#endif

#endif
