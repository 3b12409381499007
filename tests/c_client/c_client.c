/* A C client that includes only zorpapi.h: building it shows the public header is plain C, and
 * running it without a keeper shows that every family reports its attach code. */
#include <stdio.h>
#include <string.h>

#include "zorpapi.h"

int main(void) {
    uint16_t position = 0, flag = 0;
    unsigned char area[8];
    uint32_t count = 0;
    ZpFarPtr far = ZP_MAKEFAR(3, 4);
    int failures = 0;

    if (ZP_SELECTOROF(far) != 3 || ZP_OFFSETOF(far) != 4 || ZpFarToPointer(0) != NULL) failures++;
    if (ZPFUNCTIONQUERY("anything") != FunctionApiUnavailable) failures++;
    if (ZPMACROQUERY("anything", &position) != MacroNotReady) failures++;
    if (ZPSUBCOMQUERY("anything", "", &flag, area) != HandlerApiUnavailable) failures++;
    if (ZPEXITEXECUTE("anything", "", NULL, NULL) != ExitUnresolved) failures++;
    if (ZPQUEUEQUERY("SESSION", &count) != QueueSpaceUnavailable) failures++;
    printf("%s\n", failures ? "failed" : "ok");
    return failures != 0;
}
