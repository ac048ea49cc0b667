// Stopping long work early: a run's tasks carry its std::stop_token, and the long steps (waiting
// for a scoring slot or for memory, decoding, the Fourier passes) look at it between pieces of
// work and give up with Cancelled once the run is cancelled.
//
// Threads: a stop_token may be read on any thread; stop_point only reads it.
#pragma once

#include <exception>
#include <stop_token>

namespace sharpsift {

// Work given up because its run was cancelled. Not an error: nothing is reported for it.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// Throws Cancelled when a stop has been requested.
inline void stop_point(const std::stop_token& stop) {
    if (stop.stop_requested()) throw Cancelled();
}

}  // namespace sharpsift
