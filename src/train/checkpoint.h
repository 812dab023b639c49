// A training run's state after an epoch, written so that a run stopped between epochs (by
// --stop-after, a signal or the end of a sitting) can go on to the same weights as a run that
// never stopped: the parameters, the best epoch's parameters, the optimiser's moments and step
// count, the place in the learning-rate schedule and the shuffling generator's state.
//
// File: "ORVCKPT1", then little-endian fields: u64 fingerprint, u32 epochs done, u64 schedule
// step, f64 best validation loss, u32 epochs since the best, i64 optimiser steps, the
// generator's state as text (u64 length, bytes), then four float blocks (u64 count, floats):
// parameters, best parameters, first and second moments.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace orvane::train {

struct Checkpoint {
    std::uint64_t fingerprint = 0;  // of the options and data the run was started with
    std::uint32_t epochs_done = 0;
    std::uint64_t step = 0;  // optimiser steps taken in the schedule
    double best = 0;         // best validation loss so far
    std::uint32_t since_best = 0;
    std::int64_t optimiser_steps = 0;
    std::string rng;  // the generator after the last epoch's shuffle, as std::mt19937_64 prints it
    std::vector<float> params, best_params, first_moments, second_moments;
};

// Writes through a temporary file and a rename, so a run killed while writing keeps the
// checkpoint before. Returns an error message, empty on success.
std::string write_checkpoint(const std::string& path, const Checkpoint& checkpoint);
// Reads a checkpoint; every length is checked against the file before anything is allocated.
std::variant<Checkpoint, std::string> read_checkpoint(const std::string& path);

// FNV-1a over text: the fingerprint of a run's settings.
std::uint64_t fingerprint_of(const std::string& text);

}  // namespace orvane::train
