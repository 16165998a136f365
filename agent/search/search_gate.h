/*
 * search_gate.h - how many searches run at once.
 *
 * Every connection has its own thread, so a hundred clients typing at once
 * would be a hundred threads taking turns on a few CPUs, each search cut
 * into slices and every slice paying again for the caches, the locks and
 * the pooled handles that the others took meanwhile.  The gate lets a few
 * searches run at a time (two per CPU the agent may use) and queues the
 * rest in arrival order, so that each search runs through in one go and
 * the answers come back in the order they were asked.
 *
 * A search leaves its place while it waits for a client that does not read
 * (connection.cpp), so a slow or stalled client never holds up the others.
 */
#ifndef PINDAR_SEARCH_GATE_H
#define PINDAR_SEARCH_GATE_H

#include "connection.h"

/* Takes a place for the connection's thread, waiting in turn for one; sets
 * c->searchGateHeld.  Returns at once (holding nothing) once the agent is
 * stopping. */
void EnterSearchGate(Connection *c);
/* Gives the place back (nothing when none is held). */
void LeaveSearchGate(Connection *c);
/* Places in the gate (computed at first use). */
int SearchGateSlots(void);
/* Threads waiting for a place right now (for tests and diagnostics). */
int SearchGateWaiting(void);

#endif
