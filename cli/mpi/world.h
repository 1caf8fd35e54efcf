// The few MPI services korvane-mpi needs, over MPI_COMM_WORLD: the start
// barrier, the end messages the ranks exchange during a run, gathering each
// rank's figures on rank 0, and relating the ranks' clocks. Every call is
// made from the main thread (MPI_THREAD_FUNNELED); the class is
// thread-compatible.
#ifndef KORVANE_CLI_MPI_WORLD_H_
#define KORVANE_CLI_MPI_WORLD_H_

#include <mpi.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ranks.h"

namespace kni::cli::mpi {

// What a rank tells every other rank when its run of test `test` is over.
struct EndMessage {
  uint32_t rank = 0;
  uint32_t test = 0;
  uint32_t kind = 0;  // an EndKind
};

class World {
 public:
  World();

  int rank() const { return rank_; }
  int size() const { return size_; }

  void Barrier();

  // Every rank's value, in rank order, on every rank.
  std::vector<uint32_t> AllGather(uint32_t value);

  // Rank 0 gets every rank's bytes in rank order (its own first); the other
  // ranks get nothing. Any length, sent in pieces MPI's int counts can hold.
  std::vector<std::string> Gather(const std::string& mine);

  // Relates every rank's clock (now, in seconds) to rank 0's. Rank 0 gets
  // each rank's offset, its own being 0; the other ranks get nothing.
  std::vector<ClockOffset> SyncClocks(const std::function<double()>& now);

  // Starts listening for the other ranks' end messages.
  void ListenForEnds();
  // Takes one end message that has arrived, if any, and listens on.
  bool TakeEnd(EndMessage* message);
  // Stops listening once every expected message has been taken.
  void StopListening();
  // Sends the message to every other rank and waits until it has left.
  void SendEnd(const EndMessage& message);

  // Ends the whole job at once with the exit status.
  [[noreturn]] void Abort(int status);

 private:
  int rank_ = 0;
  int size_ = 1;
  MPI_Request end_request_ = MPI_REQUEST_NULL;
  uint32_t end_buffer_[3] = {};
};

}  // namespace kni::cli::mpi

#endif  // KORVANE_CLI_MPI_WORLD_H_
