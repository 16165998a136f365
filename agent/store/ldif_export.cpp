// The LDIF export: the address book as one text file, written entry by
// entry during the rebuild's scan into LDIF_WORKBASE and put in place of
// LDIF_DATABASE when the scan is over.  Used by the rebuild thread only, so
// the open file and its error state need no lock.
//
// The work file is created afresh for each export and renamed over the
// finished one, so readers of LDIF_DATABASE see the last whole export.
//
// Values are written as they stand, except those that would break the file
// for an LDIF reader (a line break inside, or a blank, ":" or "<" first):
// these go out in LDIF's base64 form, "name:: BASE64".  The values inside
// the "dn:" line are escaped as DN values (RFC 4514).
#include "store/ldif_export.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "dn_escape.h"
#include "globals.h"

namespace {

// The work file between Start and Finish; null outside.
FILE *LDIFFile = nullptr;
// errno of the first write that failed in this export, 0 while all went in.
int LDIFWriteError = 0;

// Bytes encoded in one go (whole three-byte groups).
const int BASE64_CHUNK_BYTES = 192;

// 1 when value cannot be written as a plain LDIF value.
int NeedsBase64(const char *value) {
    unsigned char first = (unsigned char)value[0];
    if (first == ' ' || first == ':' || first == '<') return 1;
    return strpbrk(value, "\r\n") ? 1 : 0;
}

void NoteWriteResult(int result) {
    if (result < 0 && LDIFWriteError == 0) LDIFWriteError = errno ? errno : EIO;
}

void WriteText(const char *text) { NoteWriteResult(fputs(text, LDIFFile)); }

// Writes the concatenation of the parts as one base64 text, encoded a
// chunk of whole three-byte groups at a time.
void WriteBase64(const char *const *parts, int partCount) {
    unsigned char chunk[BASE64_CHUNK_BYTES];
    char out[BASE64_CHUNK_BYTES / 3 * 4 + 1];
    int filled = 0;
    for (int i = 0; i < partCount; i++) {
        for (const unsigned char *p = (const unsigned char *)parts[i]; *p; p++) {
            chunk[filled++] = *p;
            if (filled == BASE64_CHUNK_BYTES) {
                EVP_EncodeBlock((unsigned char *)out, chunk, filled);
                WriteText(out);
                filled = 0;
            }
        }
    }
    if (filled > 0) {
        EVP_EncodeBlock((unsigned char *)out, chunk, filled);
        WriteText(out);
    }
}

// One "name: value" line, or "name:: BASE64" when the value needs it.
void WriteAttribute(const char *name, const char *value) {
    WriteText(name);
    if (NeedsBase64(value)) {
        WriteText(":: ");
        WriteBase64(&value, 1);
    } else {
        WriteText(": ");
        WriteText(value);
    }
    WriteText("\r\n");
}

// The "dn:" line, cn=K,mail=M, each value escaped as an RDN value must be:
// LDIF readers parse the name, and a "," in a full name ("Doe, Jr.") would
// split it into a part that is no attribute at all.
void WriteDNLine(const char *K, const char *M) {
    size_t kLength = strlen(K), mLength = strlen(M);
    size_t total = 3 + EscapedDNValueLength(K, kLength) + 6 + EscapedDNValueLength(M, mLength);
    char *dn = (char *)malloc(total + 1);
    if (!dn) {
        NoteWriteResult(-1);  // an entry without its name would spoil the export
        return;
    }
    size_t used = 0;
    memcpy(dn + used, "cn=", 3);
    used += 3;
    used += EscapeDNValue(dn + used, K, kLength);
    memcpy(dn + used, ",mail=", 6);
    used += 6;
    used += EscapeDNValue(dn + used, M, mLength);
    dn[used] = 0;
    const char *parts[] = {dn};
    if (NeedsBase64(dn)) {
        WriteText("dn:: ");
        WriteBase64(parts, 1);
    } else {
        WriteText("dn: ");
        WriteText(dn);
    }
    WriteText("\r\n");
    free(dn);
}

void RemoveWorkFile(void) {
    if (unlink(LDIF_WORKBASE) != 0 && errno != ENOENT)
        syslog(LOG_ERR, "LDIF export couldn't remove %s (err:%d).", LDIF_WORKBASE, errno);
}

// Creates LDIF_WORKBASE for this export alone: exclusively and never
// through a symbolic link, so that a link planted under the work name
// cannot make the agent write over its target.  A work file left by a
// cycle that never finished (the process ended in it) is removed first;
// unlink removes a planted link itself, not what it points at, and if
// something is planted again in between, this cycle's export fails rather
// than follow it.  The export lists every user, hidden ones too: readable
// by the owner and the service's group only (0640, less if the umask
// takes more away).
FILE *CreateWorkFile(void) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(LDIF_WORKBASE, flags, 0640);
    if (fd < 0 && errno == EEXIST && unlink(LDIF_WORKBASE) == 0)
        fd = open(LDIF_WORKBASE, flags, 0640);
    if (fd < 0) return nullptr;
    FILE *file = fdopen(fd, "w");
    if (!file) {
        int saved = errno;
        close(fd);
        unlink(LDIF_WORKBASE);
        errno = saved;
    }
    return file;
}

}  // namespace

int StartLDIFExport(void) {
    if (LDIFFile) {
        // A previous export was never finished; its file is worthless.
        fclose(LDIFFile);
        LDIFFile = nullptr;
    }
    LDIFWriteError = 0;
    LDIFFile = CreateWorkFile();
    if (!LDIFFile) {
        syslog(LOG_ERR, "LDIF export couldn't create %s (err:%d); export turned off.",
               LDIF_WORKBASE, errno);
        return 0;
    }
    return 1;
}

int WriteLDIFUser(const char *S, const char *G, const char *F, const char *M, const char *N,
                  const char *fullName, const char *telephone) {
    if (!LDIFFile) return 0;
    const char *K = fullName ? fullName : S;

    WriteDNLine(K, M);
    WriteAttribute("cn", K);
    if (F) WriteAttribute("sn", F);
    WriteAttribute("givenname", G);
    WriteAttribute("mail", M);
    if (telephone) WriteAttribute("telephonenumber", telephone);
    WriteText("objectclass: top\r\n");
    WriteText("objectclass: person\r\n");
    WriteAttribute("o", N);
    WriteText("\r\n");
    return LDIFWriteError == 0 ? 1 : 0;
}

int WriteLDIFEntry(const char *S, const char *G, const char *F, const char *M, const char *N,
                   const char *fullName, DDBValueStruct *vs) {
    if (!LDIFFile) return 0;
    // vs may hold M, and a read adds to what it holds, so the number is the
    // first value past those.
    unsigned before = vs->count;
    const char *telephone = nullptr;
    if (DDBRead(N, "Telephone Number", vs) > 0 && vs->count > before)
        telephone = vs->values[before];
    return WriteLDIFUser(S, G, F, M, N, fullName, telephone);
}

int FinishLDIFExport(void) {
    if (!LDIFFile) return 0;
    FILE *file = LDIFFile;
    LDIFFile = nullptr;

    // The export replaces the last good one only when every byte is on disk.
    if (fflush(file) != 0) NoteWriteResult(-1);
    if (ferror(file) && LDIFWriteError == 0) LDIFWriteError = EIO;
    if (LDIFWriteError == 0 && fsync(fileno(file)) != 0) NoteWriteResult(-1);
    if (fclose(file) != 0) NoteWriteResult(-1);

    if (LDIFWriteError != 0) {
        syslog(LOG_ERR, "LDIF export couldn't write %s (err:%d); %s kept.", LDIF_WORKBASE,
               LDIFWriteError, LDIF_DATABASE);
        RemoveWorkFile();
        return 0;
    }
    // rename() replaces the previous export in one step.
    if (rename(LDIF_WORKBASE, LDIF_DATABASE) != 0) {
        syslog(LOG_ERR, "LDIF export couldn't replace %s with %s (err:%d).", LDIF_DATABASE,
               LDIF_WORKBASE, errno);
        RemoveWorkFile();
        return 0;
    }
    return 1;
}

void AbandonLDIFExport(void) {
    if (!LDIFFile) return;
    fclose(LDIFFile);
    LDIFFile = nullptr;
    RemoveWorkFile();
    syslog(LOG_ERR, "LDIF export left unfinished: the list of users broke off; %s kept.",
           LDIF_DATABASE);
}
