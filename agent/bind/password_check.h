/*
 * password_check.h - every refused bind costs what a wrong password costs.
 *
 * A wrong password for a user with a password hash costs the full hash; an
 * unknown or ambiguous name, a user without a password, an empty password
 * cost almost nothing.  Told apart by the time the answer takes, those
 * would tell which names exist.  A refusal that made no real check
 * therefore spends one against a fixed dummy hash of the cost the
 * directory gives new passwords (VELMORA_PBKDF2_ITERATIONS, else its
 * default), with the password given, and throws the result away.
 *
 * Called on connection threads, inside the bind gate (bind_gate.h).
 */
#ifndef PINDAR_PASSWORD_CHECK_H
#define PINDAR_PASSWORD_CHECK_H

#include "directory.h"

/* The cost of the dummy check when VELMORA_PBKDF2_ITERATIONS does not name
 * one: the directory's default for new hashes. */
#define DEFAULT_DUMMY_ITERATIONS 210000

/* DDBVerifyPassword for userName (null: no user was found, nothing to
 * verify), topped up with the dummy check whenever it refused in less than
 * half the time the dummy takes.  Non-zero when the password is the
 * user's. */
int VerifyWithEqualWork(const char *userName, const char *password, DDBValueStruct *vs);

/* Runs the dummy check once on password (tests, and the refusals above). */
void SpendDummyCheck(const char *password);

#endif
