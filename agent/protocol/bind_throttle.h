/*
 * bind_throttle.h - a growing delay for repeated failed binds, per peer
 * address and per name.
 *
 * Every failed bind is remembered for a while under the peer's address and
 * under the name it tried (the user's full name when the name found one, so
 * that the other spellings of a user count together).  After a few
 * failures, every further password check for that address or name waits
 * first, longer with each failure up to a cap, and remembered failures
 * fade one a minute: a guesser gets a try per cap at most per connection.  Nothing is
 * ever refused for it, so a stranger who sends wrong passwords in a
 * colleague's name makes the colleague's bind slower by at most the cap,
 * never impossible; a password verified a moment ago (credential_cache.h)
 * does not wait at all.  A good bind forgets its name's failures; an
 * address's are forgotten only with time, so one valid account does not
 * clear the way for guesses from the same place.
 *
 * The records are a fixed table (the oldest record gives way when it is
 * full), keyed with a per-process random key; any thread; one mutex
 * (bind_throttle.cpp), held for table steps only.
 */
#ifndef PINDAR_BIND_THROTTLE_H
#define PINDAR_BIND_THROTTLE_H

/* Failures a name, and an address, may have before checks are delayed:
 * more for an address, which may be a NAT'd office or a webmail front end
 * whose users all make the odd typing error. */
#define BIND_FREE_NAME_FAILURES 3
#define BIND_FREE_ADDRESS_FAILURES 10
/* The first delay, doubled with each further failure, and the default cap. */
#define BIND_DELAY_BASE_MS 125
#define DEFAULT_BIND_DELAY_MAX_MS 2000
/* One remembered failure is forgotten per this span, so that the odd
 * failure never adds up to a delay while a guesser's do. */
#define BIND_FAILURE_DECAY_MS (60 * 1000)

/* The cap of the delay in milliseconds; 0 turns delays off.  Set at start
 * from VELMORA_BIND_DELAY_MAX_MS (ReadBindThrottleSetting), read without a
 * lock afterwards. */
extern int BindDelayMaxMs;
/* Takes VELMORA_BIND_DELAY_MAX_MS when it is a number from 0 to 60000. */
void ReadBindThrottleSetting(void);

/* 1 when the address (network byte order) has no failure remembered. */
int BindPeerIsClean(unsigned int address);
/* Milliseconds a check for this address and name waits first: 0 for both
 * clean, else by whichever has more failures. */
int BindFailureDelayMs(unsigned int address, const char *name);
/* Remembers one failed bind of the address and the name. */
void RecordBindFailure(unsigned int address, const char *name);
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
