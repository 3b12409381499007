/*
 * greet_module.c - a module that holds the external function Greet.
 *
 * ZPFUNCTIONCALL(name, arg1, arg2, &result, arg3, arg4) calls the function registered under
 * `name` as Greet(name, arg1, arg2, arg4, arg3): the last two arrive swapped.  The library reads
 * none of them; caller and function agree on what they mean.  Here arg2 is the text to greet,
 * arg4 a buffer of arg1 bytes that receives the greeting, and the result is its length.
 *
 * Build (build tree):   cc -std=c99 -shared -fPIC -I include -o libgreet.so examples/greet_module.c
 * Build (installed):    cc -std=c99 -shared -fPIC $(pkg-config --cflags zorpapi) -o libgreet.so greet_module.c
 */
#include <stdio.h>
#include <string.h>

#include "zorpapi.h"

uint16_t Greet(const char *name, uint16_t capacity, void *who, void *reply, void *unused) {
    (void)unused;
    if (reply == NULL || capacity == 0) return 0;
    snprintf((char *)reply, capacity, "Hello, %s! (called as %s)", who ? (const char *)who : "stranger", name);
    return (uint16_t)strlen((const char *)reply);
}
