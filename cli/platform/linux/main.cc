// The `korvane` command-line host.
#include "app.h"

int main(int argc, char** argv) { return kni::cli::Main(argc, argv); }
