/*
 * queue_consumer.c - creates a named external data queue and pulls messages from it, waiting.
 *
 *   queue_consumer QUEUE COUNT
 *
 * Creates QUEUE (or uses it when it exists), prints "ready" once it does, then pulls COUNT
 * messages, waiting for each until a producer adds it, prints each on a line of its own and
 * deletes the queue.  Each pulled element is a segment of this process's own: the program reads
 * it through ZpFarToPointer and frees it with DosFreeSeg.
 *
 * Build (build tree):   cc -std=c99 -I include -o queue_consumer examples/queue_consumer.c \
 *                          -L build/lib -lzorpapi -lzphost -Wl,-rpath,$PWD/build/lib
 * Build (installed):    cc -std=c99 -o queue_consumer queue_consumer.c $(pkg-config --cflags --libs zorpapi)
 */
#include <stdio.h>
#include <stdlib.h>

#include "zorpapi.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: queue_consumer QUEUE COUNT\n");
        return 2;
    }
    char created[256];
    uint16_t generated = 0;
    uint32_t waiting = 0;
    /* An existing queue is used as it is: creating it again would give a generated name. */
    uint16_t rc = ZPQUEUEQUERY(argv[1], &waiting);
    if (rc == QueueNotRegistered) rc = ZPQUEUECREATE(created, sizeof created, argv[1], &generated);
    if (rc == QueueOk && generated) rc = ZPQUEUEDELETE(created) == QueueOk ? QueueNameTaken : QueueSystemFailure;
    if (rc != QueueOk) {
        fprintf(stderr, "queue_consumer: cannot create %s: %u\n", argv[1], rc);
        return rc & 0xFF;
    }
    printf("ready\n");
    fflush(stdout);

    for (long n = atol(argv[2]); n > 0; --n) {
        ZpFarPtr data = 0;
        uint16_t length = 0;
        QueueTimestamp added;
        rc = ZPQUEUEPULL(argv[1], &data, &length, &added, 1 /* wait */);
        if (rc != QueueOk) {
            fprintf(stderr, "queue_consumer: ZPQUEUEPULL gave %u\n", rc);
            return rc & 0xFF;
        }
        printf("%.*s (added %02u:%02u:%02u)\n", (int)length, (const char *)ZpFarToPointer(data), added.hours,
               added.minutes, added.seconds);
        DosFreeSeg(ZP_SELECTOROF(data));
    }
    return ZPQUEUEDELETE(argv[1]);
}
