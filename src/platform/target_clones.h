#pragma once

// Versions of a hot loop for wider vector units, picked when the program
// loads through an ELF indirect function. Windows executables have no such
// thing, so there the default version serves: the same sums in the same
// order, only narrower.
#if defined(__ELF__)
#define UNMIX_TARGET_CLONES(...) [[gnu::target_clones(__VA_ARGS__)]]
#else
#define UNMIX_TARGET_CLONES(...)
#endif
