// The vCard writer.
#include "carddav/vcard.h"

#include <stdlib.h>
#include <string.h>

#include "utf8.h"

/* A property line is built here before it is folded (a longer one moves
 * to the heap). */
#define LINE_ROOM 512

namespace {

/* Escapes valid UTF-8 text.  A CR LF or a lone CR or LF is one line break
 * (\n); every other control character but tab is dropped, as no vCard
 * reader takes it. */
void AppendEscapedUTF8(TextBuffer *out, const char *value, size_t length) {
    size_t run = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char ch = (unsigned char)value[i];
        const char *replacement = nullptr;
        if (ch == '\\')
            replacement = "\\\\";
        else if (ch == ',')
            replacement = "\\,";
        else if (ch == ';')
            replacement = "\\;";
        else if (ch == '\n')
            replacement = "\\n";
        else if (ch == '\r')
            replacement = (i + 1 < length && value[i + 1] == '\n') ? "" : "\\n";
        else if (ch < 0x20 && ch != '\t')
            replacement = "";
        else if (ch == 0x7f)
            replacement = "";
        if (!replacement) continue;
        TextAppend(out, value + run, i - run);
        TextAppendString(out, replacement);
        run = i + 1;
    }
    TextAppend(out, value + run, length - run);
}

/* One property line: name, then the escaped value, folded. */
void WriteProperty(TextBuffer *out, const char *name, const CardText *value) {
    char room[LINE_ROOM];
    TextBuffer line;
    TextInitWith(&line, room, sizeof room);
    TextAppendString(&line, name);
    TextAppend(&line, ":", 1);
    if (value && value->text) AppendVCardText(&line, value->text, value->length);
    if (line.failed) {
        out->failed = 1;
    } else {
        AppendFoldedLine(out, line.data, line.length);
    }
    TextRelease(&line);
}

void WriteName(TextBuffer *out, const CardView *card) {
    char room[LINE_ROOM];
    TextBuffer line;
    TextInitWith(&line, room, sizeof room);
    TextAppendString(&line, "N:");
    if (card->surname.text) AppendVCardText(&line, card->surname.text, card->surname.length);
    TextAppend(&line, ";", 1);
    if (card->given.text) AppendVCardText(&line, card->given.text, card->given.length);
    TextAppendString(&line, ";;;");
    if (line.failed)
        out->failed = 1;
    else
        AppendFoldedLine(out, line.data, line.length);
    TextRelease(&line);
}

}  // namespace

void AppendVCardText(TextBuffer *out, const char *value, size_t length) {
    if (IsValidUTF8(value, length)) {
        AppendEscapedUTF8(out, value, length);
        return;
    }
    size_t repairedLength = RepairedUTF8Length(value, length);
    char *repaired = (char *)malloc(repairedLength + 1);
    if (!repaired) {
        out->failed = 1;
        return;
    }
    size_t n = RepairUTF8(repaired, value, length);
    AppendEscapedUTF8(out, repaired, n);
    free(repaired);
}

void AppendFoldedLine(TextBuffer *out, const char *line, size_t length) {
    size_t at = 0;
    size_t room = VCARD_LINE_OCTETS;
    while (length - at > room) {
        size_t cut = at + room;
        // Never inside a character: back up to the start of the one that
        // would be split.
        while (cut > at && ((unsigned char)line[cut] & 0xC0) == 0x80) cut--;
        if (cut == at) cut = at + room;
        TextAppend(out, line + at, cut - at);
        TextAppend(out, "\r\n ", 3);
        at = cut;
        room = VCARD_LINE_OCTETS - 1;  // the leading blank takes one
    }
    TextAppend(out, line + at, length - at);
    TextAppend(out, "\r\n", 2);
}

void WriteVCard(TextBuffer *out, const CardView *card, int version) {
    TextAppendString(out, "BEGIN:VCARD\r\n");
    TextAppendString(out, version == VCARD_VERSION_4 ? "VERSION:4.0\r\n" : "VERSION:3.0\r\n");
    if (version == VCARD_VERSION_4) TextAppendString(out, "KIND:individual\r\n");
    TextAppendString(out, "PRODID:-//Velmora//pindar//EN\r\n");
    if (card->uid.text) {
        // A UID is a URI; it is written as it is (it holds nothing to escape).
        char room[LINE_ROOM];
        TextBuffer line;
        TextInitWith(&line, room, sizeof room);
        TextAppendString(&line, "UID:");
        TextAppend(&line, card->uid.text, card->uid.length);
        if (!line.failed) AppendFoldedLine(out, line.data, line.length);
        TextRelease(&line);
    }
    WriteProperty(out, "FN", &card->fn);
    if (card->surname.text || card->given.text || version == VCARD_VERSION_3) WriteName(out, card);
    if (card->nickname.text) WriteProperty(out, "NICKNAME", &card->nickname);
    if (card->email.text)
        WriteProperty(out, version == VCARD_VERSION_4 ? "EMAIL" : "EMAIL;TYPE=INTERNET",
                      &card->email);
    if (card->telephone.text)
        WriteProperty(out, version == VCARD_VERSION_4 ? "TEL;VALUE=text" : "TEL", &card->telephone);
    if (card->organisation.text) WriteProperty(out, "ORG", &card->organisation);
    TextAppendString(out, "END:VCARD\r\n");
}
