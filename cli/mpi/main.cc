#include "mpi_app.h"

#if defined(__SANITIZE_ADDRESS__)
// Open MPI leaves allocations of its dynamically loaded components behind at
// exit, which LeakSanitizer reports from unknown modules and would turn into
// a failed exit of every rank. Leak checking is therefore off for this
// program in sanitizer builds; the host code it shares with korvane is
// leak-checked by korvane's tests.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) { return kni::cli::mpi::Main(argc, argv); }
