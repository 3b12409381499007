/*
 * interpreter_call.h - how the macrospace calls the ZORP interpreter to translate a program.
 *
 * The interpreter is the module "ZORP"; its entry point "ZORPKIT" has C linkage and this
 * prototype.  For a translation the library passes:
 *   argumentCount   1
 *   arguments       one CountedString holding the option "//T" (translate only)
 *   programName     the source file name as the caller gave it
 *   sourceAndImage  [0] the source (length = file size, pointer to the bytes; {0, null} for an
 *                   empty file), left unchanged by the interpreter;
 *                   [1] the image, {0, null} on entry, filled by the interpreter
 *   reserved1..5    optional inputs, all left empty (0)
 *   returnCode      set to 0 by the caller; nonzero when the translation is refused
 *   reserved6..7    0
 * The function result is 0 when the call worked.  The image is memory of the calling process
 * (DosAllocSeg, or DosAllocHuge for 64 KiB or more, starting at offset 0), which the caller frees.
 */
#ifndef ZORP_INTERPRETER_CALL_H
#define ZORP_INTERPRETER_CALL_H

#include <stdint.h>

#include "zorpapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t ZorpKitProc(uint16_t argumentCount, const CountedString *arguments, const char *programName,
                             CountedString *sourceAndImage, uint16_t reserved1, uint16_t reserved2, uint16_t reserved3,
                             uint16_t reserved4, uint16_t reserved5, int16_t *returnCode, uint16_t reserved6,
                             uint16_t reserved7);

ZorpKitProc ZORPKIT;

#ifdef __cplusplus
}
#endif

#endif /* ZORP_INTERPRETER_CALL_H */
