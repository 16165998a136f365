// The rebuild's pass over the directory (see rebuild_scan.h): reader
// threads take the next names from the enumeration in turn and read each
// batch in a read scope of its own; the rebuild thread takes the batches
// back in ticket order.
#include "store/rebuild_scan.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "globals.h"
#include "store/mail_address.h"
#include "text.h"

namespace {

// A reader's calls go as deep as a connection thread's search (directory
// reads, the mail address); the rebuild thread itself has 128 KiB.
const size_t READER_STACK_SIZE = 256 * 1024;
// The attribute that holds a user's personal address book.
const char *const PERSONAL_BOOK = "Velmora:Addressbook";

// Reader threads for the next scans (SetScanReaders); negative: one per CPU.
int ScanReadersSetting = -1;

int ReadersToStart(void) {
    int setting = LoadShared(&ScanReadersSetting);
    if (setting >= 0) return setting > SCAN_READERS_MAX ? SCAN_READERS_MAX : setting;
    cpu_set_t cpus;
    int count = 1;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) count = CPU_COUNT(&cpus);
    if (count < 1) count = 1;
    return count > SCAN_READERS_MAX ? SCAN_READERS_MAX : count;
}

const char *FirstValue(const DDBValueStruct *vs) {
    return (vs->count > 0 && vs->values && vs->values[0]) ? vs->values[0] : nullptr;
}

void FreeBatch(ScanBatch *batch) {
    if (!batch) return;
    for (int i = 0; i < SCAN_BATCH_USERS; i++) ReleaseScannedUser(&batch->users[i]);
    free(batch);
}

ScanBatch *AllocateBatch(void) {
    ScanBatch *batch = (ScanBatch *)calloc(1, sizeof(ScanBatch));
    if (!batch) return nullptr;
    for (int i = 0; i < SCAN_BATCH_USERS; i++) {
        if (!PrepareScannedUser(&batch->users[i])) {
            FreeBatch(batch);
            return nullptr;
        }
    }
    return batch;
}

// Fills batch with the next names of the scan, going on from list to list
// of Contexts; marks it last when no names are left (or a list broke off,
// or the agent stops).  Under the scan's lock, inside the caller's read
// scope (the names and the values read next see one snapshot).
void TakeNames(DirectoryScan *scan, ScanBatch *batch) {
    batch->count = 0;
    batch->last = 0;
    batch->listFailed = 0;
    batch->listFailure[0] = 0;
    while (batch->count < SCAN_BATCH_USERS && !scan->listsDone) {
        if (scan->context >= Contexts.count || IsExiting()) {
            scan->listsDone = 1;
            break;
        }
        const char *name = DDBEnumerateObjectsEx(Contexts.values[scan->context], "User", 0,
                                                 &scan->enumState, &Contexts);
        if (!name) {
            // A list that broke off is no list: the cycle keeps the files
            // in service (the rebuild thread sees listFailed).
            if (DDBEnumerationFailed(&scan->enumState, batch->listFailure,
                                     sizeof(batch->listFailure))) {
                batch->listFailed = 1;
                scan->listsDone = 1;
                break;
            }
            scan->context++;
            continue;
        }
        ScannedUser *u = &batch->users[batch->count++];
        size_t length = strlen(name);
        if (length > DN_TEXT_MAX) {
            // A cut name would be another object (or none): only its log
            // line is kept.
            u->kind = SCANNED_NAME_TOO_LONG;
            memcpy(u->name, name, SCAN_LONG_NAME_SHOWN);
            u->name[SCAN_LONG_NAME_SHOWN] = 0;
        } else {
            u->kind = SCANNED_USER;
            memcpy(u->name, name, length + 1);
        }
    }
    if (scan->listsDone) batch->last = 1;
}

}  // namespace

int PrepareScannedUser(ScannedUser *u) {
    u->given = DDBInitValueStruct(nullptr, nullptr);
    u->surname = DDBInitValueStruct(nullptr, nullptr);
    u->fullNames = DDBInitValueStruct(nullptr, nullptr);
    u->mail = DDBInitValueStruct(nullptr, nullptr);
    u->phone = DDBInitValueStruct(nullptr, nullptr);
    return u->given && u->surname && u->fullNames && u->mail && u->phone;
}

void ReleaseScannedUser(ScannedUser *u) {
    DDBValueStruct **all[] = {&u->given, &u->surname, &u->fullNames, &u->mail, &u->phone};
    for (DDBValueStruct **vs : all) {
        if (*vs) DDBDestroyValueStruct(*vs);
        *vs = nullptr;
    }
}

// Reads what the index and the export need of one enumerated object, as a
// single thread reading and writing in turn would: the same reads in the
// same order.
void ReadScannedUser(ScannedUser *u, int withTelephone, DDBValueStruct *scratch) {
    u->personalBook = 0;
    u->S = u->G = u->F = u->M = u->fullName = u->telephone = nullptr;
    u->addedKeys.count = 0;
    DDBFreeValues(u->given);
    DDBFreeValues(u->surname);
    DDBFreeValues(u->fullNames);
    DDBFreeValues(u->mail);
    DDBFreeValues(u->phone);
    if (u->kind != SCANNED_USER) return;
    char *name = u->name;
    const char *lastSlash = strrchr(name, '\\');
    if (!lastSlash) {
        u->kind = SCANNED_SKIPPED;
        return;
    }
    u->S = lastSlash + 1;

    // A flag that cannot be read may be a 1: the user is left out of this
    // cycle's files rather than shown.
    int disabled = DDBRead(name, "Velmora:Messaging Disabled", u->given);
    if (disabled < 0) {
        u->kind = SCANNED_UNREADABLE;
        return;
    }
    if (disabled > 0) {
        const char *flag = FirstValue(u->given);
        if (flag && flag[0] == '1') {
            u->kind = SCANNED_SKIPPED;
            return;
        }
    }
    DDBFreeValues(u->given);

    if (DDBRead(name, "Given Name", u->given) <= 0) DDBAddValue(u->S, u->given);
    u->G = FirstValue(u->given);
    if (!u->G) u->G = u->S;

    if (DDBRead(name, "Surname", u->surname) > 0) u->F = FirstValue(u->surname);

    // The address entries show, where the stored one is another: people
    // type what they see, so it is a key too.
    char shown[MAIL_ADDRESS_SIZE];
    shown[0] = 0;
    if (DDBRead(name, "Velmora:EMail Address", u->mail) <= 0) {
        // BuildMailAddress changes the name while it works and puts it back.
        char address[MAIL_ADDRESS_SIZE];
        address[0] = 0;
        BuildMailAddress(name, OfficialName, address, u->mail);
        DDBFreeValues(u->mail);
        DDBAddValue(address, u->mail);
    } else {
        BuildMailAddress(name, OfficialName, shown, u->mail);
    }
    u->M = FirstValue(u->mail);
    if (!u->M) u->M = "";

    if (DDBRead(name, "Full Name", u->fullNames) > 0) u->fullName = FirstValue(u->fullNames);
    // Folding every name costs as much as a read: it is done here, beside
    // the reads, rather than on the thread that writes the files.
    BuildNameKeys(u->S, u->G, u->F, u->fullName, u->M, shown, &u->addedKeys);
    if (withTelephone && DDBRead(name, "Telephone Number", u->phone) > 0)
        u->telephone = FirstValue(u->phone);
    // Personal address books are served only under DoPersonal, and only
    // then are they counted (one more read per user).
    if (LoadShared(&DoPersonal)) {
        DDBFreeValues(scratch);
        if (DDBRead(name, PERSONAL_BOOK, scratch) > 0) u->personalBook = 1;
        DDBFreeValues(scratch);
    }
}

int UserIndexNames(const ScannedUser *u, const char **names, int room) {
    const char *S = u->S;
    const char *candidates[] = {S, !EqualsIgnoreCase(u->G, S) ? u->G : nullptr,
                                u->F && !EqualsIgnoreCase(u->F, S) ? u->F : nullptr, u->fullName};
    int count = 0;
    for (const char *name : candidates)
        if (name && count < room) names[count++] = name;
    // Then the keys of words and folded names (name_keys.h), as the
    // rebuild adds them after the stored names.
    for (int i = 0; i < u->addedKeys.count && count < room; i++)
        names[count++] = u->addedKeys.names[i];
    return count;
}

namespace {

// Reads the users of a batch whose names were taken; a stop cuts the batch
// after the user being read and makes it the last.
void ReadBatch(DirectoryScan *scan, ScanBatch *batch) {
    DDBValueStruct scratch;
    memset(&scratch, 0, sizeof(scratch));
    DDBInitValueStruct(nullptr, &scratch);
    for (int i = 0; i < batch->count; i++) {
        ReadScannedUser(&batch->users[i], scan->withTelephone, &scratch);
        if (IsExiting()) {
            batch->count = i + 1;
            batch->last = 1;
            break;
        }
    }
    DDBDestroyValueStruct(&scratch);
}

// Takes the next names and reads them in one read scope: one transaction
// (and one lookup of the containers) per batch instead of a dozen per user,
// while no snapshot lives long enough to hold up the directory's log
// checkpoints.  The scope is begun under the scan's lock, so that the names
// and the values are read in one snapshot, and ended before the lock is
// taken again (a reader waiting for the lock holds no directory connection
// that another reader could be waiting for).  Called with the lock held;
// returns with it held.
void FillSlot(DirectoryScan *scan, ScanSlot *slot) {
    slot->state = SLOT_READING;
    slot->ticket = scan->nextTicket++;
    int entered = DDBBeginReadScope();
    TakeNames(scan, slot->batch);
    pthread_mutex_unlock(&scan->lock);
    ReadBatch(scan, slot->batch);
    if (entered) DDBEndReadScope();
    pthread_mutex_lock(&scan->lock);
    if (slot->batch->last) scan->listsDone = 1;
    slot->state = SLOT_READY;
    pthread_cond_broadcast(&scan->changed);
}

void *ReaderMain(void *arg) {
    DirectoryScan *scan = (DirectoryScan *)arg;
    pthread_mutex_lock(&scan->lock);
    while (!scan->stop && !scan->listsDone) {
        ScanSlot *slot = &scan->slots[scan->nextTicket % (uint64_t)scan->slotCount];
        if (slot->state != SLOT_FREE) {
            pthread_cond_wait(&scan->changed, &scan->lock);
            continue;
        }
        FillSlot(scan, slot);
    }
    pthread_mutex_unlock(&scan->lock);
    return nullptr;
}

void StartReaders(DirectoryScan *scan, int wanted) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, READER_STACK_SIZE);
    for (int i = 0; i < wanted; i++) {
        if (pthread_create(&scan->threads[scan->readers], &attr, ReaderMain, scan) != 0) {
            syslog(LOG_DEBUG, "Rebuild couldn't start a directory reader; %d run.", scan->readers);
            break;
        }
        scan->readers++;
    }
    pthread_attr_destroy(&attr);
}

}  // namespace

void SetScanReaders(int readers) { StoreShared(&ScanReadersSetting, readers < 0 ? -1 : readers); }

int StartDirectoryScan(DirectoryScan *scan, int withTelephone) {
    memset(scan, 0, sizeof(*scan));
    int wanted = ReadersToStart();
    // Each reader reads up to eight batches ahead (SCAN_SLOTS); the rebuild
    // thread reading for itself needs one.
    scan->slotCount = wanted > 0 ? 8 * wanted + 1 : 1;
    for (int i = 0; i < scan->slotCount; i++) {
        scan->slots[i].state = SLOT_FREE;
        scan->slots[i].batch = AllocateBatch();
        if (!scan->slots[i].batch) {
            for (int j = 0; j < i; j++) FreeBatch(scan->slots[j].batch);
            syslog(LOG_ERR, "Rebuild couldn't allocate its directory batches.");
            return 0;
        }
    }
    scan->withTelephone = withTelephone;
    DDBInitEnumStruct(&scan->enumState);
    DDBSetValueStructContext(nullptr, &Contexts);
    pthread_mutex_init(&scan->lock, nullptr);
    pthread_cond_init(&scan->changed, nullptr);
    if (wanted > 0) StartReaders(scan, wanted);
    if (scan->readers == 0) scan->slotCount = 1;
    return 1;
}

ScanBatch *NextScanBatch(DirectoryScan *scan) {
    pthread_mutex_lock(&scan->lock);
    ScanBatch *batch = nullptr;
    ScanSlot *slot = &scan->slots[scan->nextToWrite % (uint64_t)scan->slotCount];
    if (scan->stop) {
        // A batch marked last was taken: nothing follows.
    } else if (scan->readers == 0) {
        FillSlot(scan, slot);
        batch = slot->batch;
    } else {
        while (!(slot->state == SLOT_READY && slot->ticket == scan->nextToWrite))
            pthread_cond_wait(&scan->changed, &scan->lock);
        batch = slot->batch;
    }
    // What follows the last batch is never taken; the readers stop.
    if (batch && batch->last) {
        scan->stop = 1;
        pthread_cond_broadcast(&scan->changed);
    }
    pthread_mutex_unlock(&scan->lock);
    return batch;
}

void FinishScanBatch(DirectoryScan *scan) {
    pthread_mutex_lock(&scan->lock);
    scan->slots[scan->nextToWrite % (uint64_t)scan->slotCount].state = SLOT_FREE;
    scan->nextToWrite++;
    pthread_cond_broadcast(&scan->changed);
    pthread_mutex_unlock(&scan->lock);
}

void EndDirectoryScan(DirectoryScan *scan) {
    pthread_mutex_lock(&scan->lock);
    scan->stop = 1;
    pthread_cond_broadcast(&scan->changed);
    pthread_mutex_unlock(&scan->lock);
    for (int i = 0; i < scan->readers; i++) pthread_join(scan->threads[i], nullptr);
    for (int i = 0; i < scan->slotCount; i++) FreeBatch(scan->slots[i].batch);
    // Slots beyond the count (readers that could not be started) hold
    // batches too.
    for (int i = scan->slotCount; i < SCAN_SLOTS; i++) FreeBatch(scan->slots[i].batch);
    DDBDestroyEnumStruct(&scan->enumState);
    pthread_cond_destroy(&scan->changed);
    pthread_mutex_destroy(&scan->lock);
    memset(scan, 0, sizeof(*scan));
}
