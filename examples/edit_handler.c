/*
 * edit_handler.c - a module that holds the subcommand handler EditProc.
 *
 * ZPSUBCOMEXECUTE(name, module, arg1, arg2, &result, arg3) calls the handler as
 * EditProc(arg1, arg2, arg3) and stores its 16-bit return value in `result`.  Here arg1 is the
 * command text; the handler prints it and returns its length.
 *
 * Register it from the shell (module found as EDITHANDLER.so or libedithandler.so on ZORP_LIBPATH
 * or beside libzphost.so; zpsubcom upper-cases its operands, procedures are found ignoring case):
 *     zpsubcom REGISTER EDIT EDITHANDLER EDITPROC
 *
 * Build (build tree):   cc -std=c99 -shared -fPIC -I include -o libedithandler.so examples/edit_handler.c
 * Build (installed):    cc -std=c99 -shared -fPIC $(pkg-config --cflags zorpapi) -o libedithandler.so edit_handler.c
 */
#include <stdio.h>
#include <string.h>

#include "zorpapi.h"

uint16_t EditProc(void *command, void *unused2, void *unused3) {
    (void)unused2;
    (void)unused3;
    const char *text = command ? (const char *)command : "";
    printf("EDIT handler got: %s\n", text);
    fflush(stdout);
    return (uint16_t)strlen(text);
}
