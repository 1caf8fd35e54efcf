#include "mpi_app.h"

int main(int argc, char** argv) { return kni::cli::mpi::Main(argc, argv); }
