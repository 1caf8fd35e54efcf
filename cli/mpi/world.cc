/*
 * Wraps MPI calls over MPI_COMM_WORLD for a job in which rank 0 collects and the other ranks
 * report. AllGather, Gather, SyncClocks and Barrier need every rank to call them in the same
 * order, or ranks can hang. The end messages run beside these: ListenForEnds keeps one receive
 * posted on end_request_ and end_buffer_, TakeEnd polls it and posts the next, StopListening
 * withdraws it, and SendEnd notifies the other ranks.
 */
#include "world.h"

#include <algorithm>
#include <cstdlib>

namespace kni::cli::mpi {
namespace {

// ListenForEnds receives from any source, so end messages need a tag of their own; otherwise its
// receive could swallow a clock stamp or a gathered piece.
enum Tag : int { kPing = 1, kPong = 2, kEnd = 3, kGather = 4 };

// Round trips per rank when relating the clocks; the shortest one is used.
constexpr int kClockRounds = 8;

// The largest piece one message carries.
constexpr uint64_t kPiece = uint64_t{1} << 30;

}  // namespace

World::World() {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

void World::Barrier() { MPI_Barrier(MPI_COMM_WORLD); }

std::vector<uint32_t> World::AllGather(uint32_t value) {
  std::vector<uint32_t> values(static_cast<size_t>(size_));
  MPI_Allgather(&value, 1, MPI_UINT32_T, values.data(), 1, MPI_UINT32_T,
                MPI_COMM_WORLD);
  return values;
}

std::vector<std::string> World::Gather(const std::string& mine) {
  if (rank_ != 0) {
    uint64_t length = mine.size();
    MPI_Send(&length, 1, MPI_UINT64_T, 0, kGather, MPI_COMM_WORLD);
    for (uint64_t done = 0; done < length; done += kPiece) {
      const uint64_t piece = std::min(kPiece, length - done);
      MPI_Send(mine.data() + done, static_cast<int>(piece), MPI_BYTE, 0,
               kGather, MPI_COMM_WORLD);
    }
    return {};
  }
  std::vector<std::string> all(static_cast<size_t>(size_));
  all[0] = mine;
  for (int source = 1; source < size_; ++source) {
    uint64_t length = 0;
    MPI_Recv(&length, 1, MPI_UINT64_T, source, kGather, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    std::string& text = all[static_cast<size_t>(source)];
    text.resize(length);
    for (uint64_t done = 0; done < length; done += kPiece) {
      const uint64_t piece = std::min(kPiece, length - done);
      MPI_Recv(text.data() + done, static_cast<int>(piece), MPI_BYTE, source,
               kGather, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
  }
  return all;
}

std::vector<ClockOffset> World::SyncClocks(const std::function<double()>& now) {
  if (rank_ != 0) {
    for (int round = 0; round < kClockRounds; ++round) {
      char ping = 0;
      MPI_Recv(&ping, 1, MPI_CHAR, 0, kPing, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      const double stamp = now();
      MPI_Send(&stamp, 1, MPI_DOUBLE, 0, kPong, MPI_COMM_WORLD);
    }
    return {};
  }
  std::vector<ClockOffset> offsets(static_cast<size_t>(size_));
  // All rounds with one peer finish before the next peer starts, so the round trips of different
  // peers never overlap.
  for (int peer = 1; peer < size_; ++peer) {
    std::vector<ClockSample> samples;
    for (int round = 0; round < kClockRounds; ++round) {
      ClockSample sample;
      const char ping = 0;
      sample.t0 = now();
      MPI_Send(&ping, 1, MPI_CHAR, peer, kPing, MPI_COMM_WORLD);
      MPI_Recv(&sample.tr, 1, MPI_DOUBLE, peer, kPong, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
      sample.t1 = now();
      samples.push_back(sample);
    }
    offsets[static_cast<size_t>(peer)] = EstimateClockOffset(samples);
  }
  return offsets;
}

void World::ListenForEnds() {
  MPI_Irecv(end_buffer_, 3, MPI_UINT32_T, MPI_ANY_SOURCE, kEnd, MPI_COMM_WORLD,
            &end_request_);
}

bool World::TakeEnd(EndMessage* message) {
  if (end_request_ == MPI_REQUEST_NULL) return false;
  int arrived = 0;
  MPI_Test(&end_request_, &arrived, MPI_STATUS_IGNORE);
  if (arrived == 0) return false;
  *message = {end_buffer_[0], end_buffer_[1], end_buffer_[2]};
  // The new receive may overwrite end_buffer_, so the message has to be copied out before this.
  ListenForEnds();
  return true;
}

void World::StopListening() {
  if (end_request_ == MPI_REQUEST_NULL) return;
  MPI_Cancel(&end_request_);
  // Cancelling only requests the end of the receive; the wait completes it and resets end_request_
  // to MPI_REQUEST_NULL.
  MPI_Wait(&end_request_, MPI_STATUS_IGNORE);
}

void World::SendEnd(const EndMessage& message) {
  const uint32_t words[3] = {message.rank, message.test, message.kind};
  std::vector<MPI_Request> requests;
  for (int peer = 0; peer < size_; ++peer) {
    if (peer == rank_) continue;
    requests.emplace_back();
    MPI_Isend(words, 3, MPI_UINT32_T, peer, kEnd, MPI_COMM_WORLD,
              &requests.back());
  }
  // The sends read words until they complete, so the function cannot return earlier.
  MPI_Waitall(static_cast<int>(requests.size()), requests.data(),
              MPI_STATUSES_IGNORE);
}

void World::Abort(int status) {
  MPI_Abort(MPI_COMM_WORLD, status);
  // Keeps the noreturn promise should MPI_Abort come back.
  std::_Exit(status);
}

}  // namespace kni::cli::mpi
