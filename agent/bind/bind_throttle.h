/*
 * bind_throttle.h - how many wrong passwords a place may try: a budget of
 * password checks per peer address and per network, and a growing delay
 * per name.
 *
 * Budgets.  An address, and the network it is in (the /24 of an IPv4
 * address; an IPv6 address counts by its /64 for both, peer_address.h),
 * each hold a few tries that refill one per BindDelayMaxMs.  Every
 * password check takes a try from both at its start, waiting first when
 * either is empty; a good password gives its try back, so only failures
 * spend a budget.  However many connections an address opens, and however
 * many addresses of one network take part, they get no more checks per
 * second between them than one connection does, while a peer elsewhere is
 * not held up at all.  An address that has no failure remembered may
 * overdraw its network's budget by an address's worth: a colleague at the
 * next desk still binds at once while one address of the office floods.
 * (A guesser with many fresh addresses of the network gets that headroom
 * too, once, and then the network's rate: no more.)
 *
 * Names.  Failures are also remembered under the name tried (the user's
 * full name when the name found one, so that the other spellings of a
 * user count together); past a few, a check for that name waits first,
 * longer with each failure up to BindDelayMaxMs.  That wait is per check,
 * never shared, so a stranger who sends wrong passwords in a colleague's
 * name makes the colleague's bind slower by at most the cap, never
 * impossible.  A good bind forgets its name's failures; an address's are
 * forgotten only with time (one a minute), so one valid account does not
 * clear the way for guesses from the same place.  A password verified a
 * moment ago (credential_cache.h) takes no try and does not wait.
 *
 * The records are fixed tables (the oldest record gives way when a window
 * is full), keyed with a per-process random key; any thread; one mutex
 * (bind_throttle.cpp), held for table steps only, never across a wait.
 */
#ifndef PINDAR_BIND_THROTTLE_H
#define PINDAR_BIND_THROTTLE_H

#include <sys/socket.h>

/* Failures a name may have before its checks are delayed. */
#define BIND_FREE_NAME_FAILURES 3
/* Tries the budget of an address, and of a network, holds: more for a
 * network, which may be an office whose users all make the odd typing
 * error. */
#define BIND_ADDRESS_TRIES 10
#define BIND_NETWORK_TRIES 20
/* The first delay of a name, doubled with each further failure, and the
 * default cap (also the time in which a budget regains one try). */
#define BIND_DELAY_BASE_MS 125
#define DEFAULT_BIND_DELAY_MAX_MS 2000
/* One remembered failure is forgotten per this span, so that the odd
 * failure never adds up to a delay while a guesser's do. */
#define BIND_FAILURE_DECAY_MS (60 * 1000)
/* The largest VELMORA_BIND_DELAY_MAX_MS taken. */
#define MAX_BIND_DELAY_MS 60000

/* The cap of a name's delay, and the milliseconds in which a budget regains
 * one try; 0 turns delays and budgets off.  Set at start from
 * VELMORA_BIND_DELAY_MAX_MS (ReadBindThrottleSetting), read without a lock
 * afterwards. */
extern int BindDelayMaxMs;
/* Takes VELMORA_BIND_DELAY_MAX_MS when it is a number from 0 to
 * MAX_BIND_DELAY_MS. */
void ReadBindThrottleSetting(void);

/* The clock of the records (monotonic milliseconds); MonotonicMs unless a
 * test puts its own in. */
extern long (*BindThrottleClock)(void);

/* 1 when the peer's address has no failure remembered. */
int BindPeerIsClean(const struct sockaddr_storage *peer);
/* Waits until a password check of name from peer may start: the name's
 * delay first, then a try from the budgets of the peer's address and
 * network (a good password gives it back, ReturnBindTry).  The first of
 * each minute's waits on one budget is logged.  1 when the check may
 * start; 0 when the agent is stopping (nothing is then held). */
int TakeBindTry(const struct sockaddr_storage *peer, const char *name);
/* One step of that wait, at the records' clock's time: 1 when a try was
 * taken from both budgets, else 0 with *waitMs the milliseconds until one
 * may be (nothing taken).  Never waits itself. */
int TakeBindTryNow(const struct sockaddr_storage *peer, long *waitMs);
/* Gives a try taken for peer back to both budgets (its password was
 * right). */
void ReturnBindTry(const struct sockaddr_storage *peer);
/* Milliseconds a check for name waits first (0 while it has at most
 * BIND_FREE_NAME_FAILURES failures). */
int BindNameDelayMs(const char *name);
/* Remembers one failed bind from peer with the name. */
void RecordBindFailure(const struct sockaddr_storage *peer, const char *name);
/* Forgets the name's failures (its user has just bound). */
void ForgetNameFailures(const char *name);
/* A keyed fingerprint of the name (case folded), the same for the life of
 * the process, telling nothing about the name without the key: how the
 * log shows a name that found no user. */
unsigned int BindNameFingerprint(const char *name);
/* Forgets everything (tests). */
void ResetBindThrottle(void);

/* Sleeps ms milliseconds, ending early once the agent is stopping.  1 when
 * the whole wait passed, 0 when cut short. */
int WaitUnlessExiting(int ms);

#endif
