/*
 * subcom_execute.c - sends a command to a registered subcommand handler.
 *
 *   subcom_execute NAME COMMAND [MODULE]
 *
 * Loads the handler registered as NAME (with MODULE, or the newest of that name) into this
 * process, calls it with the command text and prints the value it returned.  The exit status is
 * the library's result code (0 = called, 30 = not registered, 50 = the module or procedure cannot
 * be loaded, 1004 as 236 = the library is not available).
 *
 * Build (build tree):   cc -std=c99 -I include -o subcom_execute examples/subcom_execute.c \
 *                          -L build/lib -lzorpapi -lzphost -Wl,-rpath,$PWD/build/lib
 * Build (installed):    cc -std=c99 -o subcom_execute subcom_execute.c $(pkg-config --cflags --libs zorpapi)
 */
#include <stdio.h>

#include "zorpapi.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: subcom_execute NAME COMMAND [MODULE]\n");
        return 2;
    }
    uint16_t handlerResult = 0;
    uint16_t rc = ZPSUBCOMEXECUTE(argv[1], argc > 3 ? argv[3] : NULL, argv[2], NULL, &handlerResult, NULL);
    if (rc != HandlerOk) {
        fprintf(stderr, "subcom_execute: ZPSUBCOMEXECUTE gave %u\n", rc);
        return rc & 0xFF;
    }
    printf("handler returned %u\n", handlerResult);
    return 0;
}
