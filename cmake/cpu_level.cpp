// Configure-time check: prints the highest x86-64 level that this processor and its operating
// system run, as CPUID and XGETBV report them. It asks the engine's own processor check, so a
// build runs on the machine that built it whatever the compiler (clang 14, for one, knows no
// level names in __builtin_cpu_supports).
#include <cstdio>

#include "uci/cpu_check.h"

int main() {
    std::puts(orvane::cpu::best_build_for_this_cpu().c_str());
    return 0;
}
