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

#include <sys/socket.h>

/* What EnterBindGate returns: stopping (nothing held), or the kind of the
 * place held. */
#define BIND_GATE_STOPPING 0
#define BIND_GATE_TRUSTED 1
#define BIND_GATE_SUSPECT 2
/* Checks one clean address (an IPv6 peer: its /64) may have waiting or
 * running as trusted ones;
 * beyond, its checks queue as suspect.  A burst of new connections from an
 * address that has not failed yet must not fill the trusted queue before
 * its first failures are known. */
#define BIND_GATE_TRUSTED_PER_ADDRESS 2

/* Takes a place for a password check of a client at peer, waiting in turn
 * for one.  The check is trusted when clean is 1 (bind_throttle.h: the
 * address has no failure remembered) and the address has fewer than
 * BIND_GATE_TRUSTED_PER_ADDRESS trusted checks in the gate; trusted checks
 * go before every suspect one.  Returns the kind of place held, or
 * BIND_GATE_STOPPING once the agent is stopping. */
int EnterBindGate(const struct sockaddr_storage *peer, int clean);
/* Gives the place back; kind is what EnterBindGate returned. */
void LeaveBindGate(const struct sockaddr_storage *peer, int kind);
/* Places in the gate (computed at first use). */
int BindGateSlots(void);
/* Threads waiting for a place right now (tests, diagnostics). */
int BindGateWaiting(void);

#endif
