// The incompressible data the scratch file is filled with.
#ifndef KORVANE_CLI_RANDOM_FILL_H_
#define KORVANE_CLI_RANDOM_FILL_H_

#include <cstdint>
#include <vector>

namespace kni::cli {

// Fills a buffer with a SplitMix64 stream; fast enough that the disk, not
// the generator, sets the pace of the fill. Thread-compatible.
class RandomFiller {
 public:
  explicit RandomFiller(uint64_t seed) : state_(seed) {}
  void Fill(std::vector<uint64_t>* words) {
    for (uint64_t& word : *words) {
      uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }

 private:
  uint64_t state_;
};

}  // namespace kni::cli

#endif  // KORVANE_CLI_RANDOM_FILL_H_
