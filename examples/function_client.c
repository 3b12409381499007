/*
 * function_client.c - registers the external function GREET, and calls it from any process.
 *
 *   function_client register MODULE   register GREET as procedure Greet of MODULE, a module
 *                                     name: the calling process finds it as MODULE.so or
 *                                     libMODULE.so on its ZORP_LIBPATH or beside libzphost.so
 *                                     (build it as libgreet.so and register "greet")
 *   function_client call WHO          call GREET (registered by any process) and print its reply
 *   function_client deregister        remove GREET again
 *
 * The exit status is the library's result code (0 = done; see zorpapi.h).  zorpd must run.
 *
 * Build (build tree):   cc -std=c99 -I include -o function_client examples/function_client.c \
 *                          -L build/lib -lzorpapi -lzphost -Wl,-rpath,$PWD/build/lib
 * Build (installed):    cc -std=c99 -o function_client function_client.c $(pkg-config --cflags --libs zorpapi)
 */
#include <stdio.h>
#include <string.h>

#include "zorpapi.h"

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "register") == 0) {
        /* Module and procedure names are stored upper-cased; the procedure is found ignoring case. */
        uint16_t rc = ZPFUNCTIONREGISTER("GREET", argv[2], "Greet", RegisterByModule);
        if (rc != FunctionOk) fprintf(stderr, "function_client: ZPFUNCTIONREGISTER gave %u\n", rc);
        return rc;
    }
    if (argc == 3 && strcmp(argv[1], "call") == 0) {
        char reply[128] = "";
        uint16_t length = 0;
        /* Greet receives (name, sizeof reply, who, reply, NULL): arg4 comes before arg3. */
        uint16_t rc = ZPFUNCTIONCALL("greet", sizeof reply, argv[2], &length, NULL, reply);
        if (rc != FunctionOk) {
            fprintf(stderr, "function_client: ZPFUNCTIONCALL gave %u\n", rc);
            return rc;
        }
        printf("%s (%u bytes)\n", reply, length);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "deregister") == 0) return ZPFUNCTIONDEREGISTER("GREET");
    fprintf(stderr, "usage: function_client register MODULE | call WHO | deregister\n");
    return 2;
}
