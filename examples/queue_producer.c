/*
 * queue_producer.c - adds messages to a named external data queue.
 *
 *   queue_producer QUEUE MESSAGE...
 *
 * Adds each MESSAGE, in order, at the end of QUEUE (first in, first out).  The queue must exist
 * (queue_consumer creates it); names are upper-cased and may hold A-Z, 0-9, ".", "?", "!", "_".
 * The exit status is the library's result code: 0, 5 (no such queue), 4 (no memory), 1000 as 232
 * (zorpd is not running).
 *
 * Build (build tree):   cc -std=c99 -I include -o queue_producer examples/queue_producer.c \
 *                          -L build/lib -lzorpapi -lzphost -Wl,-rpath,$PWD/build/lib
 * Build (installed):    cc -std=c99 -o queue_producer queue_producer.c $(pkg-config --cflags --libs zorpapi)
 */
#include <stdio.h>
#include <string.h>

#include "zorpapi.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: queue_producer QUEUE MESSAGE...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        uint16_t rc = ZPQUEUEADD(argv[1], argv[i], (uint16_t)strlen(argv[i]), 0 /* FIFO */);
        if (rc != QueueOk) {
            fprintf(stderr, "queue_producer: ZPQUEUEADD gave %u\n", rc);
            return rc & 0xFF;
        }
    }
    return 0;
}
