#pragma once

namespace unmix {

// e^x with the same bits as the GNU C library's exp on the processor it runs
// on, on every platform: other C runtimes round a few arguments the other
// way, and the Gaussian weights must not depend on the system. It follows
// the library's method (a table of 2^(k/128) and a degree-5 polynomial) and,
// like the library, uses fused multiply-adds where the processor has them.
double ReproducibleExp(double x);

// The two evaluations the processor choice selects between, for tests.
double ReproducibleExpPlain(double x);
double ReproducibleExpFused(double x);

// Whether ReproducibleExp takes the fused evaluation on this processor.
bool ReproducibleExpUsesFma();

}  // namespace unmix
