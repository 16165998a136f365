/*
 * ldif_export.h - the address book as an LDIF file, written during the
 * rebuild's pass over the directory (rebuild thread only).
 */
#ifndef PINDAR_LDIF_EXPORT_H
#define PINDAR_LDIF_EXPORT_H

#include "directory.h"

/* Creates LDIF_WORKBASE; 1, or 0 (logged; the caller turns DoLDIF off). */
int StartLDIFExport(void);
/* Writes one user's entry.  S short name, G given name, F surname or null,
 * M mail address, N full object name, fullName or null; the telephone
 * number is read from the directory into vs.  1, or 0 after a failed write
 * (the export is then abandoned at Finish). */
int WriteLDIFEntry(const char *S, const char *G, const char *F, const char *M, const char *N,
                   const char *fullName, DDBValueStruct *vs);
/* The same with the telephone number read already (null: none). */
int WriteLDIFUser(const char *S, const char *G, const char *F, const char *M, const char *N,
                  const char *fullName, const char *telephone);
/* Closes the work file and puts it in place of LDIF_DATABASE; on any
 * failed write or close keeps the previous export, removes the work file
 * and logs.  1 when the new export is in place. */
int FinishLDIFExport(void);
/* Closes and removes the work file without putting it in place: the cycle
 * could not list every user, and a partial export must not replace the
 * last whole one.  Logs that the previous export is kept. */
void AbandonLDIFExport(void);

#endif
