// The soak's Spectrum: a peer written from the Spectrum's side on its own.
// It builds its blocks, checks what it receives by its own CRC, and knows
// what each PC file must look like when it arrives (made header or Hobeta
// image) without asking tov's code. It behaves as a careful Spectrum
// program would: it repeats what was not answered, acknowledges a block or
// an end that comes again, and takes a file as stored only on the three
// ACKs after its EOT.
#pragma once

#include "sim/cable.h"
#include "soak_checker.h"

namespace tov::soak {

// Plays the plan's steps, with its faults, as the peer script of a run.
void play_spectrum(sim::Peer& peer, Shared& shared);

}  // namespace tov::soak
