// The `korvane-mpi` program: korvane's single run or suite on every rank of
// an MPI job, started together, with the aggregate printed by rank 0.
#ifndef KORVANE_CLI_MPI_MPI_APP_H_
#define KORVANE_CLI_MPI_MPI_APP_H_

namespace kni::cli::mpi {

// The whole program, MPI_Init to MPI_Finalize; returns the exit status:
// the job's on rank 0 (which mpirun passes on), 0 on the other ranks.
int Main(int argc, char** argv);

}  // namespace kni::cli::mpi

#endif  // KORVANE_CLI_MPI_MPI_APP_H_
