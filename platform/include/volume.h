/*
 * volume.h - volume paths of the messaging server on this host.
 *
 * The server names some of its files by volume, "sys:/velmora/mail/dbf/
 * qrtaudit.log": a volume name, a colon, and a path inside the volume.
 * Every program that meets such a path (qrtaudit's reports, message store
 * and database-directory settings read from the directory) turns it into
 * a path of this host here, and nowhere else, so that the files land in
 * the same folder whatever the working directory.
 *
 * Each volume NAME is a folder given by the environment variable
 * VELMORA_VOLUME_<NAME> (the name in upper case: VELMORA_VOLUME_SYS).  The
 * volume SYS needs no setting: it is the state folder, the folder that
 * holds the directory database file named by VELMORA_DIRECTORY (by
 * default /var/lib/velmora; /var/lib/velmora as well when the directory is
 * a PostgreSQL database).  A relative folder is taken from the working
 * directory at the time of the call, once, and the result is absolute.
 *
 * Any thread may call; nothing is kept between calls.
 */
#ifndef VELMORA_VOLUME_H
#define VELMORA_VOLUME_H

#ifdef __cplusplus
extern "C" {
#endif

/* Longest volume name: a path whose text before its first colon is longer,
 * or holds anything but letters, digits, "_" and "-", names no volume. */
#define MSG_VOLUME_NAME_MAX 32

/* Writes the host path for path into out (size bytes).  A path that starts
 * with "NAME:" becomes the volume's folder followed by the rest ("/" put
 * between them when the rest does not start with one); a path without a
 * volume is copied as it is.  Returns 1; 0 with errno ENOENT when the
 * volume has no folder (a volume other than SYS without its setting), or
 * ENAMETOOLONG when the result does not fit (out is then empty).  When
 * rootLength is not NULL it receives the length of the volume's folder at
 * the start of out (0 for a path without a volume). */
int MSGResolveVolumePath(const char *path, char *out, unsigned int size, unsigned int *rootLength);

#ifdef __cplusplus
}
#endif

#endif
