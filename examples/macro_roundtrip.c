/*
 * macro_roundtrip.c - the macrospace: add, save, erase, load and list.
 *
 *   macro_roundtrip DIRECTORY
 *
 * Writes a small program to DIRECTORY/hello.zrp, adds it to the macrospace twice (HELLO searched
 * first, BYE last) through the interpreter, saves every macro to DIRECTORY/macros.zms, erases
 * the macrospace, loads the file back and prints the names of the macrospace and of the file
 * with each macro's search-order position.  zorpd must run; the interpreter module ZORP is
 * loaded by name.
 *
 * Build (build tree):   cc -std=c99 -I include -o macro_roundtrip examples/macro_roundtrip.c \
 *                          -L build/lib -lzorpapi -lzphost -Wl,-rpath,$PWD/build/lib
 * Build (installed):    cc -std=c99 -o macro_roundtrip macro_roundtrip.c $(pkg-config --cflags --libs zorpapi)
 */
#include <stdio.h>

#include "zorpapi.h"

static int Check(const char *what, uint16_t rc) {
    if (rc != MacroOk) fprintf(stderr, "macro_roundtrip: %s gave %u\n", what, rc);
    return rc != MacroOk;
}

/* Prints a name list (one name a line) and frees its segment, which belongs to the caller. */
static int PrintList(const char *title, const char *file) {
    ZpSelector list = 0;
    if (Check("ZPMACROSPACELIST", ZPMACROSPACELIST(&list, 0, file))) return 1;
    printf("%s:\n%s", title, (const char *)ZpFarToPointer(ZP_MAKEFAR(list, 0)));
    DosFreeSeg(list);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: macro_roundtrip DIRECTORY\n");
        return 2;
    }
    char source[4096], saved[4096];
    snprintf(source, sizeof source, "%s/hello.zrp", argv[1]);
    snprintf(saved, sizeof saved, "%s/macros.zms", argv[1]);
    FILE *program = fopen(source, "w");
    if (!program || fputs("say 'Hello from the macrospace'\n", program) < 0 || fclose(program) != 0) {
        perror(source);
        return 1;
    }

    if (Check("ZPMACROCHANGE HELLO", ZPMACROCHANGE("HELLO", source, 1)) ||
        Check("ZPMACROCHANGE BYE", ZPMACROCHANGE("BYE", source, 2)) ||
        Check("ZPMACROSAVE", ZPMACROSAVE(0, NULL, saved)) || Check("ZPMACROERASE", ZPMACROERASE()))
        return 1;
    uint16_t position = 0;
    printf("after erase, HELLO: %u\n", ZPMACROQUERY("HELLO", &position)); /* 2: no such name */

    if (Check("ZPMACROLOAD", ZPMACROLOAD(0, NULL, saved)) || PrintList("macrospace", NULL) || PrintList("file", saved))
        return 1;
    const char *names[] = {"HELLO", "BYE"};
    for (int i = 0; i < 2; ++i) {
        if (Check("ZPMACROQUERY", ZPMACROQUERY(names[i], &position))) return 1;
        printf("%s position %u\n", names[i], position);
    }
    return ZPMACROERASE();
}
