// A run cut short: Ctrl+C or Ctrl+Break, a closed terminal or console window, the end of the
// session, a termination request (interrupt_posix.cc, interrupt_win32.cc).
//
// The signal or console event only records that the run must end and wakes the main flow where
// it waits (for the decoder, for the folder's lock). The main flow notices it, undoes what it
// has done in the order of a normal run, prints nothing more and then calls endByInterrupt().
// How the platform's own waits are woken: interrupt_posix.h, interrupt_win32.h.
#pragma once

namespace tarvelion::platform {

// Catches the interrupts from here on; a closed standard output no longer ends the program.
void watchInterrupts();

// True once an interrupt has arrived.
bool interrupted();

// Nothing is left to clean up from here on: an interrupt (one that has already arrived
// included) ends the program at once.
void endAtOnceOnInterrupt();

// Ends the program the way the interrupt asks: on POSIX by the same signal, at its default
// action; on Windows with STATUS_CONTROL_C_EXIT.
[[noreturn]] void endByInterrupt();

}  // namespace tarvelion::platform
