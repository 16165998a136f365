/*
 * bind_gate.h - how many password checks run at once, and who goes first.
 *
 * A password check costs a deliberately slow hash (about 200 ms of one
 * CPU).  Unbounded, a thousand connections sending wrong passwords keep
 * every CPU busy and a colleague's bind or search waits behind them.  The
 * gate lets a few checks run at a time (one per CPU the agent may use, at
 * least two) and queues the rest.  Checks for peers whose address has no
 * recent failed bind (bind_throttle.h) go first, and one place is always
 * kept for them: however many checks a failing address queues, a clean
 * peer's check starts at once or after the next check ends.  Searches do
 * not pass this gate, so bound connections are not held up by it.
 *
 * Called on connection threads; the gate's state is guarded by its own
 * mutex (bind_gate.cpp), taken for short steps only, never across a check.
 */
#ifndef PINDAR_BIND_GATE_H
#define PINDAR_BIND_GATE_H

/* Takes a place for a password check, waiting in turn for one: before every
 * suspect waiter when trusted is 1.  Returns 1 holding a place, 0 (holding
 * nothing) once the agent is stopping. */
int EnterBindGate(int trusted);
/* Gives the place taken by EnterBindGate back. */
void LeaveBindGate(int trusted);
/* Places in the gate (computed at first use). */
int BindGateSlots(void);
/* Threads waiting for a place right now (tests, diagnostics). */
int BindGateWaiting(void);

#endif
